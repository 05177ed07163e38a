// Entry points of the device that hand each call to the service keeping its state.
#include <cstring>

#include "device/device.h"
#include "device/services/reference_value.h"

namespace ternlink {

// Forwards LIN, periodic-send and dynamic-configuration calls to linChannels_, autoSend_ and
// dynamicConfig_. The two asserts tie the channel limits of Device to those of the services, so
// changing one constant alone stops the build. Periodic-send handlers come in CAN and CAN FD pairs
// that end in the same service call and differ in the entry type or in a kind number.
static_assert(Device::kMaxLinChannels == LinChannels::kMaxChannels);
static_assert(Device::kMaxCanChannels == AutoSendLists::kChannels);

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

// ---- Periodic send lists ----

bool Device::SetSendAutoSendCan(uint32_t channel, void* data) {
    // The cast decides whether the entry is taken as classic or FD. The two types are separate, so
    // data must hold the one that belongs to the code used.
    return autoSend_.SendAutoSendEntry(channel, *static_cast<const tagYCANAutoSend*>(data));
}

bool Device::SetSendAutoSendCanFd(uint32_t channel, void* data) {
    return autoSend_.SendAutoSendEntry(channel, *static_cast<const tagYCANAutoSendFD*>(data));
}

bool Device::SetAddAutoSendCan(uint32_t channel, void* data) {
    return autoSend_.AddAutoSendEntry(channel, *static_cast<const tagYCANAutoSend*>(data));
}

bool Device::SetAddAutoSendCanFd(uint32_t channel, void* data) {
    return autoSend_.AddAutoSendEntry(channel, *static_cast<const tagYCANAutoSendFD*>(data));
}

// Applying and clearing do not read data; the channel alone selects the list.
bool Device::SetApplyAutoSendList(uint32_t channel, void*) { return autoSend_.ApplyAutoSendList(channel); }

bool Device::SetClearAutoSendList(uint32_t channel, void*) { return autoSend_.ClearAutoSendList(channel); }

bool Device::GetAutoSendCountCan(uint32_t channel, void* data) {
    uint32_t count = 0;
    // The second argument is the kind, 0 for CAN here and 1 for CAN FD below. If the count cannot
    // be had, data is left unwritten by this handler.
    return autoSend_.GetAutoSendCount(channel, 0, count) && StoreValue(data, count);
}

bool Device::GetAutoSendCountCanFd(uint32_t channel, void* data) {
    uint32_t count = 0;
    return autoSend_.GetAutoSendCount(channel, 1, count) && StoreValue(data, count);
}

bool Device::GetAutoSendRecordsCan(uint32_t channel, void* data) {
    // No size goes along with data, so providing enough room is the caller's duty;
    // GetAutoSendCountCan gives the matching count. True is returned whatever was copied.
    autoSend_.CopyAutoSendRecords(channel, 0, data);
    return true;
}

bool Device::GetAutoSendRecordsCanFd(uint32_t channel, void* data) {
    autoSend_.CopyAutoSendRecords(channel, 1, data);
    return true;
}

// ---- Dynamic configuration ----

bool Device::SetDynamicCfgCode(uint32_t channel, void* data) {
    return dynamicConfig_.SetDynamicCfg(channel, *static_cast<const tagYCANProperty*>(data));
}

bool Device::SetApplyDynamicCfg(uint32_t channel, void* data) {
    int32_t flag = 0;
    // The copy works for any alignment of data, and the signed flag reaches ApplyDynamicCfg
    // unchanged, negative values included.
    std::memcpy(&flag, data, sizeof flag);
    return dynamicConfig_.ApplyDynamicCfg(channel, flag);
}

}  // namespace ternlink
