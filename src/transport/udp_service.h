// The transport of the UDP models: binds the source port, sends each block as one
// datagram to the destination and hands on the datagrams received. With a multicast
// destination the service joins that group and accepts datagrams from any sender;
// otherwise only those from the destination's own address and port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/mutex.h"
#include "transport/service.h"
#include "transport/service_support.h"

namespace ternlink {

// True for a dotted address in 224.0.0.0 to 239.255.255.255.
bool IsMulticastAddress(const char* text);

class UdpService final : public IService {
public:
    UdpService(uint16_t srcPort, std::string destIp, uint16_t destPort, int multicastLoop);
    ~UdpService() override;
    UdpService(const UdpService&) = delete;
    UdpService& operator=(const UdpService&) = delete;

    // Binds (and joins the group), then starts the receive thread; a running service
    // is stopped first.
    bool Start() override;
    bool IsStarted() override;
    // Leaves the group, closes the socket and joins the thread; a second Stop does
    // nothing.
    bool Stop() override;
    // Any thread. Fails before Start and after Stop.
    bool SendData(const uint8_t* data, uint32_t length) override TL_EXCLUDES(sendLock_);

    // The bound port (the one the system chose when the source port is 0); 0 when
    // not bound.
    uint16_t LocalPort() const { return localPort_; }

private:
    void UdpRecvLoop(SocketRef socket);
    SocketRef CurrentSocket() TL_EXCLUDES(socketMutex_);

    const uint16_t srcPort_;
    const std::string destIp_;
    const uint16_t destPort_;
    const int multicastLoop_;
    const bool isMulticast_;

    platform::Mutex socketMutex_;                   // guards the reference, not the use of the socket
    SocketRef socket_ TL_GUARDED_BY(socketMutex_);  // the bound socket; empty while stopped
    std::atomic<uint16_t> localPort_{0};

    std::thread recvThread_;  // started and joined by Start and Stop
    std::atomic<bool> stopFlag_{false};
    platform::SocketWaker waker_;  // woken with stopFlag_; ends the receive thread's wait

    platform::Mutex sendLock_;                     // serialises sends
    const std::unique_ptr<uint8_t[]> recvBuffer_;  // receive thread only
};

}  // namespace ternlink
