#include "platform/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <vector>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/win32/unload.h"

namespace ternlink::platform {

namespace {
// Older SDK headers lack these; the values are those of the Windows headers.
#ifdef TCP_KEEPIDLE
constexpr int kKeepIdle = TCP_KEEPIDLE;
#else
constexpr int kKeepIdle = 3;
#endif
#ifdef TCP_KEEPINTVL
constexpr int kKeepInterval = TCP_KEEPINTVL;
#else
constexpr int kKeepInterval = 17;
#endif
constexpr DWORD kSetAckFrequency = 0x98000017;  // SIO_TCP_SET_ACK_FREQUENCY
constexpr DWORD kNoHandleInherit = 0x80;        // WSA_FLAG_NO_HANDLE_INHERIT
constexpr DWORD kUdpConnReset = 0x9800000C;     // SIO_UDP_CONNRESET
}  // namespace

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
const int kTcpOptKeepIdle = kKeepIdle;
const int kTcpOptKeepInterval = kKeepInterval;
const int kIpOptAddMembership = IP_ADD_MEMBERSHIP;
const int kIpOptDropMembership = IP_DROP_MEMBERSHIP;
const int kIpOptMulticastLoop = IP_MULTICAST_LOOP;
const int kSocketTypeStream = SOCK_STREAM;
const int kSocketTypeDatagram = SOCK_DGRAM;
const int kSocketErrConnAborted = WSAECONNABORTED;
const int kSocketErrAddrNotAvail = WSAEADDRNOTAVAIL;
const int kSocketErrAddrInUse = WSAEADDRINUSE;
const int kSocketErrConnRefused = WSAECONNREFUSED;
const int kSocketErrNotConnected = WSAENOTCONN;
const int kSocketErrBadHandle = WSAENOTSOCK;

namespace {

// Winsock socket handles are kernel handles, whose values fit in 32 bits.
SOCKET Native(SocketHandle handle) { return static_cast<SOCKET>(static_cast<uint32_t>(handle)); }
SocketHandle Wrap(SOCKET socket) {
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(static_cast<uint32_t>(socket));
}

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

int Length(size_t length) { return static_cast<int>(std::min<size_t>(length, INT_MAX)); }

// A receive that the library's own stop ended (the socket shut down or its blocked
// call cancelled) reads as the end of the stream, as it does on POSIX: quiet, and
// telling the loop to look at its stop flag.
int EndedByStop(int result) {
    if (result >= 0) {
        return result;
    }
    int error = WSAGetLastError();
    if (error == WSAESHUTDOWN || error == WSAEINTR || error == WSA_OPERATION_ABORTED) {
        return 0;
    }
    return result;
}

std::atomic<bool> started{false};

// Handles that SocketShutdown has shut, until they are closed. Winsock's shutdown
// neither ends a blocked accept or recvfrom nor makes a later accept fail, so the
// backend wakes those calls itself and turns what they then return into the end.
Mutex shutLock;
std::unordered_set<SOCKET> shutHandles TL_GUARDED_BY(shutLock);

bool IsShut(SOCKET s) {
    MutexLock lock(shutLock);
    return shutHandles.count(s) != 0;
}

// The address to reach a bound socket at from this host: its own, or loopback for
// one bound to every address.
bool ReachableAddress(SOCKET s, sockaddr_in* sa) {
    int len = sizeof *sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(sa), &len) != 0 || sa->sin_port == 0) {
        return false;
    }
    if (sa->sin_addr.s_addr == htonl(INADDR_ANY)) {
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return true;
}

// Wakes whatever waits on s, now or later: a listener gets a connection in its
// backlog and a datagram socket an empty datagram. Both stay until taken, so a
// thread that enters accept or recvfrom only after the shutdown returns as well.
void WakeWaiters(SOCKET s) {
    int type = 0;
    int listening = 0;
    int len = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) {
        return;
    }
    len = sizeof listening;
    if (type == SOCK_STREAM &&
        (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) != 0 || !listening)) {
        return;  // a connected stream is ended by shutdown itself
    }
    sockaddr_in sa{};
    if (!ReachableAddress(s, &sa)) {
        return;
    }
    SOCKET waker = socket(AF_INET, type, 0);
    if (waker == INVALID_SOCKET) {
        return;
    }
    if (type == SOCK_STREAM) {
        // Bounded: a listener with a full backlog does not answer, but is then
        // readable anyway and wakes its waiter with a connection of its own.
        u_long nonBlocking = 1;
        ioctlsocket(waker, FIONBIO, &nonBlocking);
        if (connect(waker, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
            WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set writeSet;
            FD_ZERO(&writeSet);
            FD_SET(waker, &writeSet);
            timeval tv{0, 200 * 1000};
            select(0, nullptr, &writeSet, nullptr, &tv);
        }
    } else {
        sendto(waker, "", 0, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    closesocket(waker);
}

}  // namespace

int SocketStartup() {
    static const int result = [] {
        WSADATA data{};
        int error = WSAStartup(MAKEWORD(2, 2), &data);
        started = error == 0;
        return error;
    }();
    return result;
}

void SocketCleanupAtUnload() {
    if (started.exchange(false)) {
        WSACleanup();
    }
}

int SocketLastError() { return WSAGetLastError(); }

std::string SocketErrorText(int code) {
    char buffer[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
    // The system's texts end in a full stop and a line break, which a log line's own
    // format supplies.
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == ' ' ||
                          buffer[length - 1] == '.')) {
        --length;
    }
    if (length == 0) {
        return "error " + std::to_string(code);
    }
    return std::string(buffer, length);
}

SocketHandle SocketCreate(bool stream) {
    // Winsock must be started before any socket exists, whoever asks first.
    if (SocketStartup() != 0) {
        return kNoSocket;
    }
    const int type = stream ? SOCK_STREAM : SOCK_DGRAM;
    SOCKET s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | kNoHandleInherit);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 lack the flag; the handle is then made
        // non-inheritable afterwards.
        s = WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (s != INVALID_SOCKET && !stream) {
        // Windows reports a port-unreachable answer to an earlier datagram as a reset on
        // the next recvfrom; datagram receives here, as on POSIX, ignore such answers.
        BOOL report = FALSE;
        DWORD returned = 0;
        WSAIoctl(s, kUdpConnReset, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    }
    return Wrap(s);
}

void SocketClose(SocketHandle handle) {
    const SOCKET s = Native(handle);
    {
        // Before the close: once closed, the value may name a new socket at once.
        MutexLock lock(shutLock);
        shutHandles.erase(s);
    }
    closesocket(s);
}

int SocketShutdown(SocketHandle handle) {
    const SOCKET s = Native(handle);
    {
        MutexLock lock(shutLock);
        shutHandles.insert(s);
    }
    WakeWaiters(s);
    int result = shutdown(s, SD_BOTH);
    const int error = WSAGetLastError();
    // A connected stream's blocked recv is not ended by shutdown either until the peer
    // answers; cancelling the handle's pending operations ends it now.
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
    WSASetLastError(error);
    return result == 0 ? 0 : -1;
}

int SocketSetNonBlocking(SocketHandle handle, bool on) {
    u_long value = on ? 1 : 0;
    return ioctlsocket(Native(handle), FIONBIO, &value) == 0 ? 0 : -1;
}

int SocketConnect(SocketHandle handle, uint32_t address, uint16_t port) {
    sockaddr_in sa = MakeAddress(address, port);
    return connect(Native(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

bool SocketConnectPending(int error) { return error == WSAEWOULDBLOCK; }

bool SocketWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

int SocketWaitConnect(SocketHandle handle, int timeoutMs, bool* writable, bool* failed) {
    // Winsock's shutdown does not end a select on a socket that is still connecting,
    // so the wait goes in short slices and ends as a failed attempt once the socket is
    // shut, as it does on POSIX. A failed attempt shows in the exception set, a made
    // connection in the write set.
    constexpr int kSliceMs = 20;
    const SOCKET s = Native(handle);
    const uint64_t deadline = timeoutMs < 0 ? 0 : SteadyMs() + static_cast<uint64_t>(timeoutMs);
    *writable = false;
    *failed = false;
    for (;;) {
        if (IsShut(s)) {
            *failed = true;
            return 1;
        }
        int wait = kSliceMs;
        if (timeoutMs >= 0) {
            const uint64_t now = SteadyMs();
            if (now >= deadline) {
                return 0;
            }
            wait = static_cast<int>(std::min<uint64_t>(kSliceMs, deadline - now));
        }
        fd_set writeSet;
        fd_set errorSet;
        FD_ZERO(&writeSet);
        FD_ZERO(&errorSet);
        FD_SET(s, &writeSet);
        FD_SET(s, &errorSet);
        timeval tv{0, wait * 1000};
        int result = select(0, nullptr, &writeSet, &errorSet, &tv);
        if (result < 0) {
            return -1;
        }
        if (result > 0) {
            *writable = FD_ISSET(s, &writeSet) != 0;
            *failed = FD_ISSET(s, &errorSet) != 0;
            return 1;
        }
    }
}

int SocketGetOption(SocketHandle handle, int level, int option, void* value, uint32_t* length) {
    int len = static_cast<int>(*length);
    if (getsockopt(Native(handle), level, option, static_cast<char*>(value), &len) != 0) {
        return -1;
    }
    *length = static_cast<uint32_t>(len);
    return 0;
}

int SocketSetOption(SocketHandle handle, int level, int option, const void* value, uint32_t length) {
    return setsockopt(Native(handle), level, option, static_cast<const char*>(value), static_cast<int>(length)) == 0
               ? 0
               : -1;
}

int SocketSetKeepAliveTimes(SocketHandle handle, uint32_t idleMs, uint32_t intervalMs) {
    tcp_keepalive values{1, idleMs, intervalMs};
    tcp_keepalive unused{};
    DWORD returned = 0;
    return WSAIoctl(Native(handle), SIO_KEEPALIVE_VALS, &values, sizeof values, &unused, sizeof unused, &returned,
                    nullptr, nullptr) == 0
               ? 0
               : -1;
}

int SocketSetQuickAck(SocketHandle handle) {
    // Some Winsock versions check the control code before the handle; asking for the
    // type first reports a bad handle as such everywhere.
    int type = 0;
    int length = sizeof type;
    if (getsockopt(Native(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0) {
        return -1;
    }
    DWORD frequency = 1;
    DWORD returned = 0;
    return WSAIoctl(Native(handle), kSetAckFrequency, &frequency, sizeof frequency, nullptr, 0, &returned, nullptr,
                    nullptr) == 0
               ? 0
               : -1;
}

// The acknowledgement frequency stays set for the life of the connection.
void SocketRenewQuickAck(SocketHandle) {}

int SocketBind(SocketHandle handle, uint32_t address, uint16_t port) {
    // No SO_REUSEADDR: on Windows it would let a second socket take a port that a
    // live listener holds. Ports in TIME_WAIT can be bound again without it.
    sockaddr_in sa = MakeAddress(address, port);
    return bind(Native(handle), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int SocketLocalAddress(SocketHandle handle, uint32_t* address, uint16_t* port) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(Native(handle), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        return -1;
    }
    ReadAddress(sa, address, port);
    return 0;
}

int SocketListen(SocketHandle handle, int backlog) { return listen(Native(handle), backlog) == 0 ? 0 : -1; }

SocketHandle SocketAccept(SocketHandle handle, uint32_t* address, uint16_t* port) {
    const SOCKET listener = Native(handle);
    if (IsShut(listener)) {
        WSASetLastError(WSAEINTR);
        return kNoSocket;
    }
    sockaddr_in sa{};
    int len = sizeof sa;
    SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    if (s == INVALID_SOCKET) {
        return kNoSocket;
    }
    if (IsShut(listener)) {
        // The wake-up connection, or one that came in during the stop.
        closesocket(s);
        WSASetLastError(WSAEINTR);
        return kNoSocket;
    }
    // An accepted socket takes over the listener's settings, which may include
    // non-blocking mode; the interface promises a blocking one.
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    ReadAddress(sa, address, port);
    return Wrap(s);
}

int SocketRecv(SocketHandle handle, void* buffer, size_t length) {
    return EndedByStop(recv(Native(handle), static_cast<char*>(buffer), Length(length), 0));
}

int SocketRecvFrom(SocketHandle handle, void* buffer, size_t length, uint32_t* address, uint16_t* port) {
    sockaddr_in sa{};
    int len = sizeof sa;
    int result =
        recvfrom(Native(handle), static_cast<char*>(buffer), Length(length), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (IsShut(Native(handle))) {
        return 0;  // the wake-up datagram, or one that came in during the stop
    }
    if (result >= 0) {
        ReadAddress(sa, address, port);
    }
    return EndedByStop(result);
}

// Winsock raises no signal when the peer has gone. A blocking send may still take
// part of the buffer, or be interrupted (WSAEINTR) without the socket being shut; it
// goes on with the rest.
int SocketSend(SocketHandle handle, const void* data, size_t length) {
    const SOCKET s = Native(handle);
    const auto* bytes = static_cast<const char*>(data);
    const size_t total = static_cast<size_t>(Length(length));
    size_t sent = 0;
    do {
        const int n = send(s, bytes + sent, static_cast<int>(total - sent), 0);
        if (n < 0) {
            if (WSAGetLastError() == WSAEINTR && !IsShut(s)) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    } while (sent < total);
    return static_cast<int>(sent);
}

// A datagram goes out whole or not at all; an interrupted send is tried again.
int SocketSendTo(SocketHandle handle, const void* data, size_t length, uint32_t address, uint16_t port) {
    const SOCKET s = Native(handle);
    sockaddr_in sa = MakeAddress(address, port);
    for (;;) {
        const int n = sendto(s, static_cast<const char*>(data), Length(length), 0,
                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0 || WSAGetLastError() != WSAEINTR || IsShut(s)) {
            return n;
        }
    }
}

// The waker: a datagram socket bound to 127.0.0.1 (the pollable side) and a second
// one connected to it that Wake() sends a byte from. Datagrams stay queued until
// Drain() reads them, so the signal is level-triggered.
SocketWaker::SocketWaker() {
    SOCKET receiver = Native(SocketCreate(false));
    SOCKET sender = Native(SocketCreate(false));
    sockaddr_in sa = MakeAddress(htonl(INADDR_LOOPBACK), 0);
    int len = sizeof sa;
    u_long nonBlocking = 1;
    const bool ok = receiver != INVALID_SOCKET && sender != INVALID_SOCKET &&
                    bind(receiver, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
                    getsockname(receiver, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
                    connect(sender, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
                    ioctlsocket(receiver, FIONBIO, &nonBlocking) == 0 &&
                    ioctlsocket(sender, FIONBIO, &nonBlocking) == 0;
    if (!ok) {
        if (receiver != INVALID_SOCKET) {
            closesocket(receiver);
        }
        if (sender != INVALID_SOCKET) {
            closesocket(sender);
        }
        return;
    }
    handle_ = Wrap(receiver);
    sender_ = Wrap(sender);
}

SocketWaker::~SocketWaker() {
    if (handle_ != kNoSocket) {
        closesocket(Native(sender_));
        closesocket(Native(handle_));
    }
}

bool SocketWaker::Valid() const { return handle_ != kNoSocket; }

void SocketWaker::Wake() {
    if (sender_ == kNoSocket) {
        return;
    }
    // Non-blocking: with the receiver's buffer full of earlier wake-ups the send fails,
    // and the waker is signalled all the same.
    const char one = 1;
    send(Native(sender_), &one, 1, 0);
}

void SocketWaker::Drain() {
    if (handle_ == kNoSocket) {
        return;
    }
    char buffer[64];
    while (recv(Native(handle_), buffer, sizeof buffer, 0) >= 0) {
    }
}

int SocketPollRead(const SocketHandle* handles, size_t count, int timeoutMs, bool* readable, SocketWaker* waker,
                   bool* woken) {
    const bool withWaker = waker != nullptr && waker->Valid();
    const size_t total = count + (withWaker ? 1 : 0);
    if (woken != nullptr) {
        *woken = false;
    }
    if (total == 0) {
        // WSAPoll refuses an empty set; waiting on nothing is a sleep.
        Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    // Small sets, the usual case, stay on the stack.
    constexpr size_t kOnStack = 16;
    WSAPOLLFD local[kOnStack];
    std::vector<WSAPOLLFD> heap;
    WSAPOLLFD* fds = local;
    if (total > kOnStack) {
        heap.resize(total);
        fds = heap.data();
    }
    for (size_t i = 0; i < count; ++i) {
        fds[i] = WSAPOLLFD{Native(handles[i]), POLLRDNORM, 0};
    }
    if (withWaker) {
        fds[count] = WSAPOLLFD{Native(waker->handle_), POLLRDNORM, 0};
    }
    int result = WSAPoll(fds, static_cast<ULONG>(total), timeoutMs < 0 ? -1 : timeoutMs);
    for (size_t i = 0; i < count; ++i) {
        readable[i] = result > 0 && fds[i].revents != 0;
    }
    if (woken != nullptr) {
        *woken = result > 0 && withWaker && fds[count].revents != 0;
    }
    return result < 0 ? -1 : result;
}

}  // namespace ternlink::platform
