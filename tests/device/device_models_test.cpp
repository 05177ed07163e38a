// The model table, looked up by the header's model names: each name must select the
// model whose name, channel counts and transport the product list gives.
#include "device/device_models.h"

#include <gtest/gtest.h>

#include <string>

#include "ternlink.h"

namespace ternlink {
namespace {

// Checks FindDeviceModel against a separate list keyed by the public header's constants, so a
// constant and a table row that drift apart fail here. Each row is looked up by type and compared
// field by field, and its channel counts are held against the header's limits. A second test asks
// for types that must find nothing.
struct ModelCase {
    uint32_t type;
    uint32_t can, lin, isTcp;
    const char* name;
};

// clang-format off
constexpr ModelCase kModels[] = {
    {YCAN_MODEL_TERNLINK_A2_TCP,    2, 0, 1, "TERNLINK-A2-TCP"},
    {YCAN_MODEL_TERNLINK_A2_UDP,    2, 0, 0, "TERNLINK-A2-UDP"},
    {YCAN_MODEL_TERNAIR_A1_TCP,     1, 0, 1, "TERNAIR-A1-TCP"},
    {YCAN_MODEL_TERNAIR_A1_UDP,     1, 0, 0, "TERNAIR-A1-UDP"},
    {YCAN_MODEL_TERNLINK_A4_TCP,    4, 0, 1, "TERNLINK-A4-TCP"},
    {YCAN_MODEL_TERNLINK_A4_UDP,    4, 0, 0, "TERNLINK-A4-UDP"},
    {YCAN_MODEL_TERNLINK_M1_TCP,    1, 0, 1, "TERNLINK-M1-TCP"},
    {YCAN_MODEL_TERNLINK_M1_UDP,    1, 0, 0, "TERNLINK-M1-UDP"},
    {YCAN_MODEL_TERNLINK_A8_TCP,    8, 0, 1, "TERNLINK-A8-TCP"},
    {YCAN_MODEL_TERNLINK_A8_UDP,    8, 0, 0, "TERNLINK-A8-UDP"},
    {YCAN_MODEL_TERNBOX_B4_TCP,     4, 4, 1, "TERNBOX-B4-TCP"},
    {YCAN_MODEL_TERNBOX_B4_UDP,     4, 4, 0, "TERNBOX-B4-UDP"},
    {YCAN_MODEL_TERNAIR_A2_TCP,     2, 0, 1, "TERNAIR-A2-TCP"},
    {YCAN_MODEL_TERNAIR_A2_UDP,     2, 0, 0, "TERNAIR-A2-UDP"},
    {YCAN_MODEL_TERNBOX_B8_TCP,     8, 4, 1, "TERNBOX-B8-TCP"},
    {YCAN_MODEL_TERNBOX_B8_UDP,     8, 4, 0, "TERNBOX-B8-UDP"},
    {YCAN_MODEL_TERNBOX_B8W_TCP,    8, 4, 1, "TERNBOX-B8W-TCP"},
    {YCAN_MODEL_TERNBOX_B8W_UDP,    8, 4, 0, "TERNBOX-B8W-UDP"},
    {YCAN_MODEL_TERNBOX_B6W_TCP,    6, 0, 1, "TERNBOX-B6W-TCP"},
    {YCAN_MODEL_TERNBOX_B6W_UDP,    6, 0, 0, "TERNBOX-B6W-UDP"},
    {YCAN_MODEL_TERNBOX_CHAIN_TCP, 30, 0, 1, "TERNBOX_CHAIN_TCP"},
    {YCAN_MODEL_TERNBOX_CHAIN_UDP, 30, 0, 0, "TERNBOX_CHAIN_UDP"},
};
// clang-format on

TEST(DeviceModels, EveryHeaderNameSelectsItsModel) {
    for (const ModelCase& c : kModels) {
        SCOPED_TRACE(c.name);
        // A null result has to end the test, because the checks below read through the pointer.
        const DeviceModel* model = FindDeviceModel(c.type);
        ASSERT_NE(model, nullptr);
        // Made into a std::string so that the characters are compared and not two pointers.
        EXPECT_EQ(std::string(model->name), c.name);
        EXPECT_EQ(model->canChannels, c.can);
        EXPECT_EQ(model->linChannels, c.lin);
        EXPECT_EQ(model->isTcp, c.isTcp);
        // The chain models have 30 CAN channels, the largest count in the list, so the limit
        // cannot drop below 30.
        EXPECT_LE(model->canChannels, static_cast<uint32_t>(YCAN_MAX_CAN_CHANNELS));
        EXPECT_LE(model->linChannels, static_cast<uint32_t>(YCAN_MAX_LIN_CHANNELS));
    }
}

TEST(DeviceModels, TypesOutsideTheTableHaveNoModel) {
    // 47 lies just below type 48, which has a model. 0x10030 is 0x10000 plus 48, so a lookup that
    // cut the type to 16 bits would wrongly find that model.
    for (uint32_t type : {0u, 47u, 54u, 59u, 63u, 76u, 0x10030u}) {
        EXPECT_EQ(FindDeviceModel(type), nullptr) << type;
    }
}

}  // namespace
}  // namespace ternlink
