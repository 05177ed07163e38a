/*
 * Wraps the platform's socket calls in helpers that work on a cc_socket_t record and turn system
 * results into simple return codes plus log lines. A client record goes through init, connect and
 * then send or receive; a server record through init, bind, listen, select and accept, which fills
 * a second record for the peer. Connect and accept both end in TuneConnected, so either kind of
 * connection gets the same options. The system's last error belongs to the thread and later calls
 * may replace it, so it is read right after the call that failed, before anything is logged.
 */
#include "transport/cc_socket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log.h"
#include "platform/socket.h"
#include "transport/byte_order.h"

namespace ternlink {

namespace {

namespace ps = platform;

constexpr int kConnectTimeoutMs = 3000;
constexpr uint32_t kKeepAliveIdleMs = 10000;
constexpr uint32_t kKeepAliveIntervalMs = 1000;
constexpr size_t kMaxSelectHandles = 64;
// Must equal the value cc_inet_addr returns for invalid text, since RecordAddress passes that
// result on unchanged.
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// "err=<code>", built per call so that concurrent helpers never share it.
struct ErrText {
    // The longest text, "err=-2147483648", takes 16 bytes with its terminator. A temporary ErrText
    // lives until the end of the full expression, so its text can be handed straight to a log
    // call.
    explicit ErrText(int code) { std::snprintf(text, sizeof text, "err=%d", code); }
    char text[24];
};

// Copies text into ip, cut to what fits; false when it had to be cut.
bool CopyAddress(char (&ip)[32], const char* text) {
    // snprintf returns the length the whole text would need: 31 characters fit with the terminator
    // and give true, 32 are cut to 31 and give false.
    return std::snprintf(ip, sizeof ip, "%s", text) < static_cast<int>(sizeof ip);
}

void AddressText(uint32_t address, char (&ip)[32]) {
    // Host order puts the first part in the top byte whatever the machine: 0xC0A8010A prints as
    // 192.168.1.10.
    uint32_t host = cc_ntohl(address);
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFFu, (host >> 8) & 0xFFu, host & 0xFFu);
}

// The address of a record's text, or kNoAddress when it is not a dotted IPv4 address.
uint32_t RecordAddress(const char* text) { return std::strlen(text) > 31 ? kNoAddress : cc_inet_addr(text); }

// The debugger-only detail of a failed connect: which address and port, and why.
void DebugConnectFailed(const cc_socket_t* s, const std::string& why) {
    TL_DEBUG("%s cc_socket_connect<%d> : connect to %s:%u failed: %s\n", s->ip, static_cast<unsigned>(s->port),
             why.c_str());
}

// Reads the socket type; on failure logs under the name of the helper that asked.
bool ReadSocketType(const cc_socket_t* s, int* type, bool forKeepAlive) {
    // In and out: the size of the buffer going in, the size written coming back.
    uint32_t length = sizeof *type;
    if (ps::SocketGetOption(s->fd, ps::kSocketLevelSocket, ps::kSocketOptType, type, &length) == 0) {
        return true;
    }
    int err = ps::SocketLastError();
    if (forKeepAlive) {
        TL_LOG("%s [ERR] cc_socket_keep_alive<%d> : Get socket type failed, %s!\n", ErrText(err).text);
    } else {
        TL_LOG("%s [ERR] cc_socket_tcp_set_nodelay<%d> : Get socket type failed, %s!\n", ErrText(err).text);
    }
    return false;
}

// A failure is logged but not returned, so cc_socket_connect still reports the connection as made.
void SetBlockingAgain(const cc_socket_t* s) {
    if (ps::SocketSetNonBlocking(s->fd, false) != 0) {
        TL_LOG("%s [ERR] cc_socket_connect<%d> : Set socket back to blocking mode failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
    }
}

// Waits for a non-blocking connect; true when the connection is made.
bool WaitForConnect(const cc_socket_t* s) {
    bool writable = false;
    bool failed = false;
    // Zero means the time ran out and a negative result that the wait itself failed. Only a
    // positive result makes the two flags meaningful, and failed is looked at before writable.
    int result = ps::SocketWaitConnect(s->fd, kConnectTimeoutMs, &writable, &failed);
    if (result == 0) {
        TL_LOG("%s [ERR] cc_socket_connect<%d> : socket connect timeout\n");
        DebugConnectFailed(s, "no answer within " + std::to_string(kConnectTimeoutMs) + " ms");
        return false;
    }
    if (result < 0) {
        int err = ps::SocketLastError();
        TL_LOG("%s [ERR] cc_socket_connect<%d> : select failed, %s!\n", ErrText(err).text);
        DebugConnectFailed(s, ps::SocketErrorText(err));
        return false;
    }
    if (failed) {
        // The attempt's own error, not the thread's last one.
        int err = 0;
        // The outcome of a non-blocking connect is kept with the socket, so it has to be fetched
        // as a socket option.
        uint32_t length = sizeof err;
        ps::SocketGetOption(s->fd, ps::kSocketLevelSocket, ps::kSocketOptError, &err, &length);
        TL_LOG("%s [ERR] cc_socket_connect<%d> : socket select errfd, %s!\n", ErrText(err).text);
        DebugConnectFailed(s, ps::SocketErrorText(err));
        return false;
    }
    if (!writable) {
        TL_LOG("%s [ERR] cc_socket_connect<%d> : socket write fd not set!\n");
        DebugConnectFailed(s, "the connection did not complete");
        return false;
    }
    return true;
}

// The results are ignored on purpose of keeping the connection: it stays usable when an option
// cannot be set, and the helper concerned has already logged why.
void TuneConnected(const cc_socket_t* s) {
    cc_socket_keep_alive(s);
    cc_socket_tcp_set_nodelay(s, 1);
    cc_socket_tcp_set_quickack(s);
}

// The 8-byte membership request: group address, then interface 0.0.0.0 (any).
struct MembershipRequest {
    // In network order, just as cc_inet_addr returns it.
    uint32_t group;
    uint32_t interface;
};
// The struct is handed to the system as raw bytes with its sizeof as the length, so padding or an
// extra field would change the request.
static_assert(sizeof(MembershipRequest) == 8);

}  // namespace

cc_socket_t cc_socket_empty() {
    cc_socket_t s{};
    // Zeroing alone is not enough, because 0 can be a real descriptor; -1 is what
    // cc_socket_is_valid tests for.
    s.fd = -1;
    return s;
}

int cc_socket_startup() {
    // A static local is initialised once even when several threads arrive together; the others
    // wait for the first and then see its result.
    static const int result = ps::SocketStartup();
    return result;
}

int cc_socket_init(cc_socket_t* s, bool tcp) {
    if (cc_socket_startup() != 0) {
        return 1;
    }
    *s = cc_socket_empty();
    // The record was reset just before, without closing anything. A record that still holds a
    // socket must go through cc_socket_close first, or its descriptor is lost.
    s->fd = ps::SocketCreate(tcp);
    return s->fd == ps::kNoSocket ? 1 : 0;
}

bool cc_socket_is_valid(const cc_socket_t* s) { return s->fd != -1; }

// Clearing the record makes a second close of the same record do nothing. Copies of the record,
// such as those cc_socket_select hands out, keep the old descriptor number and must not be used
// afterwards.
void cc_socket_close(cc_socket_t* s) {
    if (cc_socket_is_valid(s)) {
        ps::SocketClose(s->fd);
    }
    *s = cc_socket_empty();
}

void cc_socket_shutdown(const cc_socket_t* s) {
    if (cc_socket_is_valid(s)) {
        ps::SocketShutdown(s->fd);
    }
}

// Connects in non-blocking mode so that the wait can be limited, then puts the socket back to
// blocking mode and tunes it. The socket must already have been created by cc_socket_init; on
// failure it is left open for the caller to close.
int cc_socket_connect(cc_socket_t* s, const char* ip, uint16_t port) {
    CopyAddress(s->ip, ip);
    s->port = port;
    // Parses the caller's text rather than the copy in the record: an overlong text is cut there,
    // and its first 31 characters might form a different address that looks valid.
    uint32_t address = RecordAddress(ip);
    if (address == kNoAddress) {
        // Nothing can be reached at such an address; report it as the system would
        // for a connect to it, without sending anything.
        TL_LOG("%s [ERR] cc_socket_connect<%d> : TCP non-blocking connect failed, %s!\n",
               ErrText(ps::kSocketErrAddrNotAvail).text);
        DebugConnectFailed(s, "the destination is not a dotted IPv4 address such as 192.168.1.10");
        return 1;
    }

    if (ps::SocketSetNonBlocking(s->fd, true) != 0) {
        TL_LOG("%s [ERR] cc_socket_connect<%d> : Set socket to nonbloking failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
        // Without non-blocking mode the connect is still tried, but it blocks for as long as the
        // system allows; kConnectTimeoutMs does not apply here.
        if (ps::SocketConnect(s->fd, address, port) != 0) {
            int err = ps::SocketLastError();
            TL_LOG("%s [ERR] cc_socket_connect<%d> : TCP connect failed, %s!\n", ErrText(err).text);
            DebugConnectFailed(s, ps::SocketErrorText(err));
            return 1;
        }
        TuneConnected(s);
        return 0;
    }

    // A connect may succeed at once, in which case the wait is skipped. Otherwise a pending error
    // only means the attempt is under way, and any other error is final.
    if (ps::SocketConnect(s->fd, address, port) != 0) {
        int err = ps::SocketLastError();
        if (!ps::SocketConnectPending(err)) {
            // Safe to call before logging only because err is already saved; this call can change
            // the last error.
            SetBlockingAgain(s);
            TL_LOG("%s [ERR] cc_socket_connect<%d> : TCP non-blocking connect failed, %s!\n", ErrText(err).text);
            DebugConnectFailed(s, ps::SocketErrorText(err));
            return 1;
        }
        // On failure the socket stays non-blocking; the caller closes it.
        if (!WaitForConnect(s)) {
            return 1;
        }
    }
    // Later receives and sends on this record are meant to block, so the mode is restored before
    // the caller gets the socket.
    SetBlockingAgain(s);
    TuneConnected(s);
    return 0;
}

int cc_socket_keep_alive(const cc_socket_t* s) {
    int type = 0;
    if (!ReadSocketType(s, &type, true)) {
        return 1;
    }
    // Keep-alive is a matter for connections, so a datagram socket is logged and counts as
    // success, with nothing changed.
    if (type != ps::kSocketTypeStream) {
        TL_LOG("%s [ERR] cc_socket_keep_alive<%d> : socket type(%d) no need set keepalive!\n", type);
        return 0;
    }
    int on = 1;
    if (ps::SocketSetOption(s->fd, ps::kSocketLevelSocket, ps::kSocketOptKeepAlive, &on, sizeof on) != 0) {
        TL_LOG("%s [ERR] cc_socket_keep_alive<%d> : TCP enable keep alive failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
        return 1;
    }
    // Needs the option above switched on first: the times only shape probes that are enabled. If
    // this step fails, keep-alive stays on although 1 is returned.
    if (ps::SocketSetKeepAliveTimes(s->fd, kKeepAliveIdleMs, kKeepAliveIntervalMs) != 0) {
        TL_LOG("%s [ERR] cc_socket_keep_alive<%d> : TCP set heartbeat failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
        return 1;
    }
    return 0;
}

int cc_socket_tcp_set_nodelay(const cc_socket_t* s, int on) {
    int type = 0;
    if (!ReadSocketType(s, &type, false)) {
        return 1;
    }
    if (type != ps::kSocketTypeStream) {
        TL_LOG("%s [ERR] cc_socket_tcp_set_nodelay<%d> : socket type(%d) no need set tcp nodelay!\n", type);
        return 0;
    }
    // Here on is passed to the system by address as an int: nonzero sends small writes at once, 0
    // lets the system gather them again.
    if (ps::SocketSetOption(s->fd, ps::kSocketLevelTcp, ps::kTcpOptNoDelay, &on, sizeof on) != 0) {
        TL_LOG("%s [ERR] cc_socket_tcp_set_nodelay<%d> : TCP TCP_NODELAY failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
        return 1;
    }
    return 0;
}

int cc_socket_tcp_set_quickack(const cc_socket_t* s) {
    if (ps::SocketSetQuickAck(s->fd) != 0) {
        TL_LOG("%s [ERR] cc_socket_tcp_set_quickack<%d> : TCP set ack freq failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
        return 1;
    }
    return 0;
}

int cc_socket_getsockopt(const cc_socket_t* s, int level, int option, void* value, uint32_t* length) {
    if (ps::SocketGetOption(s->fd, level, option, value, length) != 0) {
        TL_LOG("%s [ERR] cc_socket_getsockopt<%d> : cc_socket_getsockopt failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
        return 1;
    }
    return 0;
}

int cc_socket_setsockopt(const cc_socket_t* s, int level, int option, const void* value, uint32_t length) {
    if (ps::SocketSetOption(s->fd, level, option, value, length) != 0) {
        TL_LOG("%s [ERR] cc_socket_setsockopt<%d> : cc_socket_setsockopt failed, %s!\n",
               ErrText(ps::SocketLastError()).text);
        return 1;
    }
    return 0;
}

// The two sizes are set independently: a failure of the first is logged by cc_socket_setsockopt
// and does not stop the second, and the caller is told of neither.
void cc_socket_set_buffer_size(const cc_socket_t* s, int recvSize, int sendSize) {
    cc_socket_setsockopt(s, ps::kSocketLevelSocket, ps::kSocketOptRecvBuffer, &recvSize, sizeof recvSize);
    cc_socket_setsockopt(s, ps::kSocketLevelSocket, ps::kSocketOptSendBuffer, &sendSize, sizeof sendSize);
}

int cc_socket_bind(cc_socket_t* s, uint16_t port) {
    // Set before the attempt, so after a failed bind the record holds the requested port while ip
    // keeps its earlier content.
    s->port = port;
    if (ps::SocketBind(s->fd, 0, port) != 0) {
        int err = ps::SocketLastError();
        TL_LOG("%s [ERR] cc_socket_bind<%d> : socket bind to port:%d failed, %s!\n", port, ErrText(err).text);
        TL_DEBUG("%s cc_socket_bind<%d> : bind to 0.0.0.0:%u failed: %s\n", static_cast<unsigned>(port),
                 ps::SocketErrorText(err).c_str());
        return 1;
    }
    uint16_t bound = port;
    // The system is asked only when it chose the port. If that query fails the bind still counts
    // as successful and port stays 0.
    if (port == 0 && ps::SocketLocalAddress(s->fd, nullptr, &bound) == 0) {
        s->port = bound;
    }
    CopyAddress(s->ip, "0.0.0.0");
    return 0;
}

int cc_socket_listen(const cc_socket_t* s, int backlog) {
    if (ps::SocketListen(s->fd, backlog) != 0) {
        int err = ps::SocketLastError();
        TL_LOG("%s [ERR] cc_socket_listen<%d> : TCP listen failed, %s!\n", ErrText(err).text);
        TL_DEBUG("%s cc_socket_listen<%d> : listen on %s:%u failed: %s\n", s->ip, static_cast<unsigned>(s->port),
                 ps::SocketErrorText(err).c_str());
        return 1;
    }
    return 0;
}

int cc_socket_accept(const cc_socket_t* s, cc_socket_t* client) {
    uint32_t address = 0;
    uint16_t port = 0;
    ps::SocketHandle fd = ps::SocketAccept(s->fd, &address, &port);
    // Returns before client is touched, so a failed accept leaves the caller's record as it was.
    if (fd == ps::kNoSocket) {
        return 1;
    }
    *client = cc_socket_empty();
    client->fd = fd;
    AddressText(address, client->ip);
    client->port = port;
    TuneConnected(client);
    return 0;
}

// Gathers the distinct handles of the list, polls them once, then walks the list again to map
// ready handles back to records.
int cc_socket_select(std::span<const cc_socket_t> list, std::vector<cc_socket_t>* ready, int timeoutMs) {
    if (list.empty()) {
        return 0;
    }
    ps::SocketHandle handles[kMaxSelectHandles];
    bool readable[kMaxSelectHandles] = {};
    size_t count = 0;
    for (const cc_socket_t& record : list) {
        if (count == kMaxSelectHandles) {
            break;
        }
        // Records sharing a handle share one slot. For descriptors 5, 7, 5 two handles are polled;
        // if 5 is ready the result is 1, yet two records are added to ready.
        if (std::find(handles, handles + count, record.fd) == handles + count) {
            handles[count++] = record.fd;
        }
    }
    int result = ps::SocketPollRead(handles, count, timeoutMs, readable);
    if (result == 0) {
        return 0;
    }
    if (result < 0) {
        TL_LOG("%s [ERR] cc_socket_select<%d> : TCP select error, %s\n", ErrText(ps::SocketLastError()).text);
        return result;
    }
    if (ready != nullptr) {
        // Records are appended, so the caller clears ready between calls if it wants only the new
        // ones. A record whose handle did not fit the limit is not found here and is passed over.
        for (const cc_socket_t& record : list) {
            auto* end = handles + count;
            auto* found = std::find(handles, end, record.fd);
            if (found != end && readable[found - handles]) {
                ready->push_back(record);
            }
        }
    }
    return result;
}

int cc_socket_recv(const cc_socket_t* s, void* buffer, int length) {
    // A negative length becomes 0; cast directly to size_t it would turn into a huge size.
    int count = ps::SocketRecv(s->fd, buffer, static_cast<size_t>(std::max(length, 0)));
    int err = ps::SocketLastError();
    if (count > 0) {
        // Quick acknowledgement does not last on every platform (on Linux the option is not
        // permanent), so it is renewed after each successful receive.
        ps::SocketRenewQuickAck(s->fd);
        return count;
    }
    // A count of 0, the peer's orderly close, gets no log line but still returns -1, so callers
    // see either a positive count or the end of the connection.
    if (count < 0 && err != ps::kSocketErrConnAborted) {
        TL_LOG("%s [ERR] cc_socket_recv<%d> : socket recv failed, %s!\n", ErrText(err).text);
    }
    return -1;
}

int cc_socket_recv_from(const cc_socket_t* s, void* buffer, int length, cc_socket_t* sender) {
    uint32_t address = 0;
    uint16_t port = 0;
    int count = ps::SocketRecvFrom(s->fd, buffer, static_cast<size_t>(std::max(length, 0)), &address, &port);
    int err = ps::SocketLastError();
    if (count > 0) {
        // The sender record is written only when a datagram with content arrived; otherwise it
        // keeps what it held. Its fd of -1 means it can serve as dest for cc_socket_send_to but
        // owns nothing to close.
        if (sender != nullptr) {
            *sender = cc_socket_empty();
            AddressText(address, sender->ip);
            sender->port = port;
        }
        return count;
    }
    if (count < 0 && err != ps::kSocketErrConnAborted) {
        TL_LOG("%s [ERR] cc_socket_recv_from<%d> : recv from failed, %s!\n", ErrText(err).text);
    }
    return -1;
}

int cc_socket_send(const cc_socket_t* s, const void* data, int length) {
    return ps::SocketSend(s->fd, data, static_cast<size_t>(std::max(length, 0)));
}

int cc_socket_send_to(const cc_socket_t* s, const void* data, int length, const cc_socket_t* dest) {
    uint32_t address = RecordAddress(dest->ip);
    int result = -1;
    // Preset for the case where the address is refused and no system call is made, so that the log
    // line still carries a fitting code.
    int err = ps::kSocketErrAddrNotAvail;
    if (address != kNoAddress) {
        result = ps::SocketSendTo(s->fd, data, static_cast<size_t>(std::max(length, 0)), address, dest->port);
        err = ps::SocketLastError();
    }
    // Here err is either the preset or the error of the send just made; after a successful send
    // its value is not used.
    if (result < 0) {
        TL_LOG("%s [ERR] cc_socket_send_to<%d> : socket sent to failed, %s!\n", ErrText(err).text);
        TL_DEBUG("%s cc_socket_send_to<%d> : send to %s:%u failed: %s\n", dest->ip, static_cast<unsigned>(dest->port),
                 address == kNoAddress ? "the destination is not a dotted IPv4 address such as 192.168.1.10"
                                       : ps::SocketErrorText(err).c_str());
    }
    return result;
}

// Joins the group first and sets loopback second. When only the second step fails, 1 is returned
// while the membership remains, and cc_socket_drop_membership can undo it.
int cc_socket_add_membership(const cc_socket_t* s, const char* group, int loopback) {
    MembershipRequest request{cc_inet_addr(group), 0};
    if (cc_socket_setsockopt(s, ps::kSocketLevelIp, ps::kIpOptAddMembership, &request, sizeof request) != 0) {
        TL_LOG("%s [ERR] cc_socket_add_membership<%d> : UDP add membership to multicast addr : %s failed\n", group);
        return 1;
    }
    TL_LOG("%s [ERR] cc_socket_add_membership<%d> : UDP add membership to multicast addr : %s success\n", group);
    if (cc_socket_setsockopt(s, ps::kSocketLevelIp, ps::kIpOptMulticastLoop, &loopback, sizeof loopback) != 0) {
        TL_LOG("%s [ERR] cc_socket_add_membership<%d> : UDP set multicast loopback to %d failed\n", loopback);
        return 1;
    }
    return 0;
}

int cc_socket_drop_membership(const cc_socket_t* s, const char* group) {
    // Names the same group and interface pair as the join, because that pair is how the system
    // finds the membership to remove.
    MembershipRequest request{cc_inet_addr(group), 0};
    if (cc_socket_setsockopt(s, ps::kSocketLevelIp, ps::kIpOptDropMembership, &request, sizeof request) != 0) {
        TL_LOG("%s [ERR] cc_socket_drop_membership<%d> : UDP drop membership to multicast addr : %s failed\n", group);
        return 1;
    }
    return 0;
}

}  // namespace ternlink
