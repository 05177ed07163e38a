#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace ternlink::platform {

const int kSocketLevelSocket = SOL_SOCKET;
const int kSocketLevelIp = IPPROTO_IP;
const int kSocketLevelTcp = IPPROTO_TCP;
const int kSocketOptType = SO_TYPE;
const int kSocketOptError = SO_ERROR;
const int kSocketOptKeepAlive = SO_KEEPALIVE;
const int kSocketOptBroadcast = SO_BROADCAST;
const int kSocketOptRecvBuffer = SO_RCVBUF;
const int kSocketOptSendBuffer = SO_SNDBUF;
const int kTcpOptNoDelay = TCP_NODELAY;
const int kTcpOptKeepIdle = TCP_KEEPIDLE;
const int kTcpOptKeepInterval = TCP_KEEPINTVL;
const int kIpOptAddMembership = IP_ADD_MEMBERSHIP;
const int kIpOptDropMembership = IP_DROP_MEMBERSHIP;
const int kIpOptMulticastLoop = IP_MULTICAST_LOOP;
const int kSocketTypeStream = SOCK_STREAM;
const int kSocketTypeDatagram = SOCK_DGRAM;
const int kSocketErrConnAborted = ECONNABORTED;
const int kSocketErrAddrNotAvail = EADDRNOTAVAIL;
const int kSocketErrAddrInUse = EADDRINUSE;
const int kSocketErrConnRefused = ECONNREFUSED;
const int kSocketErrNotConnected = ENOTCONN;
const int kSocketErrBadHandle = EBADF;

namespace {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}

void ReadAddress(const sockaddr_in& sa, uint32_t* address, uint16_t* port) {
    if (address != nullptr) {
        *address = sa.sin_addr.s_addr;
    }
    if (port != nullptr) {
        *port = ntohs(sa.sin_port);
    }
}

// Restarts a call that a signal interrupted.
template <typename Call>
auto Restarting(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

// poll() with a time-out that keeps counting down across interruptions.
int PollFor(pollfd* fds, size_t count, int timeoutMs) {
    const uint64_t deadline = timeoutMs < 0 ? 0 : SteadyMs() + static_cast<uint64_t>(timeoutMs);
    int wait = timeoutMs;
    for (;;) {
        int result = ::poll(fds, count, wait);
        if (result >= 0 || errno != EINTR) {
            return result;
        }
        if (timeoutMs >= 0) {
            uint64_t now = SteadyMs();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
    }
}

int ToCount(ssize_t result) { return static_cast<int>(result); }

}  // namespace

int SocketStartup() {
    // Nothing to start on POSIX; the result is kept for the symmetry of the interface.
    return 0;
}

int SocketLastError() { return errno; }

namespace {
// strerror_r comes in two forms: the XSI one returns 0 and fills the buffer, the GNU
// one returns the text (which may or may not be the buffer).
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* ErrorTextOf(const char* text, const char*) { return text; }
}  // namespace

std::string SocketErrorText(int code) {
    char buffer[256] = {};
    const char* text = ErrorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') {
        return "error " + std::to_string(code);
    }
    return text;
}

SocketHandle SocketCreate(bool stream) {
    return ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
}

void SocketClose(SocketHandle handle) {
    // close() is not restarted: the descriptor is gone even when it reports EINTR.
    ::close(handle);
}

int SocketShutdown(SocketHandle handle) { return ::shutdown(handle, SHUT_RDWR); }

int SocketSetNonBlocking(SocketHandle handle, bool on) {
    int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(handle, F_SETFL, flags) < 0 ? -1 : 0;
}

int SocketConnect(SocketHandle handle, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    // A restarted connect() would report EALREADY; an interrupted one goes on in the
    // background like a non-blocking one, so it is reported as pending.
    return ::connect(handle, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

bool SocketConnectPending(int error) {
    return error == EINPROGRESS || error == EWOULDBLOCK || error == EAGAIN || error == EINTR;
}

bool SocketWouldBlock(int error) { return error == EWOULDBLOCK || error == EAGAIN; }

int SocketWaitConnect(SocketHandle handle, int timeoutMs, bool* writable, bool* failed) {
    pollfd fd{handle, POLLOUT, 0};
    int result = PollFor(&fd, 1, timeoutMs);
    *writable = result > 0 && (fd.revents & POLLOUT) != 0;
    // A refused or reset attempt shows as an error or a hang-up; the reason stays in
    // SO_ERROR for the caller to read.
    *failed = result > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    return result > 0 ? 1 : result;
}

int SocketGetOption(SocketHandle handle, int level, int option, void* value, uint32_t* length) {
    socklen_t len = *length;
    if (::getsockopt(handle, level, option, value, &len) != 0) {
        return -1;
    }
    *length = len;
    return 0;
}

int SocketSetOption(SocketHandle handle, int level, int option, const void* value, uint32_t length) {
    return ::setsockopt(handle, level, option, value, length) == 0 ? 0 : -1;
}

int SocketSetKeepAliveTimes(SocketHandle handle, uint32_t idleMs, uint32_t intervalMs) {
    // The system counts in whole seconds; a value under a second becomes one second.
    int idle = static_cast<int>(std::max<uint32_t>(1, idleMs / 1000));
    int interval = static_cast<int>(std::max<uint32_t>(1, intervalMs / 1000));
    if (::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
        return -1;
    }
    return ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 ? 0 : -1;
}

int SocketSetQuickAck(SocketHandle handle) {
    int on = 1;
    return ::setsockopt(handle, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) == 0 ? 0 : -1;
}

void SocketRenewQuickAck(SocketHandle handle) {
    // Linux drops back to delayed acknowledgements on its own after receiving.
    int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int SocketBind(SocketHandle handle, uint32_t address, uint16_t port) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(handle, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
        // Lets a restarted listener take its port back while old connections linger in
        // TIME_WAIT; a port with an active listener is still refused.
        int on = 1;
        ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in sa = MakeAddress(address, port);
    return ::bind(handle, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int SocketLocalAddress(SocketHandle handle, uint32_t* address, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return -1;
    }
    ReadAddress(sa, address, port);
    return 0;
}

int SocketListen(SocketHandle handle, int backlog) { return ::listen(handle, backlog) == 0 ? 0 : -1; }

SocketHandle SocketAccept(SocketHandle handle, uint32_t* address, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = Restarting([&] { return ::accept4(handle, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC); });
    if (fd < 0) {
        return kNoSocket;
    }
    ReadAddress(sa, address, port);
    return fd;
}

int SocketRecv(SocketHandle handle, void* buffer, size_t length) {
    return ToCount(Restarting([&] { return ::recv(handle, buffer, length, 0); }));
}

int SocketRecvFrom(SocketHandle handle, void* buffer, size_t length, uint32_t* address, uint16_t* port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t result =
        Restarting([&] { return ::recvfrom(handle, buffer, length, 0, reinterpret_cast<sockaddr*>(&sa), &len); });
    if (result >= 0) {
        ReadAddress(sa, address, port);
    }
    return ToCount(result);
}

// A signal that lands while send() blocks ends it after part of the bytes went out
// (with or without SA_RESTART); the rest goes on from there.
int SocketSend(SocketHandle handle, const void* data, size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    size_t sent = 0;
    do {
        const ssize_t n = Restarting([&] { return ::send(handle, bytes + sent, length - sent, MSG_NOSIGNAL); });
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;  // nothing taken from a non-empty buffer: give the caller the short count
        }
        sent += static_cast<size_t>(n);
    } while (sent < length);
    return ToCount(static_cast<ssize_t>(sent));
}

int SocketSendTo(SocketHandle handle, const void* data, size_t length, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    return ToCount(Restarting([&] {
        return ::sendto(handle, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }));
}

SocketWaker::SocketWaker() {
    handle_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sender_ = handle_;
}

SocketWaker::~SocketWaker() {
    if (handle_ != kNoSocket) {
        ::close(handle_);
    }
}

bool SocketWaker::Valid() const { return handle_ != kNoSocket; }

void SocketWaker::Wake() {
    if (sender_ == kNoSocket) {
        return;
    }
    // The counter only grows; a full counter (never reached) is still signalled.
    const uint64_t one = 1;
    Restarting([&] { return ::write(sender_, &one, sizeof one); });
}

void SocketWaker::Drain() {
    if (handle_ == kNoSocket) {
        return;
    }
    uint64_t value = 0;
    Restarting([&] { return ::read(handle_, &value, sizeof value); });  // EAGAIN when not signalled
}

int SocketPollRead(const SocketHandle* handles, size_t count, int timeoutMs, bool* readable, SocketWaker* waker,
                   bool* woken) {
    // One array per polling thread, grown to the largest set it has waited on.
    thread_local std::vector<pollfd> fds;
    const bool withWaker = waker != nullptr && waker->Valid();
    fds.resize(count + (withWaker ? 1 : 0));
    for (size_t i = 0; i < count; ++i) {
        fds[i] = pollfd{handles[i], POLLIN, 0};
    }
    if (withWaker) {
        fds[count] = pollfd{waker->handle_, POLLIN, 0};
    }
    int result = PollFor(fds.data(), fds.size(), timeoutMs);
    for (size_t i = 0; i < count; ++i) {
        readable[i] = result > 0 && fds[i].revents != 0;
    }
    if (woken != nullptr) {
        *woken = result > 0 && withWaker && fds[count].revents != 0;
    }
    return result;
}

}  // namespace ternlink::platform
