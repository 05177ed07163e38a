// The transport of a device in client work mode: connects to the device and, when the
// connection drops, reconnects by itself after a pause (200 ms unless told otherwise)
// for as long as it is started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/mutex.h"
#include "transport/service.h"
#include "transport/service_support.h"

namespace ternlink {

class TcpClient final : public IService {
public:
    static constexpr uint32_t kDefaultReconnectPauseMs = 200;

    TcpClient(std::string destIp, uint16_t destPort, uint32_t reconnectPauseMs = kDefaultReconnectPauseMs);
    ~TcpClient() override;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Connects (giving up after 3 s) and starts the receive thread. A running client is
    // stopped first; a client whose start failed is left stopped.
    bool Start() override;
    bool IsStarted() override;
    // Ends the receive thread and closes the connection. Returns once the thread has
    // ended; a reconnect attempt under way is let finish (at most 3 s).
    bool Stop() override;
    // Any thread. Fails while there is no connection (before Start, while reconnecting).
    bool SendData(const uint8_t* data, uint32_t length) override TL_EXCLUDES(sendLock_);

private:
    enum class OpenResult { kOk, kInitFailed, kConnectFailed };

    bool ConnectServer();
    // Receive thread only: tells the receiver the stream of the lost connection ended.
    void StreamEnded(const cc_socket_t& record);
    // Receive thread only: replaces the lost connection with a new one.
    bool ReconnectServer();
    void TcpRecvLoop();

    OpenResult OpenConnection(cc_socket_t* record) const;
    SocketRef CurrentSocket() TL_EXCLUDES(socketMutex_);
    void SetSocket(SocketRef socket) TL_EXCLUDES(socketMutex_);

    const std::string destIp_;
    const uint16_t destPort_;
    const uint32_t reconnectPauseMs_;

    platform::Mutex socketMutex_;                   // guards the reference, not the use of the socket
    SocketRef socket_ TL_GUARDED_BY(socketMutex_);  // the connection; empty while there is none

    std::thread recvThread_;  // started and joined by Start and Stop
    std::atomic<bool> stopFlag_{false};
    platform::Event stopEvent_{true, false};  // set with stopFlag_; cuts the pause between reconnects
    platform::SocketWaker waker_;             // woken with stopFlag_; ends the receive thread's wait

    platform::Mutex sendLock_;                     // serialises sends so that blocks never interleave on the stream
    const std::unique_ptr<uint8_t[]> recvBuffer_;  // receive thread only
};

}  // namespace ternlink
