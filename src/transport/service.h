// The transport behind one device: a TCP client, a TCP server or a UDP service.
// The device creates it, sets the receive callback, starts it, sends through it from
// any thread, and stops and destroys it. A service knows nothing of packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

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
