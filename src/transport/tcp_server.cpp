#include "transport/tcp_server.h"

#include <algorithm>
#include <climits>

#include "log/log.h"
#include "platform/thread.h"

namespace ternlink {

namespace {
constexpr uint32_t kAcceptRetryMs = 10;
constexpr uint32_t kIdlePollMs = 1;
constexpr uint32_t kSelectErrorPauseMs = 1000;

auto HasHandle(int32_t handle) {
    return [handle](const SocketRef& client) { return client->record().fd == handle; };
}
}  // namespace

TcpServer::TcpServer(uint16_t srcPort, int backlog)
    : srcPort_(srcPort),
      backlog_(backlog),
      listenSocket_(cc_socket_empty()),
      recvBuffer_(new uint8_t[kRecvBufferSize]) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start() {
    Stop();
    cc_socket_t listen = cc_socket_empty();
    if (cc_socket_init(&listen, true) != 0) {
        return false;
    }
    // Accepted sockets take their buffer sizes from the listening one.
    cc_socket_set_buffer_size(&listen, kSocketBufferSize, kSocketBufferSize);
    if (cc_socket_bind(&listen, srcPort_) != 0 || cc_socket_listen(&listen, backlog_) != 0) {
        cc_socket_close(&listen);  // does not keep the port while stopped
        return false;
    }
    listenSocket_ = listen;
    localPort_ = listen.port;
    stopFlag_ = false;
    stopEvent_.Reset();
    acceptThread_ = std::thread(&TcpServer::AcceptThdLoop, this);
    recvThread_ = std::thread(&TcpServer::RecvThdLoop, this);
    platform::SetTimeCriticalPriority(recvThread_);
    started_ = true;
    return true;
}

bool TcpServer::IsStarted() { return started_; }

bool TcpServer::Stop() {
    stopFlag_ = true;
    stopEvent_.Set();
    cc_socket_shutdown(&listenSocket_);  // ends a waiting accept
    CloseAllClients();
    JoinServiceThread(acceptThread_);
    JoinServiceThread(recvThread_);
    CloseAllClients();  // one the accept thread took while stopping
    cc_socket_close(&listenSocket_);
    localPort_ = 0;
    started_ = false;
    return true;
}

bool TcpServer::SendData(const uint8_t* data, uint32_t length) {
    std::vector<SocketRef> targets = ClientsCopy();
    if (targets.empty()) {
        return false;
    }
    std::scoped_lock lock(sendLock_);
    for (const SocketRef& client : targets) {
        const cc_socket_t& record = client->record();
        bool whole =
            length <= INT_MAX && cc_socket_send(&record, data, static_cast<int>(length)) == static_cast<int>(length);
        if (!whole) {
            TL_LOG("%s [ERR] TcpServer::SendData<%d> : TCP send to %s:%d failed!\n", record.ip, record.port);
        }
    }
    return true;
}

size_t TcpServer::GetClientCount() {
    std::scoped_lock lock(clientsLock_);
    return clients_.size();
}

std::optional<cc_socket_t> TcpServer::GetClient(int index) {
    std::scoped_lock lock(clientsLock_);
    if (index < 0 || static_cast<size_t>(index) >= clients_.size()) {
        return std::nullopt;
    }
    return clients_[static_cast<size_t>(index)]->record();
}

int TcpServer::CloseClient(int32_t handle) {
    SocketRef closing;
    {
        std::scoped_lock lock(clientsLock_);
        auto it = std::find_if(clients_.begin(), clients_.end(), HasHandle(handle));
        if (it == clients_.end()) {
            return 0;
        }
        closing = *it;
        clients_.erase(it);
    }
    // The peer sees the close now; the descriptor goes with the last reference.
    closing->Shutdown();
    PeerGone(*closing);
    return 1;
}

void TcpServer::PeerGone(const SharedSocket& client) {
    if (peerClosed_) {
        SenderText sender(client.record());
        peerClosed_(sender.text);
    }
}

void TcpServer::AcceptThdLoop() {
    TL_LOG("%s TcpServer::AcceptThdLoop<%d> : TcpServer AcceptThdLoop thread,tid = %u\n", platform::CurrentThreadId());
    if (stopFlag_) {
        return;
    }
    for (;;) {
        cc_socket_t client = cc_socket_empty();
        if (cc_socket_accept(&listenSocket_, &client) != 0) {
            stopEvent_.Wait(kAcceptRetryMs);
        } else {
            SocketRef accepted = MakeSocketRef(client);
            std::scoped_lock lock(clientsLock_);
            clients_.push_back(std::move(accepted));
        }
        if (stopFlag_) {
            return;
        }
    }
}

void TcpServer::RecvThdLoop() {
    TL_LOG("%s TcpServer::RecvThdLoop<%d> : TcpServer RecvThdLoop thread,tid = %u\n", platform::CurrentThreadId());
    std::vector<cc_socket_t> records;
    std::vector<cc_socket_t> ready;
    while (!stopFlag_) {
        // Holding the references keeps every polled descriptor open for the whole pass,
        // so a handle found ready still names the same client.
        std::vector<SocketRef> held = ClientsCopy();
        records.clear();
        for (const SocketRef& client : held) {
            records.push_back(client->record());
        }
        ready.clear();
        int result = cc_socket_select(records, &ready, 0);
        if (result == 0) {
            platform::SleepMs(kIdlePollMs);
        } else if (result < 0) {
            stopEvent_.Wait(kSelectErrorPauseMs);
        } else {
            for (const cc_socket_t& record : ready) {
                ReceiveFrom(record);
            }
        }
    }
}

void TcpServer::ReceiveFrom(const cc_socket_t& ready) {
    SocketRef client;
    {
        std::scoped_lock lock(clientsLock_);
        auto it = std::find_if(clients_.begin(), clients_.end(), HasHandle(ready.fd));
        if (it == clients_.end()) {
            return;  // closed or removed since the poll
        }
        client = *it;
    }
    // The poll found data, an end or an error, so this receive does not block.
    int count = cc_socket_recv(&client->record(), recvBuffer_.get(), kRecvBufferSize);
    if (count < 0) {
        bool removed = false;
        {
            std::scoped_lock lock(clientsLock_);
            auto it = std::find(clients_.begin(), clients_.end(), client);
            if (it != clients_.end()) {
                clients_.erase(it);
                removed = true;
            }
        }
        client->Shutdown();
        if (removed) {
            PeerGone(*client);
        }
        return;
    }
    if (count > 0 && callback_) {
        SenderText sender(client->record());
        callback_(sender.text, recvBuffer_.get(), count);
    }
}

std::vector<SocketRef> TcpServer::ClientsCopy() {
    std::scoped_lock lock(clientsLock_);
    return clients_;
}

void TcpServer::CloseAllClients() {
    std::vector<SocketRef> closing;
    {
        std::scoped_lock lock(clientsLock_);
        closing.swap(clients_);
    }
    for (const SocketRef& client : closing) {
        client->Shutdown();
    }
}

}  // namespace ternlink
