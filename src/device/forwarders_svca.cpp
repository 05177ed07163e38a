// Device entry points whose work is done by the authentication exchange, the
// device-information service and the UDS service.
#include "device/device.h"
#include "device/services/reference_value.h"

namespace ternlink {

// Hands authentication, device-information and UDS calls to auth_, deviceInfo_ and uds_ and
// returns their results. The reference-code handlers cast the untyped data pointer to the type
// their code uses, so the caller must pass a block of that type. Authentication answers come from
// the other side: packet processing passes them to HandleAuthDataResponse, which gives them to the
// same auth_ that runs the verification.
bool Device::SetVerifyDevice(uint32_t, void* data) { return auth_.VerifyDeviceByPass(static_cast<uint8_t*>(data)); }
// Getting runs the same verification as setting, with the same writable buffer.
bool Device::GetVerifyDevice(uint32_t, void* data) { return auth_.VerifyDeviceByPass(static_cast<uint8_t*>(data)); }
void Device::HandleAuthDataResponse(const std::vector<uint8_t>& block, uint8_t tag) {
    auth_.HandleAuthDataResponse(block, tag);
}

bool Device::GetDeviceInf(tagYCAN_DEVICE_INF* info) { return deviceInfo_.GetDeviceInf(info); }
bool Device::GetStateText1(uint32_t, void* data) {
    return deviceInfo_.GetStateText(1, *static_cast<tagYCANTextBuffer*>(data));
}
bool Device::GetStateText2(uint32_t, void* data) {
    return deviceInfo_.GetStateText(2, *static_cast<tagYCANTextBuffer*>(data));
}
bool Device::GetStateText3(uint32_t, void* data) {
    return deviceInfo_.GetStateText(3, *static_cast<tagYCANTextBuffer*>(data));
}
bool Device::GetStateText4(uint32_t, void* data) {
    return deviceInfo_.GetStateText(4, *static_cast<tagYCANTextBuffer*>(data));
}
bool Device::GetChannelRemainCode(uint32_t channel, void* data) {
    uint32_t remain = 0;
    // The && keeps StoreValue from running when the query fails, so this handler then writes
    // nothing to data.
    return deviceInfo_.GetChannelRemain(channel, remain) && StoreValue(data, remain);
}
// The data pointer is ignored; channel is the whole argument.
bool Device::SetChannelCommand(uint32_t channel, void*) { return deviceInfo_.SetChannelCommand(channel); }

uint32_t Device::UDS_Request(const tagYCANUdsRequest* request, tagYCANUdsResponse* response, uint8_t* dataBuffer,
                             uint32_t dataBufferSize) {
    return uds_.UDS_Request(request, response, dataBuffer, dataBufferSize);
}
uint32_t Device::UDS_Control(const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response) {
    return uds_.UDS_Control(request, response);
}

}  // namespace ternlink
