// Entry points of the device that hand each call to the service keeping its state.
#include "device/device.h"
#include "device/services/reference_value.h"

namespace ternlink {

static_assert(Device::kMaxLinChannels == LinChannels::kMaxChannels);

// ---- LIN channels ----

bool Device::InitLIN(uint32_t linChannel, const tagYCANLinInit* config) {
    return linChannels_.InitLIN(linChannel, config);
}

uint32_t Device::TransmitLIN(uint32_t linChannel, const tagYCANLinMsg* msgs, uint32_t count) {
    return linChannels_.TransmitLIN(linChannel, msgs, count);
}

uint32_t Device::SetLINPublish(uint32_t linChannel, const tagYCANLinPublish* entries, uint32_t count) {
    return linChannels_.SetLINPublish(linChannel, entries, count);
}

uint32_t Device::SetLINSubscribe(uint32_t linChannel, const tagYCANLinSubscribe* entries, uint32_t count) {
    return linChannels_.SetLINSubscribe(linChannel, entries, count);
}

bool Device::GetLinSize(uint32_t linChannel, void* data) { return linChannels_.GetLinSize(linChannel, data); }

bool Device::GetLinRemain(uint32_t linChannel, void* data) { return linChannels_.GetLinRemain(linChannel, data); }

}  // namespace ternlink
