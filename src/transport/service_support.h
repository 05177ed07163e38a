// Pieces the three services share: a socket that stays open while any thread still
// uses it, the sender text of the receive callback, and joining a service thread.
#pragma once

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "transport/cc_socket.h"

namespace ternlink {

// One socket shared by the threads of a service. A thread takes a reference before it
// uses the descriptor and keeps it until it is done, so the descriptor is closed only
// after the last user let go and its number is never reused under a user's feet.
class SharedSocket {
public:
    explicit SharedSocket(const cc_socket_t& record) : record_(record) {}
    ~SharedSocket() { cc_socket_close(&record_); }
    SharedSocket(const SharedSocket&) = delete;
    SharedSocket& operator=(const SharedSocket&) = delete;

    const cc_socket_t& record() const { return record_; }
    // Wakes the threads blocked on the socket and fails their later calls; the socket
    // itself closes with the last reference.
    void Shutdown() const { cc_socket_shutdown(&record_); }

private:
    cc_socket_t record_;  // unchanged from construction to destruction
};

using SocketRef = std::shared_ptr<const SharedSocket>;

inline SocketRef MakeSocketRef(const cc_socket_t& record) { return std::make_shared<const SharedSocket>(record); }

// "address:port" of a peer, as the receive callback gets it (at most 63 characters).
struct SenderText {
    explicit SenderText(const cc_socket_t& peer) { std::snprintf(text, sizeof text, "%s:%d", peer.ip, peer.port); }
    char text[64];
};

// Joins a service thread. On the thread itself (a Stop from inside the receive
// callback) a join would deadlock, so the thread is left to end on its own and is
// joined by the next Stop from another thread.
inline void JoinServiceThread(std::thread& thread) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

// What a service thread's wait ended with.
enum class WaitResult { kReadable, kWoken, kFailed };

// Waits without limit until the socket can be read without blocking (data, an end or
// an error) or the waker is signalled; a signalled waker is drained. Service threads
// block only here, so Stop ends them with stopFlag + Wake() on every platform.
inline WaitResult WaitReadable(const cc_socket_t& socket, platform::SocketWaker& waker) {
    bool readable = false;
    bool woken = false;
    const platform::SocketHandle handle = socket.fd;
    int result = platform::SocketPollRead(&handle, 1, -1, &readable, &waker, &woken);
    if (woken) {
        waker.Drain();
        return WaitResult::kWoken;
    }
    return result > 0 && readable ? WaitResult::kReadable : WaitResult::kFailed;
}

inline constexpr int kRecvBufferSize = 65536;
inline constexpr int kSocketBufferSize = 4194304;

}  // namespace ternlink
