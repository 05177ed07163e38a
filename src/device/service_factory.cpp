/*
 * Turns a device's settings into one transport object: the protocol is decided first, and the work
 * mode matters only for TCP.
 */
#include "device/service_factory.h"

#include "transport/tcp_client.h"
#include "transport/tcp_server.h"
#include "transport/udp_service.h"

namespace ternlink {

namespace {
constexpr uint32_t kServerWorkMode = 1;
constexpr int kServerBacklog = 100;
}  // namespace

std::unique_ptr<IService> CreateService(const ServiceSettings& settings) {
    if (!settings.isTcp) {
        return std::make_unique<UdpService>(settings.srcPort, settings.destIp, settings.destPort,
                                            static_cast<int>(settings.multicastLoopback));
    }
    // Only the exact value 1 makes a server; 0 and any other value fall through to the client.
    if (settings.workMode == kServerWorkMode) {
        return std::make_unique<TcpServer>(settings.srcPort, kServerBacklog);
    }
    return std::make_unique<TcpClient>(settings.destIp, settings.destPort, settings.reconnectPauseMs);
}

}  // namespace ternlink
