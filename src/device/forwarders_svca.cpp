// Device entry points whose work is done by the authentication exchange, the
// device-information service and the UDS service.
#include "device/device.h"

namespace ternlink {

bool Device::SetVerifyDevice(uint32_t, void* data) { return auth_.VerifyDeviceByPass(static_cast<uint8_t*>(data)); }
bool Device::GetVerifyDevice(uint32_t, void* data) { return auth_.VerifyDeviceByPass(static_cast<uint8_t*>(data)); }
void Device::HandleAuthDataResponse(const std::vector<uint8_t>& block, uint8_t tag) {
    auth_.HandleAuthDataResponse(block, tag);
}

}  // namespace ternlink
