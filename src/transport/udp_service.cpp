/*
 * Exchanges UDP datagrams with one fixed destination. Start binds a socket, joins the group if the
 * destination is a multicast address, and gives the receive thread its own reference to the
 * socket. In unicast that thread delivers just the datagrams whose address and port equal the
 * destination; in multicast it takes them from any sender. Stop leaves the group, raises the flag,
 * wakes the thread and joins it before it drops the shared reference.
 */
#include "transport/udp_service.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "platform/thread.h"
#include "transport/byte_order.h"

namespace ternlink {

namespace {
// Slept without an event, so Stop may wait this long for a thread that is pausing after an error.
constexpr uint32_t kRecvErrorPauseMs = 10;
}  // namespace

bool IsMulticastAddress(const char* text) {
    // 224.0.0.0/4 moved to the bottom of the range; a text that does not convert
    // (all ones) lands above it.
    return cc_ntohl(cc_inet_addr(text)) + 0x20000000u <= 0x0FFFFFFFu;
}

UdpService::UdpService(uint16_t srcPort, std::string destIp, uint16_t destPort, int multicastLoop)
    : srcPort_(srcPort),
      destIp_(std::move(destIp)),
      destPort_(destPort),
      multicastLoop_(multicastLoop),
      isMulticast_(IsMulticastAddress(destIp_.c_str())),
      recvBuffer_(new uint8_t[kRecvBufferSize]) {}

UdpService::~UdpService() { Stop(); }

bool UdpService::Start() {
    if (destIp_.empty()) {
        TL_LOG("%s [ERR] UdpService::Start<%d> : UDP connect %s:%d failed, empty dest ip!\n", destIp_.c_str(),
               destPort_);
        return false;
    }
    // A Stop from inside the callback leaves the thread joinable with no socket; it must be joined
    // before recvThread_ is assigned again.
    if (CurrentSocket() || recvThread_.joinable()) {
        Stop();
    }
    cc_socket_t record = cc_socket_empty();
    if (cc_socket_init(&record, false) != 0) {
        TL_LOG("%s [ERR] UdpService::Start<%d> : UDP Init socket failed!\n");
        return false;
    }
    if (cc_socket_bind(&record, srcPort_) != 0) {
        TL_LOG("%s [ERR] UdpService::Start<%d> : UDP socket bind local port : %d failed!\n", srcPort_);
        // No SharedSocket owns the descriptor yet, so a failed bind has to close it here.
        cc_socket_close(&record);
        return false;
    }
    cc_socket_set_buffer_size(&record, kSocketBufferSize, kSocketBufferSize);
    if (isMulticast_) {
        cc_socket_add_membership(&record, destIp_.c_str(), multicastLoop_);  // a failed join does not stop the start
    }
    SocketRef socket = MakeSocketRef(record);
    {
        platform::MutexLock lock(socketMutex_);
        socket_ = socket;
    }
    localPort_ = record.port;
    // Cleared before the thread starts, which otherwise returns at its first check.
    stopFlag_ = false;
    waker_.Drain();  // a Wake of the last Stop
    // The thread's own reference keeps the descriptor open until the loop ends, even when a Stop
    // from inside the callback has already emptied socket_.
    recvThread_ = std::thread(&UdpService::UdpRecvLoop, this, std::move(socket));
    platform::SetTimeCriticalPriority(recvThread_);
    started_ = true;
    return true;
}

bool UdpService::IsStarted() { return started_; }

bool UdpService::Stop() {
    if (stopFlag_) {
        JoinServiceThread(recvThread_);  // left running by a Stop from inside the callback
        return true;
    }
    SocketRef socket = CurrentSocket();
    // The group is left while the socket is still usable, before the shutdown below.
    if (socket && isMulticast_) {
        cc_socket_drop_membership(&socket->record(), destIp_.c_str());
    }
    // Set before the wake, because the loop drains the waker and then tests this flag; in the
    // other order it could go back to waiting.
    stopFlag_ = true;
    waker_.Wake();  // ends a waiting receive
    if (socket) {
        socket->Shutdown();
    }
    JoinServiceThread(recvThread_);
    {
        platform::MutexLock lock(socketMutex_);
        socket_.reset();
    }
    localPort_ = 0;
    started_ = false;
    return true;
}

bool UdpService::SendData(const uint8_t* data, uint32_t length) {
    SocketRef socket = CurrentSocket();
    if (!socket) {
        TL_LOG("%s [ERR] UdpService::SendData<%d> : UDP send failed, not connect!\n");
        return false;
    }
    // The destination travels with each datagram, as the socket is bound but not connected.
    cc_socket_t dest = cc_socket_empty();
    std::snprintf(dest.ip, sizeof dest.ip, "%s", destIp_.c_str());
    dest.port = destPort_;
    bool whole = false;
    if (length <= INT_MAX) {
        platform::MutexLock lock(sendLock_);
        whole = cc_socket_send_to(&socket->record(), data, static_cast<int>(length), &dest) == static_cast<int>(length);
    }
    if (!whole) {
        TL_LOG("%s [ERR] UdpService::SendData<%d> : UDP send failed!\n");
    }
    return whole;
}

void UdpService::UdpRecvLoop(SocketRef socket) {
    if (stopFlag_) {
        return;
    }
    do {
        const WaitResult wait = WaitReadable(socket->record(), waker_);
        if (wait == WaitResult::kWoken) {
            continue;  // Stop, seen by the loop condition
        }
        if (wait == WaitResult::kFailed) {
            platform::SleepMs(kRecvErrorPauseMs);
            continue;
        }
        cc_socket_t sender = cc_socket_empty();
        int count = cc_socket_recv_from(&socket->record(), recvBuffer_.get(), kRecvBufferSize, &sender);
        // A count of 0 is handled like an error: nothing is delivered and the loop pauses.
        if (count <= 0) {
            if (stopFlag_) {
                break;  // woken by Stop
            }
            platform::SleepMs(kRecvErrorPauseMs);
            continue;
        }
        if (!isMulticast_ && (std::strcmp(sender.ip, destIp_.c_str()) != 0 || sender.port != destPort_)) {
            continue;  // not from the device
        }
        if (callback_) {
            SenderText text(sender);
            callback_(text.text, recvBuffer_.get(), count);
        }
    } while (!stopFlag_);
}

SocketRef UdpService::CurrentSocket() {
    platform::MutexLock lock(socketMutex_);
    return socket_;
}

}  // namespace ternlink
