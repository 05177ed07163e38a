// The fixed table of device models: channel counts, transport and name per type.
#pragma once

#include <cstdint>

namespace ternlink {

struct DeviceModel {
    uint32_t type;
    uint32_t canChannels;
    uint32_t linChannels;
    uint32_t isTcp;  // 1 TCP, 0 UDP
    const char* name;
};

// First row whose type matches, or nullptr for a type the table lacks.
const DeviceModel* FindDeviceModel(uint32_t type);

}  // namespace ternlink
