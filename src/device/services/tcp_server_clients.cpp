// Reference codes that count, list and disconnect the devices connected to the
// library when it works as a TCP server. They ask the running service; a service
// that accepts no connections answers none.
#include <cstring>

#include "device/device.h"
#include "device/services/reference_value.h"

namespace ternlink {

bool Device::GetClientCountCode(uint32_t, void* data) {
    uint32_t count = 0;
    {
        std::shared_lock read(serviceMutex_);
        if (service_) {
            count = static_cast<uint32_t>(service_->GetClientCount());
        }
    }
    return StoreValue(data, count);
}

bool Device::GetClientInfo(uint32_t, void* data) {
    auto* info = static_cast<tagYCANClientInfo*>(data);
    const int32_t index = info->index;
    std::optional<cc_socket_t> client;
    {
        std::shared_lock read(serviceMutex_);
        if (!service_ || index < 0) {
            return false;
        }
        client = service_->GetClient(index);
    }
    if (!client) {
        return false;
    }
    info->port = client->port;
    info->handle = static_cast<uint32_t>(client->fd);
    static_assert(sizeof info->address == sizeof client->ip);
    std::memcpy(info->address, client->ip, sizeof info->address);
    info->address[sizeof info->address - 1] = '\0';
    return true;
}

bool Device::SetCloseClient(uint32_t, void* data) {
    if (workMode_.load() != 1) {
        return false;
    }
    const uint32_t handle = static_cast<const tagYCANClientInfo*>(data)->handle;
    std::shared_lock read(serviceMutex_);
    return service_ && service_->CloseClient(static_cast<int32_t>(handle)) == 1;
}

}  // namespace ternlink
