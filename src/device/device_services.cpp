// Entry points of the device whose work is done by one of its services, and the
// device's side of the request channel.
#include "device/device.h"

namespace ternlink {

static_assert(Device::kMaxLinChannels == LinChannels::kMaxChannels);
static_assert(Device::kMaxCanChannels == AutoSendLists::kChannels);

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
    return uds_.UDS_Request(request, response, dataBuffer, dataBufferSize);
}

uint32_t Device::UDS_Control(const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response) {
    return uds_.UDS_Control(request, response);
}

void Device::HandleAuthDataResponse(const std::vector<uint8_t>& block, uint8_t tag) {
    auth_.HandleAuthDataResponse(block, tag);
}

void Device::SetRequestTimingsForTesting(const RequestTimings& timings) {
    timings_.responseMs = timings.responseMs;
    timings_.udsPeriodMs = timings.udsPeriodMs;
    timings_.udsPeriods = timings.udsPeriods;
    timings_.autoSendFreshMs = timings.autoSendFreshMs;
}

void Device::DropPendingExchanges() {
    requests_.DropAll();
    auth_.DropAll();
}

}  // namespace ternlink
