/*
 * Turns dotted IPv4 endpoints into TCP and UDP sockets for the simulator and moves bytes through
 * them. The setup calls build a SimSocket as a local and return it by move, so a failed step that
 * returns an empty one also closes the descriptor already opened. Failures there reach the caller
 * as an invalid socket plus a text made from errno. Sending and receiving leave the descriptor's
 * blocking mode alone: Receive, ReceiveFrom and SendAll ask for non-blocking behaviour per call
 * with MSG_DONTWAIT, and waiting is done by poll.
 */
#include "sim_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ternlink::sim {

// Splits at the last colon and writes *out only after both halves have passed, so a failed parse
// leaves it unchanged. An empty address fails in inet_pton, an empty port in the length test.
bool ParseEndpoint(const std::string& text, Endpoint* out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    const std::string ip = text.substr(0, colon);
    in_addr addr{};
    if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
    unsigned long port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + static_cast<unsigned long>(text[i] - '0');
        // Tested after each digit, so a long digit string cannot overflow port: "70000" grows
        // through 7, 70, 700 and 7000 and is refused at 70000.
        if (port > 65535) return false;
    }
    out->ip = ip;
    out->port = static_cast<uint16_t>(port);
    return true;
}

bool IsMulticastAddress(const std::string& ip) {
    in_addr addr{};
    if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
    return (ntohl(addr.s_addr) >> 28) == 0xE;
}

static bool ToSockaddr(const Endpoint& ep, sockaddr_in* sa) {
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ep.port);
    return inet_pton(AF_INET, ep.ip.c_str(), &sa->sin_addr) == 1;
}

static Endpoint FromSockaddr(const sockaddr_in& sa) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return {text, ntohs(sa.sin_port)};
}

// Reads errno, so it must run before another call can overwrite the failure being reported.
static std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

SimSocket& SimSocket::operator=(SimSocket&& other) noexcept {
    // Without this test a self-move would close the socket's own descriptor and leave it invalid.
    if (this != &other) {
        Close();
        fd_ = other.Release();
    }
    return *this;
}

// Hands the descriptor to the caller, who must now close it; the -1 left behind keeps the
// destructor from doing so.
int SimSocket::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void SimSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// An invalid socket or a failed query gives an empty ip and port 0.
Endpoint SimSocket::LocalEndpoint() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return FromSockaddr(sa);
}

static SimSocket NewSocket(int type, std::string* error) {
    SimSocket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!s.valid()) *error = ErrnoText("socket");
    return s;
}

static bool BindTo(const SimSocket& s, const Endpoint& local, std::string* error) {
    const int one = 1;
    // Has to precede bind, which is the call that consults the option.
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    if (!ToSockaddr(local, &sa)) {
        *error = "bad address " + local.ip;
        return false;
    }
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *error = ErrnoText(("bind " + local.ToString()).c_str());
        return false;
    }
    return true;
}

static void SetNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SimSocket ListenTcp(const Endpoint& local, int backlog, std::string* error) {
    SimSocket s = NewSocket(SOCK_STREAM, error);
    if (!s.valid() || !BindTo(s, local, error)) return {};
    if (::listen(s.fd(), backlog) != 0) {
        *error = ErrnoText("listen");
        return {};
    }
    return s;
}

SimSocket AcceptTcp(const SimSocket& listener, int timeoutMs, Endpoint* peer) {
    // A time-out and a poll error both end in an invalid socket; *peer is written only once a
    // connection was accepted.
    if (WaitReadable(listener.fd(), timeoutMs) != 1) return {};
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    SimSocket s(::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC));
    if (!s.valid()) return {};
    SetNoDelay(s.fd());
    if (peer != nullptr) *peer = FromSockaddr(sa);
    return s;
}

SimSocket ConnectTcp(const Endpoint& remote, int timeoutMs, std::string* error) {
    sockaddr_in sa{};
    if (!ToSockaddr(remote, &sa)) {
        *error = "bad address " + remote.ip;
        return {};
    }
    SimSocket s = NewSocket(SOCK_STREAM, error);
    if (!s.valid()) return {};
    const int flags = fcntl(s.fd(), F_GETFL, 0);
    // A blocking connect would wait for the system's own time-out; in non-blocking mode it returns
    // EINPROGRESS and the poll below applies timeoutMs instead.
    fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) {
            *error = ErrnoText(("connect " + remote.ToString()).c_str());
            return {};
        }
        pollfd p{s.fd(), POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) != 1) {
            *error = "connect " + remote.ToString() + ": timed out";
            return {};
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        // The socket turns writable when the attempt fails as well, for example when it is
        // refused, so only SO_ERROR tells the outcome.
        getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            // The result came through getsockopt rather than errno, where ErrnoText looks for it.
            errno = soError;
            *error = ErrnoText(("connect " + remote.ToString()).c_str());
            return {};
        }
    }
    // Puts back the blocking mode the socket was created with.
    fcntl(s.fd(), F_SETFL, flags);
    SetNoDelay(s.fd());
    return s;
}

SimSocket BindUdp(const Endpoint& local, std::string* error) {
    SimSocket s = NewSocket(SOCK_DGRAM, error);
    if (!s.valid() || !BindTo(s, local, error)) return {};
    return s;
}

static ip_mreq MakeMembership(const std::string& group, const std::string& iface) {
    ip_mreq m{};
    inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (!iface.empty()) inet_pton(AF_INET, iface.c_str(), &m.imr_interface);
    return m;
}

bool JoinMulticast(const SimSocket& socket, const std::string& group, const std::string& iface, std::string* error) {
    const ip_mreq m = MakeMembership(group, iface);
    if (setsockopt(socket.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        *error = ErrnoText(("join " + group).c_str());
        return false;
    }
    const unsigned char loop = 1;
    setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    // Membership governs receiving only; outgoing multicast follows the routing table unless its
    // interface is set too.
    if (!iface.empty()) {
        setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface);
    }
    return true;
}

// Takes the same group and iface as the join, since the two together name the membership to drop.
void LeaveMulticast(const SimSocket& socket, const std::string& group, const std::string& iface) {
    const ip_mreq m = MakeMembership(group, iface);
    setsockopt(socket.fd(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
}

int WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, timeoutMs);
    // An interrupted wait counts as a time-out, so 0 can come back before timeoutMs has passed.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc;
}

// One deadline covers the whole call, so partial sends do not renew the time. With timeoutMs 0 it
// sends what fits at once and fails when the rest would block. After false, part of the data may
// already be on its way, so repeating the call could duplicate bytes.
bool SendAll(const SimSocket& socket, const uint8_t* data, size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (count > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the process.
        const ssize_t n = ::send(socket.fd(), data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{socket.fd(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

bool SendDatagram(const SimSocket& socket, const Endpoint& to, const uint8_t* data, size_t count) {
    sockaddr_in sa{};
    if (!ToSockaddr(to, &sa)) return false;
    const ssize_t n = ::sendto(socket.fd(), data, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n == static_cast<ssize_t>(count);
}

long Receive(const SimSocket& socket, uint8_t* buffer, size_t size) {
    const ssize_t n = ::recv(socket.fd(), buffer, size, MSG_DONTWAIT);
    // An interrupted call is reported like an empty queue, so the caller simply tries again later.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? kWouldBlock : -1;
    return static_cast<long>(n);
}

// Here 0 means an empty datagram, not a closed peer. A datagram longer than size is cut and its
// remainder lost, and *from is written only on success.
long ReceiveFrom(const SimSocket& socket, uint8_t* buffer, size_t size, Endpoint* from) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(socket.fd(), buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? kWouldBlock : -1;
    if (from != nullptr) *from = FromSockaddr(sa);
    return static_cast<long>(n);
}

}  // namespace ternlink::sim
