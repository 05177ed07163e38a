// Single packets that expect no answer: the shared whole-packet send, and the device
// request of reference code 25, which carries a time value.
#include <cstring>

#include "device/device.h"
#include "protocol/packet_encoder.h"
#include "transport/byte_order.h"

namespace ternlink {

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

bool Device::SetDevRequestTime(uint32_t, void* data) {
    uint64_t value = 0;
    std::memcpy(&value, data, sizeof value);
    const uint64_t wire = cc_htonll(value);
    uint8_t payload[DEV_REQ_TIME_SIZE];
    std::memcpy(payload, &wire, sizeof payload);
    return SendPacket(CPacketEncoder::BuildPacketDev(true, payload, sizeof payload, 0));
}

}  // namespace ternlink
