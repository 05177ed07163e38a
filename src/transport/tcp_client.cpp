/*
 * Keeps one TCP connection to a fixed address and moves bytes both ways over it. Start opens the
 * socket and launches the receive thread, which waits, hands each block to the callback and, when
 * a receive fails, opens the next connection itself. That thread and the senders share one socket
 * reference, copied under a short lock before use, so the connection can be swapped while a send
 * still holds the old one. Stop must signal flag, event and waker before it joins, since the
 * thread may be in its wait or in the pause between reconnects.
 */
#include "transport/tcp_client.h"

#include <climits>
#include <utility>

#include "log/log.h"
#include "platform/thread.h"

namespace ternlink {

TcpClient::TcpClient(std::string destIp, uint16_t destPort, uint32_t reconnectPauseMs)
    : destIp_(std::move(destIp)),
      destPort_(destPort),
      reconnectPauseMs_(reconnectPauseMs),
      recvBuffer_(new uint8_t[kRecvBufferSize]) {}

// Must not run on the receive thread: Stop skips the join there, and destroying a std::thread that
// is still joinable terminates the process.
TcpClient::~TcpClient() { Stop(); }

bool TcpClient::Start() { return ConnectServer(); }

bool TcpClient::IsStarted() { return started_; }

bool TcpClient::Stop() {
    // Set before the wake: the receive thread drains the waker and then looks at this flag, so a
    // wake that came first could be used up and the thread would wait again.
    stopFlag_ = true;
    stopEvent_.Set();
    waker_.Wake();  // ends the receive thread's wait
    if (SocketRef socket = CurrentSocket()) {
        socket->Shutdown();  // the device sees the connection end at once
    }
    JoinServiceThread(recvThread_);
    // Also drops a connection that a reconnect made after the shutdown above.
    SetSocket(nullptr);
    started_ = false;
    return true;
}

bool TcpClient::SendData(const uint8_t* data, uint32_t length) {
    // This reference keeps the descriptor open for the whole send. If the receive thread swaps
    // connections meanwhile, the block still goes to the old one.
    SocketRef socket = CurrentSocket();
    if (!socket) {
        TL_LOG("%s [ERR] TcpClient::SendData<%d> : TCP send failed, not connect!\n");
        return false;
    }
    bool whole = false;
    // The transport counts in int, so a longer block fails unsent. A partial send fails too: 600
    // of 1000 bytes gives false, although those 600 have left.
    if (length <= INT_MAX) {
        platform::MutexLock lock(sendLock_);
        whole = cc_socket_send(&socket->record(), data, static_cast<int>(length)) == static_cast<int>(length);
    }
    if (!whole) {
        TL_LOG("%s [ERR] TcpClient::SendData<%d> : TCP send failed!\n");
    }
    return whole;
}

bool TcpClient::ConnectServer() {
    if (destIp_.empty()) {
        TL_LOG("%s [ERR] TcpClient::ConnectServer<%d> : TCP connect %s:%d failed, empty dest ip!\n", destIp_.c_str(),
               destPort_);
        return false;
    }
    // The thread can still be joinable without a socket, after a Stop from inside the callback. It
    // has to be joined first, because assigning to a joinable std::thread terminates the process.
    if (CurrentSocket() || recvThread_.joinable()) {
        Stop();
    }
    cc_socket_t record = cc_socket_empty();
    switch (OpenConnection(&record)) {
        case OpenResult::kInitFailed:
            TL_LOG("%s [ERR] TcpClient::ConnectServer<%d> : Init socket failed!\n");
            return false;
        case OpenResult::kConnectFailed:
            TL_LOG("%s [ERR] TcpClient::ConnectServer<%d> : TCP connect failed!\n");
            return false;
        case OpenResult::kOk:
            break;
    }
    // Published before the thread starts: a loop that finds no socket takes the connection for
    // lost and begins to reconnect.
    SetSocket(MakeSocketRef(record));
    stopFlag_ = false;
    stopEvent_.Reset();
    waker_.Drain();  // a Wake of the last Stop
    recvThread_ = std::thread(&TcpClient::TcpRecvLoop, this);
    platform::SetTimeCriticalPriority(recvThread_);
    started_ = true;
    return true;
}

// Leaves socket_ empty while it tries and after a failure, so senders fail at once instead of
// writing to the dead connection.
bool TcpClient::ReconnectServer() {
    // The lost connection closes as soon as no sender holds it any more.
    SetSocket(nullptr);
    cc_socket_t record = cc_socket_empty();
    switch (OpenConnection(&record)) {
        case OpenResult::kInitFailed:
            TL_LOG("%s [ERR] TcpClient::ReconnectServer<%d> : Init socket failed!\n");
            return false;
        case OpenResult::kConnectFailed:
            TL_LOG("%s [ERR] TcpClient::ReconnectServer<%d> : Failed to reconnect!\n");
            return false;
        case OpenResult::kOk:
            break;
    }
    SetSocket(MakeSocketRef(record));
    return true;
}

void TcpClient::TcpRecvLoop() {
    TL_LOG("%s TcpClient::TcpRecvLoop<%d> : TcpClient TcpRecvLoop thread,tid = %u\n", platform::CurrentThreadId());
    if (stopFlag_) {
        return;
    }
    for (;;) {
        // Stays -1 when there is no socket, which leads to the reconnect below just as a failed
        // receive does. A count of 0 neither delivers nor reconnects.
        int count = -1;
        if (SocketRef socket = CurrentSocket()) {
            if (WaitReadable(socket->record(), waker_) == WaitResult::kWoken) {
                if (stopFlag_) {
                    return;
                }
                continue;
            }
            // The wait found data, an end or an error, so this receive does not block.
            count = cc_socket_recv(&socket->record(), recvBuffer_.get(), kRecvBufferSize);
            if (count > 0 && callback_) {
                SenderText sender(socket->record());
                callback_(sender.text, recvBuffer_.get(), count);
            }
            if (count < 0) {
                StreamEnded(socket->record());
            }
        }
        if (count < 0) {
            TL_LOG("%s [ERR] TcpClient::TcpRecvLoop<%d> : TCP disconneced, try reconnect\n");
            // The shutdown in Stop also makes the receive fail; without this check the thread
            // would open a new connection while stopping.
            if (stopFlag_) {
                return;
            }
            // The first attempt follows at once and only failures are paced: with a pause of 200
            // ms, the second attempt starts 200 ms after the first has failed.
            while (!ReconnectServer()) {
                if (stopEvent_.Wait(reconnectPauseMs_) || stopFlag_) {
                    return;
                }
            }
        }
        if (stopFlag_) {
            return;
        }
    }
}

void TcpClient::StreamEnded(const cc_socket_t& record) {
    // A reconnect delivers under the same sender text; the receiver must not join the
    // new connection's bytes to what the old one left half sent.
    if (peerClosed_) {
        SenderText sender(record);
        peerClosed_(sender.text);
    }
}

TcpClient::OpenResult TcpClient::OpenConnection(cc_socket_t* record) const {
    if (cc_socket_init(record, true) != 0) {
        return OpenResult::kInitFailed;
    }
    // Set before connecting, because TCP agrees on its window scale during the handshake.
    cc_socket_set_buffer_size(record, kSocketBufferSize, kSocketBufferSize);
    if (cc_socket_connect(record, destIp_.c_str(), destPort_) != 0) {
        // No SharedSocket owns the descriptor yet, so it is closed here. On kOk the caller takes
        // it over.
        cc_socket_close(record);
        return OpenResult::kConnectFailed;
    }
    return OpenResult::kOk;
}

SocketRef TcpClient::CurrentSocket() {
    platform::MutexLock lock(socketMutex_);
    return socket_;
}

void TcpClient::SetSocket(SocketRef socket) {
    SocketRef old;
    {
        platform::MutexLock lock(socketMutex_);
        old = std::exchange(socket_, std::move(socket));
    }
    // old may close here, outside the lock.
}

}  // namespace ternlink
