// The few IPv4 socket operations the simulator needs, over POSIX sockets.
// A SimSocket owns its descriptor and closes it when destroyed. Every wait is bounded
// by a time-out, so no caller can hang on a peer that went quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ternlink::sim {

struct Endpoint {
    std::string ip;  // dotted IPv4
    uint16_t port = 0;

    std::string ToString() const { return ip + ":" + std::to_string(port); }
    bool operator==(const Endpoint&) const = default;
};

// "a.b.c.d:port" with a dotted IPv4 address and a port of 0 to 65535.
bool ParseEndpoint(const std::string& text, Endpoint* out);
bool IsMulticastAddress(const std::string& ip);

class SimSocket {
public:
    SimSocket() = default;
    explicit SimSocket(int fd) : fd_(fd) {}
    ~SimSocket() { Close(); }
    SimSocket(SimSocket&& other) noexcept : fd_(other.Release()) {}
    SimSocket& operator=(SimSocket&& other) noexcept;
    SimSocket(const SimSocket&) = delete;
    SimSocket& operator=(const SimSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int Release();
    void Close();

    // The address the socket is bound to, with the port the system chose for port 0.
    Endpoint LocalEndpoint() const;

private:
    int fd_ = -1;
};

// A listening TCP socket (SO_REUSEADDR, so a restart can take the same port again).
SimSocket ListenTcp(const Endpoint& local, int backlog, std::string* error);
// Waits up to timeoutMs for a connection; an invalid socket when none came.
SimSocket AcceptTcp(const SimSocket& listener, int timeoutMs, Endpoint* peer);
// Connects within timeoutMs; an invalid socket and *error on failure.
SimSocket ConnectTcp(const Endpoint& remote, int timeoutMs, std::string* error);
// A UDP socket bound to local (SO_REUSEADDR).
SimSocket BindUdp(const Endpoint& local, std::string* error);
// Joins group on the interface with address iface ("" for the system's choice), with
// multicast loop-back on so peers on this host hear what is sent.
bool JoinMulticast(const SimSocket& socket, const std::string& group, const std::string& iface, std::string* error);
void LeaveMulticast(const SimSocket& socket, const std::string& group, const std::string& iface);

// 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, int timeoutMs);
// Sends all of data on a stream socket, waiting at most timeoutMs while the peer's
// window is full. False on error, time-out or a closed peer.
bool SendAll(const SimSocket& socket, const uint8_t* data, size_t count, int timeoutMs);
bool SendDatagram(const SimSocket& socket, const Endpoint& to, const uint8_t* data, size_t count);
// Never block: bytes received, 0 when the peer closed a stream, kWouldBlock when
// nothing is there yet, -1 on error.
inline constexpr long kWouldBlock = -2;
long Receive(const SimSocket& socket, uint8_t* buffer, size_t size);
long ReceiveFrom(const SimSocket& socket, uint8_t* buffer, size_t size, Endpoint* from);

}  // namespace ternlink::sim
