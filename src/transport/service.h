// The transport behind one device: a TCP client, a TCP server or a UDP service.
// The device creates it, sets the receive callback, starts it, sends through it from
// any thread, and stops and destroys it. A service knows nothing of packets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "transport/cc_socket.h"

namespace ternlink {

// Called on the service's receive thread for every non-empty block one receive
// delivered. sender is "address:port" (at most 63 characters); data points into the
// service's buffer, valid only during the call; length is 1 to 65536.
using RecvCallback = std::function<void(const char* sender, const uint8_t* data, int32_t length)>;

class IService {
public:
    virtual ~IService() = default;

    // Connect, bind or listen, and start the receive thread. Called by one thread at a
    // time (the device's start/stop lock), never concurrently with Stop.
    virtual bool Start() = 0;
    virtual bool IsStarted() = 0;
    // Ends the service's threads and closes its sockets; returns when they are gone.
    virtual bool Stop() = 0;
    // Sends one whole block; true when all of it was handed to the transport.
    // Any thread, concurrently with other sends.
    virtual bool SendData(const uint8_t* data, uint32_t length) = 0;

    // The peers connected to this service, for services that accept connections (the
    // TCP server). Every other service has none: no count, no record, nothing closed.
    // Any thread, at any time, also while the service stops.
    virtual size_t GetClientCount() { return 0; }
    // A copy of the client record at index (in order of acceptance), if there is one.
    virtual std::optional<cc_socket_t> GetClient(int /*index*/) { return std::nullopt; }
    // 1 when a client with that socket handle was found, closed and removed, else 0.
    virtual int CloseClient(int32_t /*handle*/) { return 0; }

    // Replaces the callback; only before Start.
    void SetRecvCallback(RecvCallback callback) { callback_ = std::move(callback); }

    // Called with a sender text that will deliver no more blocks (a TCP client that
    // left or was closed), so the receiver can release what it kept for it. Only
    // before Start; services whose senders never end do not call it.
    void SetPeerClosedCallback(std::function<void(const char* sender)> callback) { peerClosed_ = std::move(callback); }

protected:
    RecvCallback callback_;
    std::function<void(const char* sender)> peerClosed_;
    std::atomic<bool> started_{false};
};

}  // namespace ternlink
