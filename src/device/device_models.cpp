#include "device/device_models.h"

#include <array>

namespace ternlink {

namespace {
// type, CAN channels, LIN channels, transport (1 TCP, 0 UDP), name
// clang-format off
constexpr std::array<DeviceModel, 22> kDeviceModels{{
    {48, 2, 0, 1, "TERNLINK-A2-TCP"},
    {49, 2, 0, 0, "TERNLINK-A2-UDP"},
    {50, 1, 0, 1, "TERNAIR-A1-TCP"},
    {51, 1, 0, 0, "TERNAIR-A1-UDP"},
    {52, 4, 0, 1, "TERNLINK-A4-TCP"},
    {53, 4, 0, 0, "TERNLINK-A4-UDP"},
    {55, 1, 0, 1, "TERNLINK-M1-TCP"},
    {56, 1, 0, 0, "TERNLINK-M1-UDP"},
    {57, 8, 0, 1, "TERNLINK-A8-TCP"},
    {58, 8, 0, 0, "TERNLINK-A8-UDP"},
    {64, 4, 4, 1, "TERNBOX-B4-TCP"},
    {65, 4, 4, 0, "TERNBOX-B4-UDP"},
    {66, 2, 0, 1, "TERNAIR-A2-TCP"},
    {67, 2, 0, 0, "TERNAIR-A2-UDP"},
    {68, 8, 4, 1, "TERNBOX-B8-TCP"},
    {69, 8, 4, 0, "TERNBOX-B8-UDP"},
    {70, 8, 4, 1, "TERNBOX-B8W-TCP"},
    {71, 8, 4, 0, "TERNBOX-B8W-UDP"},
    {72, 6, 0, 1, "TERNBOX-B6W-TCP"},
    {73, 6, 0, 0, "TERNBOX-B6W-UDP"},
    {74, 30, 0, 1, "TERNBOX_CHAIN_TCP"},
    {75, 30, 0, 0, "TERNBOX_CHAIN_UDP"},
}};
// clang-format on
}  // namespace

const DeviceModel* FindDeviceModel(uint32_t type) {
    for (const DeviceModel& model : kDeviceModels) {
        if (model.type == type) {
            return &model;
        }
    }
    return nullptr;
}

}  // namespace ternlink
