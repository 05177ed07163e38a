// The device's receive entry points and reference codes, handed to its receive queues.
#include <cstring>

#include "device/device.h"
#include "device/services/reference_value.h"

namespace ternlink {

// Passes the receive, count, status and error calls to receive_ and returns its results as they
// come. The handlers with a void* share one shape, so each casts or copies the caller's untyped
// block to the type its code uses. ClearBuffer also empties state kept in Device itself, the
// auto-send read-back.
uint32_t Device::Receive(uint32_t channel, tagYCANRxFrame* buffer, uint32_t count, uint32_t waitTime) {
    return receive_.Receive(channel, buffer, count, waitTime);
}

uint32_t Device::ReceiveFD(uint32_t channel, tagYCANRxFrameFD* buffer, uint32_t count, uint32_t waitTime) {
    return receive_.ReceiveFD(channel, buffer, count, waitTime);
}

uint32_t Device::ReceiveData(tagYCANDataObj* buffer, uint32_t count, uint32_t waitTime) {
    return receive_.ReceiveData(buffer, count, waitTime);
}

uint32_t Device::ReceiveLIN(uint32_t linChannel, tagYCANLinMsg* buffer, uint32_t count, uint32_t waitTime) {
    return receive_.ReceiveLIN(linChannel, buffer, count, waitTime);
}

uint32_t Device::GetReceiveNum(uint32_t channel, uint8_t type) { return receive_.GetReceiveNum(channel, type); }

uint32_t Device::GetLINReceiveNum(uint32_t linChannel) { return receive_.GetLINReceiveNum(linChannel); }

// The channel's queues and status, and what the device last reported of its auto-send
// tables.
void Device::ClearBuffer(uint32_t channel) {
    // A false result ends the call here, before channel is used as an index into
    // autoSendReadBack_.
    if (!receive_.ClearChannel(channel)) {
        return;
    }
    // Both lists are emptied under one hold of the lock, so another holder never sees one cleared
    // and the other still full.
    std::scoped_lock lock(autoSendMutex_);
    autoSendReadBack_[channel].can.clear();
    autoSendReadBack_[channel].canfd.clear();
}

bool Device::ReadChannelErrInfo(uint32_t channel, tagYCAN_CHANNEL_ERR_INFO* info) {
    return receive_.ReadChannelErrInfo(channel, info);
}

bool Device::ReadChannelStatus(uint32_t channel, tagYCAN_CHANNEL_STATUS* status) {
    return receive_.ReadChannelStatus(channel, status);
}

bool Device::SetRecvMerge(uint32_t, void* data) {
    uint32_t on;
    // Copies four bytes whatever the alignment of data. Any nonzero value turns merging on, so 2
    // acts like 1, and GetRecvMerge reports just 0 or 1.
    std::memcpy(&on, data, sizeof on);
    receive_.SetMerged(on > 0);
    return true;
}

bool Device::GetRecvMerge(uint32_t, void* data) { return StoreValue<uint32_t>(data, receive_.Merged() ? 1 : 0); }

bool Device::GetGpsCount(uint32_t, void* data) { return StoreValue<uint32_t>(data, receive_.GpsCount()); }

bool Device::GetGpsRead(uint32_t, void* data) {
    auto* request = static_cast<tagYCANGpsRead*>(data);
    // The block is input and output at once: the result goes back into its read field, while the
    // handler itself returns true whatever that result is.
    request->read = receive_.ReadGpsData(request->buffer, request->count, request->waitTime);
    return true;
}

bool Device::GetBusUsageCode(uint32_t channel, void* data) {
    return receive_.GetBusUsage(channel, *static_cast<tagYCANBusUsage*>(data));
}

}  // namespace ternlink
