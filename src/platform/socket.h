// IPv4 sockets: the few operating-system calls the transport is built on.
//
// Addresses cross this interface as 32-bit values in network order (as cc_inet_addr
// gives them), ports in host order. Calls that fail return -1 (or kNoSocket) and leave
// the reason in SocketLastError(), which the caller reads before any other call.
// Interrupted system calls are restarted here (an interrupted connect goes on in the
// background and counts as pending), so callers never see EINTR.
//
// A descriptor may be used by several threads at once. SocketShutdown is the way to
// make threads blocked on it return; SocketClose must wait until no thread can still
// use the descriptor, because its number can be reused at once by another socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ternlink::platform {

using SocketHandle = int32_t;
inline constexpr SocketHandle kNoSocket = -1;

// Option levels and names with the operating system's values, for SocketGetOption and
// SocketSetOption.
extern const int kSocketLevelSocket;
extern const int kSocketLevelIp;
extern const int kSocketLevelTcp;
extern const int kSocketOptType;        // int: kSocketTypeStream or kSocketTypeDatagram
extern const int kSocketOptError;       // int: the socket's pending error, cleared by reading
extern const int kSocketOptKeepAlive;   // int
extern const int kSocketOptRecvBuffer;  // int, bytes
extern const int kSocketOptSendBuffer;  // int, bytes
extern const int kSocketOptBroadcast;   // int: datagrams may go to broadcast addresses
extern const int kTcpOptNoDelay;        // int
extern const int kTcpOptKeepIdle;       // int, seconds before the first keep-alive probe
extern const int kTcpOptKeepInterval;   // int, seconds between probes
extern const int kIpOptAddMembership;   // 8 bytes: group address, interface address
extern const int kIpOptDropMembership;  // 8 bytes: group address, interface address
extern const int kIpOptMulticastLoop;   // int
extern const int kSocketTypeStream;
extern const int kSocketTypeDatagram;

// Error codes that callers tell apart (and tests expect in log lines).
extern const int kSocketErrConnAborted;   // the connection was aborted on this side
extern const int kSocketErrAddrNotAvail;  // the address is not a usable destination
extern const int kSocketErrAddrInUse;     // the port is bound by another socket
extern const int kSocketErrConnRefused;   // nothing listens on the peer's port
extern const int kSocketErrNotConnected;  // a stream socket without a connection
extern const int kSocketErrBadHandle;     // the handle is no (open) socket

// Once per process; later calls return the first result. 0 means ready.
int SocketStartup();
int SocketLastError();
// The system's own text for an error code of SocketLastError() or kSocketOptError, for
// diagnostics ("Connection refused"); never empty.
std::string SocketErrorText(int code);

// An IPv4 stream or datagram socket, not inherited by child processes.
SocketHandle SocketCreate(bool stream);
void SocketClose(SocketHandle handle);
// Ends both directions and wakes every thread blocked in recv, recvfrom, send or accept
// on the handle; those calls, and all later ones, return at once. Datagram sockets
// report an error here although the wake-up works; callers need not check.
int SocketShutdown(SocketHandle handle);

int SocketSetNonBlocking(SocketHandle handle, bool on);
// 0 when connected at once; -1 otherwise, SocketConnectPending() telling whether the
// connection is still being made (non-blocking sockets).
int SocketConnect(SocketHandle handle, uint32_t address, uint16_t port);
bool SocketConnectPending(int error);
// True when a call on a non-blocking socket failed only because it would have had to
// wait (nothing to read, no room to send).
bool SocketWouldBlock(int error);
// Waits up to timeoutMs for a connecting socket: 1 when it became writable or failed
// (*failed: the attempt failed, its error is in kSocketOptError), 0 on time-out, -1 on
// error.
int SocketWaitConnect(SocketHandle handle, int timeoutMs, bool* writable, bool* failed);

int SocketGetOption(SocketHandle handle, int level, int option, void* value, uint32_t* length);
int SocketSetOption(SocketHandle handle, int level, int option, const void* value, uint32_t length);
// Keep-alive probe timing in milliseconds; keep-alive itself is kSocketOptKeepAlive.
int SocketSetKeepAliveTimes(SocketHandle handle, uint32_t idleMs, uint32_t intervalMs);
// Acknowledge every received segment at once instead of delaying acknowledgements.
int SocketSetQuickAck(SocketHandle handle);
// Call after each receive: some systems fall back to delayed acknowledgements after
// receiving, so the setting is renewed there; elsewhere this does nothing.
void SocketRenewQuickAck(SocketHandle handle);

// A stream socket may bind a port that still has closed connections waiting out their
// time, but never one with a live listener; a datagram socket only a free port.
int SocketBind(SocketHandle handle, uint32_t address, uint16_t port);
// The bound local address and port.
int SocketLocalAddress(SocketHandle handle, uint32_t* address, uint16_t* port);
int SocketListen(SocketHandle handle, int backlog);
// A blocking socket for the next connection, with the peer's address and port.
SocketHandle SocketAccept(SocketHandle handle, uint32_t* address, uint16_t* port);

// Counts of bytes, 0 when the peer closed (recv) or for an empty datagram, -1 on error.
// Sends never raise a signal when the peer has gone. SocketSend hands over the whole
// buffer of a blocking stream socket: it goes on after an interruption and after a
// partial transfer, so it returns length or -1 (some of the bytes may have gone out
// before the failure; the connection is then unusable).
int SocketRecv(SocketHandle handle, void* buffer, size_t length);
int SocketRecvFrom(SocketHandle handle, void* buffer, size_t length, uint32_t* address, uint16_t* port);
int SocketSend(SocketHandle handle, const void* data, size_t length);
int SocketSendTo(SocketHandle handle, const void* data, size_t length, uint32_t address, uint16_t port);

// Wakes one thread waiting in SocketPollRead without touching the sockets it waits on.
//
// Contract (kept by every backend):
// - Level-triggered: Wake() leaves the waker signalled until the waiting side calls
//   Drain(), so a Wake that lands before the thread enters its wait is not lost; any
//   number of Wakes before a Drain count as one.
// - Wake() may be called from any thread, also concurrently; Drain() only by the one
//   thread that waits on the waker.
// - The owner creates it before the waiting thread starts and destroys it after that
//   thread has been joined. A waker whose creation failed reports !Valid(); Wake()
//   then does nothing and a poll with it waits on the sockets alone.
// - Its pollable handle is socket-like: POSIX uses an eventfd, Windows a loopback
//   datagram socket that Wake() sends one datagram to, so the same poll call serves
//   both.
class SocketWaker {
public:
    SocketWaker();
    ~SocketWaker();
    SocketWaker(const SocketWaker&) = delete;
    SocketWaker& operator=(const SocketWaker&) = delete;

    bool Valid() const;
    void Wake();
    // Clears the signal; returns at once when there is none.
    void Drain();

private:
    friend int SocketPollRead(const SocketHandle*, size_t, int, bool*, SocketWaker*, bool*);
    SocketHandle handle_ = kNoSocket;  // the pollable side
    SocketHandle sender_ = kNoSocket;  // the side Wake() writes to (same as handle_ where one suffices)
};

// Waits up to timeoutMs (negative: no limit) until any of the handles can be read
// without blocking, or the waker (when given) is signalled. A closed or failed
// connection counts as readable. readable[i] tells about handles[i]; *woken (when
// given) whether the waker was signalled, which the caller then drains. There is no
// limit on count. Returns the number of ready entries (the waker counting as one),
// 0 on time-out or -1 on error.
int SocketPollRead(const SocketHandle* handles, size_t count, int timeoutMs, bool* readable,
                   SocketWaker* waker = nullptr, bool* woken = nullptr);

}  // namespace ternlink::platform
