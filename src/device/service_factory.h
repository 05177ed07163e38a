// Creates the transport service a device's settings ask for. A device gets its factory
// from its environment, so tests drive a device with a fake service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/service.h"

namespace ternlink {

struct ServiceSettings {
    bool isTcp = true;
    uint32_t workMode = 0;  // 0 client, 1 server
    std::string destIp;
    uint16_t destPort = 0;
    uint16_t srcPort = 0;
    uint32_t multicastLoopback = 1;
    uint32_t reconnectPauseMs = 200;  // a TCP client's pause between reconnects
};

using ServiceFactory = std::function<std::unique_ptr<IService>(const ServiceSettings&)>;

// UdpService when !isTcp; TcpServer (backlog 100) for workMode 1; TcpClient otherwise.
std::unique_ptr<IService> CreateService(const ServiceSettings& settings);

}  // namespace ternlink
