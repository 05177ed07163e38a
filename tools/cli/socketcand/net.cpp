/*
 * Turns IPv4 address text into values and back, and wraps the platform's socket functions so that
 * a handle has one owner. Listen yields a bound TCP socket, Accept takes connections from it,
 * PollRead tells which handles can be read, and Read and Write then move bytes without waiting.
 * BroadcastSender and SendTo form a separate datagram path. Functions that create sockets return
 * an invalid Socket on failure.
 */
#include "net.h"

#include <charconv>
#include <cstring>
#include <memory>

namespace ternlink::cli::net {

namespace {

uint32_t FromBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t ip = 0;
    std::memcpy(&ip, bytes, sizeof ip);
    return ip;
}

void ToBytes(uint32_t ip, uint8_t bytes[4]) { std::memcpy(bytes, &ip, 4); }

}  // namespace

// Cuts one number off the front per round, with a dot demanded before all but the first. "1.2.3"
// fails when the fourth round finds no dot, "1.2.3.4.5" because ".5" is left over. *ip is written
// only on success.
bool ParseIp(std::string_view text, uint32_t* ip) {
    uint8_t bytes[4] = {};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        const size_t used = static_cast<size_t>(end - text.data());
        if (ec != std::errc() || used == 0 || used > 3 || value > 255) return false;
        bytes[i] = static_cast<uint8_t>(value);
        text.remove_prefix(used);
    }
    if (!text.empty()) return false;
    *ip = FromBytes(bytes[0], bytes[1], bytes[2], bytes[3]);
    return true;
}

bool ParseAddress(std::string_view text, Address* address) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    Address a;
    if (!ParseIp(text.substr(0, colon), &a.ip)) return false;
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "80x". Port 0 passes, so that Listen can let the
    // system choose.
    if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535) return false;
    a.port = static_cast<uint16_t>(value);
    *address = a;
    return true;
}

std::string IpText(uint32_t ip) {
    uint8_t b[4];
    ToBytes(ip, b);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string AddressText(const Address& address) { return IpText(address.ip) + ":" + std::to_string(address.port); }

bool IsLoopback(uint32_t ip) {
    uint8_t b[4];
    ToBytes(ip, b);
    return b[0] == 127;
}

bool IsAnyAddress(uint32_t ip) { return ip == 0; }

uint32_t LoopbackBroadcast() { return FromBytes(127, 255, 255, 255); }
uint32_t LimitedBroadcast() { return FromBytes(255, 255, 255, 255); }

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The socket held so far must be closed before its handle is overwritten, or it would
        // leak. The self-check above keeps a self-move from closing the socket it should keep.
        Close();
        handle_ = other.handle_;
        other.handle_ = platform::kNoSocket;
    }
    return *this;
}

void Socket::Close() {
    if (handle_ != platform::kNoSocket) {
        platform::SocketClose(handle_);
        // Forgetting the handle makes a second Close, or the destructor after one, do nothing; the
        // system may by then have given the same number to another socket.
        handle_ = platform::kNoSocket;
    }
}

bool Startup(std::string* error) {
    if (platform::SocketStartup() == 0) return true;
    *error = "the system's sockets cannot be used";
    return false;
}

Socket Listen(const Address& local, Address* bound, std::string* error) {
    Socket s(platform::SocketCreate(true));
    if (!s.Valid()) {
        *error = "cannot make a socket: " + platform::SocketErrorText(platform::SocketLastError());
        return {};
    }
    // Listening is tried only after the bind worked. The error text is built while s is still
    // open, because closing it on return could replace the last error.
    if (platform::SocketBind(s.Handle(), local.ip, local.port) != 0 || platform::SocketListen(s.Handle(), 16) != 0) {
        *error =
            "cannot listen on " + AddressText(local) + ": " + platform::SocketErrorText(platform::SocketLastError());
        return {};
    }
    *bound = local;
    platform::SocketLocalAddress(s.Handle(), &bound->ip, &bound->port);
    return s;
}

Socket Accept(const Socket& listener, int sendBuffer, Address* peer) {
    Socket s(platform::SocketAccept(listener.Handle(), &peer->ip, &peer->port));
    if (!s.Valid()) return {};
    const int on = 1;
    platform::SocketSetNonBlocking(s.Handle(), true);
    platform::SocketSetOption(s.Handle(), platform::kSocketLevelTcp, platform::kTcpOptNoDelay, &on, sizeof on);
    // A fixed send buffer keeps what the system holds for a client that does not read
    // as bounded as what the gateway holds for it.
    platform::SocketSetOption(s.Handle(), platform::kSocketLevelSocket, platform::kSocketOptSendBuffer, &sendBuffer,
                              sizeof sendBuffer);
    return s;
}

long Read(const Socket& socket, uint8_t* buffer, size_t size) {
    const int n = platform::SocketRecv(socket.Handle(), buffer, size);
    if (n >= 0) return n;
    return platform::SocketWouldBlock(platform::SocketLastError()) ? kWouldBlock : -1;
}

long Write(const Socket& socket, const char* data, size_t size) {
    const int n = platform::SocketSend(socket.Handle(), data, size);
    if (n >= 0) return n;
    // A full buffer counts as 0 bytes taken, not as an error. n may also be less than size, so the
    // caller has to keep the rest and offer it again.
    return platform::SocketWouldBlock(platform::SocketLastError()) ? 0 : -1;
}

Socket BroadcastSender(std::string* error) {
    Socket s(platform::SocketCreate(false));
    const int on = 1;
    // Without this option the system refuses sends to broadcast addresses. The short circuit keeps
    // an invalid handle out of the call.
    if (!s.Valid() || platform::SocketSetOption(s.Handle(), platform::kSocketLevelSocket, platform::kSocketOptBroadcast,
                                                &on, sizeof on) != 0) {
        *error = "cannot make a broadcast socket: " + platform::SocketErrorText(platform::SocketLastError());
        return {};
    }
    return s;
}

bool SendTo(const Socket& socket, const Address& to, std::string_view data) {
    return platform::SocketSendTo(socket.Handle(), data.data(), data.size(), to.ip, to.port) ==
           static_cast<int>(data.size());
}

uint32_t SourceAddressToward(uint32_t ip) {
    // Connecting a datagram socket sends nothing; it only picks the route.
    Socket s(platform::SocketCreate(false));
    const int on = 1;
    uint32_t local = 0;
    uint16_t port = 0;
    if (!s.Valid()) return 0;
    // ip may be a broadcast address, and connecting to one can be refused without this option.
    platform::SocketSetOption(s.Handle(), platform::kSocketLevelSocket, platform::kSocketOptBroadcast, &on, sizeof on);
    if (platform::SocketConnect(s.Handle(), ip, 9) != 0 ||
        platform::SocketLocalAddress(s.Handle(), &local, &port) != 0) {
        return 0;
    }
    return local;
}

int PollRead(const std::vector<platform::SocketHandle>& sockets, int timeoutMs, std::vector<bool>* ready) {
    // vector<bool> packs its bits and has no bool array to hand out, so the poll fills a plain
    // one. It starts all false, and the extra element keeps it from being empty when there are no
    // sockets.
    const std::unique_ptr<bool[]> flags(new bool[sockets.size() + 1]());
    const int n = platform::SocketPollRead(sockets.data(), sockets.size(), timeoutMs, flags.get());
    ready->assign(flags.get(), flags.get() + sockets.size());
    return n;
}

}  // namespace ternlink::cli::net
