/*
 * Resolves a device type number to its fixed row of channel counts, transport and name. The rows
 * are constants with static storage, so a returned pointer stays valid without a lock or an owner,
 * and the Device constructor copies what it needs from it.
 */
#include "device/device_models.h"

#include <array>

#include "ternlink.h"

namespace ternlink {

namespace {
// type, CAN channels, LIN channels, transport (1 TCP, 0 UDP), name
// clang-format off
// generated from facts/models.txt by scripts/facts.py: models
constexpr std::array<DeviceModel, 22> kDeviceModels{{
    {YCAN_MODEL_TERNLINK_A2_TCP, 2, 0, 1, "TERNLINK-A2-TCP"},
    {YCAN_MODEL_TERNLINK_A2_UDP, 2, 0, 0, "TERNLINK-A2-UDP"},
    {YCAN_MODEL_TERNAIR_A1_TCP, 1, 0, 1, "TERNAIR-A1-TCP"},
    {YCAN_MODEL_TERNAIR_A1_UDP, 1, 0, 0, "TERNAIR-A1-UDP"},
    {YCAN_MODEL_TERNLINK_A4_TCP, 4, 0, 1, "TERNLINK-A4-TCP"},
    {YCAN_MODEL_TERNLINK_A4_UDP, 4, 0, 0, "TERNLINK-A4-UDP"},
    {YCAN_MODEL_TERNLINK_M1_TCP, 1, 0, 1, "TERNLINK-M1-TCP"},
    {YCAN_MODEL_TERNLINK_M1_UDP, 1, 0, 0, "TERNLINK-M1-UDP"},
    {YCAN_MODEL_TERNLINK_A8_TCP, 8, 0, 1, "TERNLINK-A8-TCP"},
    {YCAN_MODEL_TERNLINK_A8_UDP, 8, 0, 0, "TERNLINK-A8-UDP"},
    {YCAN_MODEL_TERNBOX_B4_TCP, 4, 4, 1, "TERNBOX-B4-TCP"},
    {YCAN_MODEL_TERNBOX_B4_UDP, 4, 4, 0, "TERNBOX-B4-UDP"},
    {YCAN_MODEL_TERNAIR_A2_TCP, 2, 0, 1, "TERNAIR-A2-TCP"},
    {YCAN_MODEL_TERNAIR_A2_UDP, 2, 0, 0, "TERNAIR-A2-UDP"},
    {YCAN_MODEL_TERNBOX_B8_TCP, 8, 4, 1, "TERNBOX-B8-TCP"},
    {YCAN_MODEL_TERNBOX_B8_UDP, 8, 4, 0, "TERNBOX-B8-UDP"},
    {YCAN_MODEL_TERNBOX_B8W_TCP, 8, 4, 1, "TERNBOX-B8W-TCP"},
    {YCAN_MODEL_TERNBOX_B8W_UDP, 8, 4, 0, "TERNBOX-B8W-UDP"},
    {YCAN_MODEL_TERNBOX_B6W_TCP, 6, 0, 1, "TERNBOX-B6W-TCP"},
    {YCAN_MODEL_TERNBOX_B6W_UDP, 6, 0, 0, "TERNBOX-B6W-UDP"},
    {YCAN_MODEL_TERNBOX_CHAIN_TCP, 30, 0, 1, "TERNBOX_CHAIN_TCP"},
    {YCAN_MODEL_TERNBOX_CHAIN_UDP, 30, 0, 0, "TERNBOX_CHAIN_UDP"},
}};
// end of generated models
// clang-format on
}  // namespace

// Scans in table order; the type of TERNBOX-B4-UDP, for example, stops at the twelfth row and
// gives 4 CAN channels, 4 LIN channels and isTcp 0.
const DeviceModel* FindDeviceModel(uint32_t type) {
    // Bound by reference because the address is returned; a copy would dangle.
    for (const DeviceModel& model : kDeviceModels) {
        if (model.type == type) {
            return &model;
        }
    }
    // Callers must test for this: the Device constructor then keeps its member defaults, 2 CAN and
    // 4 LIN channels over TCP.
    return nullptr;
}

}  // namespace ternlink
