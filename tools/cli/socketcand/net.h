// The gateway's sockets: IPv4 TCP listening and serving, and datagrams for the
// discovery beacon. A thin owner layer over the library's portable socket functions,
// so the gateway reads the same on every system. Used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace ternlink::cli::net {

// An IPv4 address in network order (as the socket functions take it) and a port.
struct Address {
    uint32_t ip = 0;
    uint16_t port = 0;
};

// "a.b.c.d" to an address in network order; false for anything else.
bool ParseIp(std::string_view text, uint32_t* ip);
// "a.b.c.d:port".
bool ParseAddress(std::string_view text, Address* address);
std::string IpText(uint32_t ip);
std::string AddressText(const Address& address);
bool IsLoopback(uint32_t ip);
bool IsAnyAddress(uint32_t ip);
// 127.255.255.255 and 255.255.255.255 in network order.
uint32_t LoopbackBroadcast();
uint32_t LimitedBroadcast();

// Owns one socket; closes it when destroyed.
class Socket {
public:
    Socket() = default;
    explicit Socket(platform::SocketHandle handle) : handle_(handle) {}
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = platform::kNoSocket; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Valid() const { return handle_ != platform::kNoSocket; }
    platform::SocketHandle Handle() const { return handle_; }
    void Close();

private:
    platform::SocketHandle handle_ = platform::kNoSocket;
};

// Starts the system's socket support once; false with *error when it cannot.
bool Startup(std::string* error);

// A listening TCP socket; *bound gets the address with the port the system chose.
Socket Listen(const Address& local, Address* bound, std::string* error);
// The next connection of a listener that polled readable: non-blocking, small writes
// sent at once, a send buffer of sendBuffer bytes. Invalid when there was none after all.
Socket Accept(const Socket& listener, int sendBuffer, Address* peer);

// Non-blocking reads and writes. Read: bytes read, 0 when the peer closed,
// kWouldBlock when nothing is there, -1 on error. Write: bytes taken (0 when the
// socket's buffer is full), -1 on error.
inline constexpr long kWouldBlock = -2;
long Read(const Socket& socket, uint8_t* buffer, size_t size);
long Write(const Socket& socket, const char* data, size_t size);

// A datagram socket allowed to send to broadcast addresses.
Socket BroadcastSender(std::string* error);
bool SendTo(const Socket& socket, const Address& to, std::string_view data);
// The local address the system sends from toward ip (0 when it cannot tell).
uint32_t SourceAddressToward(uint32_t ip);

// Waits up to timeoutMs for any of the sockets to be readable (a closed or failed
// connection counts); ready[i] tells about sockets[i]. The number ready, 0 on time-out,
// -1 on error.
int PollRead(const std::vector<platform::SocketHandle>& sockets, int timeoutMs, std::vector<bool>* ready);

}  // namespace ternlink::cli::net
