// Loopback peers for the transport tests, built straight on the platform socket layer
// so that they do not depend on the helpers under test, plus waiting helpers and a
// recorder for the receive callback. Every peer binds 127.0.0.1 (or another
// 127.0.0.0/8 address) and port 0, and closes its sockets when it goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "platform/system.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "transport/byte_order.h"
#include "transport/service.h"

namespace ternlink::test {

namespace ps = platform;

inline constexpr int kWaitMs = 30000;  // upper bound of every wait; passing tests take far less
inline constexpr std::chrono::milliseconds kWait{kWaitMs};

// Sends 1 MiB blocks on its own thread until a send fails or 256 went out; a peer
// that never reads makes it block once the socket buffers are full.
class BlockingSender {
public:
    explicit BlockingSender(std::function<bool(const uint8_t*, uint32_t)> send)
        : thread_([this, send = std::move(send)] {
              const std::string block(1 << 20, 'x');
              for (int i = 0; i < 256 && send(reinterpret_cast<const uint8_t*>(block.data()), 1 << 20); ++i) {
                  ++sent_;
              }
              done_ = true;
          }) {}
    ~BlockingSender() { thread_.join(); }

    // Success once no block has gone out for 200 ms (or the sender gave up).
    ::testing::AssertionResult WaitStalled() {
        return WaitUntil(
            [this] {
                int before = sent_;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return done_ || sent_ == before;
            },
            kWait, "the sender to stall");
    }
    ::testing::AssertionResult WaitDone() {
        return WaitUntil([this] { return done_.load(); }, kWait, "the sender to finish");
    }

private:
    std::atomic<int> sent_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

inline uint32_t Loopback(const char* text = "127.0.0.1") { return cc_inet_addr(text); }

// One socket owned by a test.
class TestSocket {
public:
    explicit TestSocket(ps::SocketHandle fd = ps::kNoSocket) : fd_(fd) {}
    ~TestSocket() { Close(); }
    TestSocket(TestSocket&& other) noexcept : fd_(std::exchange(other.fd_, ps::kNoSocket)) {}
    TestSocket& operator=(TestSocket&& other) noexcept {
        Close();
        fd_ = std::exchange(other.fd_, ps::kNoSocket);
        return *this;
    }

    ps::SocketHandle fd() const { return fd_; }
    bool valid() const { return fd_ != ps::kNoSocket; }
    void Close() {
        if (valid()) {
            ps::SocketClose(std::exchange(fd_, ps::kNoSocket));
        }
    }

    uint16_t LocalPort() const {
        uint16_t port = 0;
        ps::SocketLocalAddress(fd_, nullptr, &port);
        return port;
    }

    bool WaitReadable(int timeoutMs = kWaitMs) const {
        bool readable = false;
        return ps::SocketPollRead(&fd_, 1, timeoutMs, &readable) > 0 && readable;
    }

    void Send(std::string_view data) const {
        ASSERT_EQ(ps::SocketSend(fd_, data.data(), data.size()), static_cast<int>(data.size()));
    }

    // Reads until `want` bytes arrived, the peer closed or the wait ran out.
    std::string Receive(size_t want, int timeoutMs = kWaitMs) const {
        std::string got;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < want) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !WaitReadable(static_cast<int>(left.count()))) {
                break;
            }
            int n = ps::SocketRecv(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // True once the peer has closed the connection (end of stream or reset).
    bool WaitClosed(int timeoutMs = kWaitMs) const {
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !WaitReadable(static_cast<int>(left.count()))) {
                return false;
            }
            if (ps::SocketRecv(fd_, buffer, sizeof buffer) <= 0) {
                return true;
            }
        }
    }

private:
    ps::SocketHandle fd_;
};

inline TestSocket BoundSocket(bool stream, const char* address = "127.0.0.1", uint16_t port = 0) {
    TestSocket s(ps::SocketCreate(stream));
    EXPECT_TRUE(s.valid());
    EXPECT_EQ(ps::SocketBind(s.fd(), Loopback(address), port), 0) << address << ":" << port;
    return s;
}

// A listening stream socket on 127.0.0.1.
inline TestSocket Listener(int backlog = 16, uint16_t port = 0) {
    TestSocket s = BoundSocket(true, "127.0.0.1", port);
    EXPECT_EQ(ps::SocketListen(s.fd(), backlog), 0);
    return s;
}

// The next connection on a listener, or an invalid socket when none came in time.
inline TestSocket Accept(const TestSocket& listener, int timeoutMs = kWaitMs) {
    if (!listener.WaitReadable(timeoutMs)) {
        return TestSocket();
    }
    return TestSocket(ps::SocketAccept(listener.fd(), nullptr, nullptr));
}

// A blocking connection to 127.0.0.1:port.
inline TestSocket ConnectTo(uint16_t port) {
    TestSocket s(ps::SocketCreate(true));
    EXPECT_EQ(ps::SocketConnect(s.fd(), Loopback(), port), 0) << "connect to port " << port;
    return s;
}

inline void SendDatagram(const TestSocket& from, uint16_t toPort, std::string_view data, const char* to = "127.0.0.1") {
    ASSERT_EQ(ps::SocketSendTo(from.fd(), data.data(), data.size(), Loopback(to), toPort),
              static_cast<int>(data.size()));
}

// Receives one datagram within the wait; empty when none came.
inline std::string ReceiveDatagram(const TestSocket& s, uint16_t* fromPort = nullptr, int timeoutMs = kWaitMs) {
    if (!s.WaitReadable(timeoutMs)) {
        return {};
    }
    char buffer[2048];
    int n = ps::SocketRecvFrom(s.fd(), buffer, sizeof buffer, nullptr, fromPort);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Records what a service hands to its receive callback.
class Received {
public:
    struct Block {
        std::string sender;
        std::string data;
    };

    RecvCallback Callback() {
        return [this](const char* sender, const uint8_t* data, int32_t length) {
            std::scoped_lock lock(mutex_);
            blocks_.push_back({sender, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length))});
        };
    }

    std::vector<Block> Blocks() const {
        std::scoped_lock lock(mutex_);
        return blocks_;
    }

    // All bytes received from one sender, in order.
    std::string From(const std::string& sender) const {
        std::string all;
        for (const Block& block : Blocks()) {
            if (block.sender == sender) {
                all += block.data;
            }
        }
        return all;
    }

    ::testing::AssertionResult WaitFrom(const std::string& sender, size_t bytes) const {
        return WaitUntil([&] { return From(sender).size() >= bytes; }, kWait,
                         std::to_string(bytes) + " bytes from " + sender);
    }

private:
    mutable std::mutex mutex_;  // guards blocks_
    std::vector<Block> blocks_;
};

inline std::string SenderOf(uint16_t port, const char* address = "127.0.0.1") {
    return std::string(address) + ":" + std::to_string(port);
}

inline const uint8_t* Bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

}  // namespace ternlink::test
