// The transport of a device in server work mode: listens on the source port and lets
// any number of devices connect. Blocks received from a client reach the callback with
// that client's own sender text; every block sent goes to all clients.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "transport/service.h"
#include "transport/service_support.h"

namespace ternlink {

class TcpServer final : public IService {
public:
    TcpServer(uint16_t srcPort, int backlog);
    ~TcpServer() override;
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Stops, then binds, listens and starts the accept and receive threads.
    bool Start() override;
    bool IsStarted() override;
    // Closes every client and the listening socket and joins both threads.
    bool Stop() override;
    // Sends the block to every client; false only when there is none. Any thread,
    // also from inside the receive callback.
    bool SendData(const uint8_t* data, uint32_t length) override TL_EXCLUDES(clientsLock_, sendLock_);

    // The accepted clients; any thread at any time.
    size_t GetClientCount() override TL_EXCLUDES(clientsLock_);
    std::optional<cc_socket_t> GetClient(int index) override TL_EXCLUDES(clientsLock_);
    int CloseClient(int32_t handle) override TL_EXCLUDES(clientsLock_);

    // The port listened on (the one the system chose when the source port is 0);
    // 0 when not listening.
    uint16_t LocalPort() const { return localPort_; }

private:
    // One accepted connection. removed is set, under clientsLock_, when the client
    // leaves the list; the receive thread then reads it no more.
    struct Client {
        explicit Client(SocketRef s) : socket(std::move(s)) {}
        SocketRef socket;
        std::atomic<bool> removed{false};
    };
    using ClientRef = std::shared_ptr<Client>;

    void AcceptThdLoop();
    void RecvThdLoop();
    // Receive thread: one receive from a client the poll found ready.
    void ReceiveFrom(const ClientRef& client) TL_EXCLUDES(clientsLock_);
    std::vector<ClientRef> ClientsCopy() TL_EXCLUDES(clientsLock_);
    // Takes the client out of the list (clientsLock_ taken here); false when it was
    // no longer there.
    bool RemoveClient(const ClientRef& client) TL_EXCLUDES(clientsLock_);
    // Tells the receiver that a client's sender text delivers no more blocks.
    void PeerGone(const SharedSocket& client);
    void CloseAllClients() TL_EXCLUDES(clientsLock_);

    const uint16_t srcPort_;
    const int backlog_;

    // Written by Start and Stop only; the accept thread uses it while it runs.
    cc_socket_t listenSocket_;
    std::atomic<uint16_t> localPort_{0};

    std::thread acceptThread_;  // started and joined by Start and Stop
    std::thread recvThread_;    // started and joined by Start and Stop
    std::atomic<bool> stopFlag_{false};
    platform::Event stopEvent_{true, false};  // set with stopFlag_; cuts the accept thread's pauses
    platform::SocketWaker acceptWaker_;       // woken by Stop; ends the accept thread's wait
    // Woken by Stop and by every change of clients_, so the receive thread ends or
    // rebuilds the set of sockets it waits on.
    platform::SocketWaker recvWaker_;

    // Guards clients_ and clientsVersion_. Held only to read or change the list, never
    // across a receive, a send or the callback, so a stalled client cannot block it.
    platform::Mutex clientsLock_;
    std::vector<ClientRef> clients_ TL_GUARDED_BY(clientsLock_);  // in order of acceptance
    uint64_t clientsVersion_ TL_GUARDED_BY(clientsLock_) = 0;     // counts the changes of clients_

    // Held by the receive thread across one client's receive and callback, and by
    // CloseClient before it reports the client gone, so that report always follows
    // the client's last block. Recursive: the callback may close a client itself.
    platform::RecursiveMutex deliveryLock_;

    platform::Mutex sendLock_;                     // serialises sends so that blocks never interleave on a stream
    const std::unique_ptr<uint8_t[]> recvBuffer_;  // receive thread only
};

}  // namespace ternlink
