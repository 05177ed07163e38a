// Entry points of the device whose work is done by one of its services, and the
// device's side of the request channel.
#include "device/device.h"

namespace ternlink {

// Device and its services index their per-channel storage with the same channel numbers, so the
// limits must agree. A limit changed on one side only stops the build here instead of letting a
// number valid for one run past the end of the other.
static_assert(Device::kMaxLinChannels == LinChannels::kMaxChannels);
static_assert(Device::kMaxCanChannels == AutoSendLists::kChannels);
static_assert(Device::kMaxCanChannels == ReceiveQueues::kMaxCanChannels);
static_assert(Device::kMaxLinChannels == ReceiveQueues::kMaxLinChannels);

// The arguments are passed on as they came, so an invalid channel, a null buffer or a zero count
// is dealt with by receive_, not here.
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

// The meaning of type, and whether channel matters for it, is decided in receive_.
uint32_t Device::GetReceiveNum(uint32_t channel, uint8_t type) { return receive_.GetReceiveNum(channel, type); }

uint32_t Device::GetLINReceiveNum(uint32_t linChannel) { return receive_.GetLINReceiveNum(linChannel); }

// The channel's queues and status, and what the device last reported of its auto-send
// tables.
void Device::ClearBuffer(uint32_t channel) {
    // The result of ClearChannel guards the second step: if it answers false, the auto-send
    // read-back is left alone.
    if (receive_.ClearChannel(channel)) {
        autoSend_.ClearReadBack(channel);
    }
}

bool Device::ReadChannelErrInfo(uint32_t channel, tagYCAN_CHANNEL_ERR_INFO* info) {
    return receive_.ReadChannelErrInfo(channel, info);
}

bool Device::ReadChannelStatus(uint32_t channel, tagYCAN_CHANNEL_STATUS* status) {
    return receive_.ReadChannelStatus(channel, status);
}

bool Device::GetDeviceInf(tagYCAN_DEVICE_INF* info) { return deviceInfo_.GetDeviceInf(info); }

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

uint32_t Device::UDS_Request(const tagYCANUdsRequest* request, tagYCANUdsResponse* response, uint8_t* dataBuffer,
                             uint32_t dataBufferSize) {
    // The size travels with dataBuffer, so the service knows how much room the caller gave it.
    return uds_.UDS_Request(request, response, dataBuffer, dataBufferSize);
}

uint32_t Device::UDS_Control(const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response) {
    return uds_.UDS_Control(request, response);
}

// The fields are assigned one after another with no lock taken here, so call this before requests
// are running. A field added to RequestTimings needs its own line.
void Device::SetRequestTimingsForTesting(const RequestTimings& timings) {
    timings_.responseMs = timings.responseMs;
    timings_.udsPeriodMs = timings.udsPeriodMs;
    timings_.udsPeriods = timings.udsPeriods;
    timings_.autoSendFreshMs = timings.autoSendFreshMs;
}

// Pending exchanges are held in two places, requests_ and auth_, and both have to be dropped;
// leaving one out would keep its exchanges pending.
void Device::DropPendingExchanges() {
    requests_.DropAll();
    auth_.DropAll();
}

}  // namespace ternlink
