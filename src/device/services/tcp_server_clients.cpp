// Reference codes that count, list and disconnect the devices connected to the
// library when it works as a TCP server.
#include <cstring>

#include "device/device.h"
#include "device/services/reference_value.h"
#include "transport/tcp_server.h"

namespace ternlink {

bool Device::GetClientCountCode(uint32_t, void* data) {
    uint32_t count = 0;
    {
        std::shared_lock read(serviceMutex_);
        if (auto* server = dynamic_cast<TcpServer*>(service_.get())) {
            count = static_cast<uint32_t>(server->GetClientCount());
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
        auto* server = dynamic_cast<TcpServer*>(service_.get());
        if (server == nullptr || index < 0) {
            return false;
        }
        client = server->GetClient(index);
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
    auto* server = dynamic_cast<TcpServer*>(service_.get());
    return server != nullptr && server->CloseClient(static_cast<int32_t>(handle)) == 1;
}

}  // namespace ternlink
