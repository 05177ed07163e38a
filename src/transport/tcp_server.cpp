/*
 * Accepts TCP clients on one thread and receives from them on a second, while sends and closes may
 * come from other threads. They meet in the client list: a change is made under its lock and
 * raises a version number, by which the receive thread knows to copy the list again before it
 * polls. A client that leaves the list is marked removed in the same step, so it is not read even
 * if the poll had found it ready, and its descriptor closes with the last reference. Stop empties
 * the list before and after joining, since the accept thread may still add to it.
 */
#include "transport/tcp_server.h"

#include <algorithm>
#include <climits>

#include "log/log.h"
#include "platform/thread.h"

namespace ternlink {

namespace {
// The pauses after a failed accept and a failed poll keep a lasting error from spinning the
// thread. Both are waited on stopEvent_, so Stop cuts them short.
constexpr uint32_t kAcceptRetryMs = 10;
constexpr uint32_t kPollErrorPauseMs = 1000;
constexpr uint32_t kNoWakerPollMs = 10;
}  // namespace

TcpServer::TcpServer(uint16_t srcPort, int backlog)
    : srcPort_(srcPort),
      backlog_(backlog),
      listenSocket_(cc_socket_empty()),
      recvBuffer_(new uint8_t[kRecvBufferSize]) {}

TcpServer::~TcpServer() { Stop(); }

bool TcpServer::Start() {
    // Joins the threads of an earlier run, which the assignments below need. Start therefore must
    // not be called from the receive callback, where Stop cannot join the receive thread.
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
    // Stored only once the socket listens, and before the accept thread starts, because that
    // thread reads it without a lock.
    listenSocket_ = listen;
    localPort_ = listen.port;
    // Cleared before the threads start, since both loops end at once when they find it set.
    stopFlag_ = false;
    stopEvent_.Reset();
    acceptWaker_.Drain();  // Wakes of the last Stop
    recvWaker_.Drain();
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
    acceptWaker_.Wake();
    recvWaker_.Wake();
    cc_socket_shutdown(&listenSocket_);
    // Shut down before the joins: a receive callback blocked in a send to a stalled client is
    // released, where the join would otherwise wait for it.
    CloseAllClients();
    JoinServiceThread(acceptThread_);
    JoinServiceThread(recvThread_);
    CloseAllClients();  // one the accept thread took while stopping
    // Closed only after the join, as the accept thread uses this descriptor until it ends.
    cc_socket_close(&listenSocket_);
    localPort_ = 0;
    started_ = false;
    return true;
}

bool TcpServer::SendData(const uint8_t* data, uint32_t length) {
    // Sending from a copy leaves clientsLock_ free during slow sends, and its references keep the
    // sockets open if a client is closed meanwhile.
    std::vector<ClientRef> targets = ClientsCopy();
    if (targets.empty()) {
        return false;
    }
    platform::MutexLock lock(sendLock_);
    for (const ClientRef& client : targets) {
        const cc_socket_t& record = client->socket->record();
        bool whole =
            length <= INT_MAX && cc_socket_send(&record, data, static_cast<int>(length)) == static_cast<int>(length);
        // One failing client does not stop the others: with three clients and the second failing,
        // the first and third still get the block and the result is true.
        if (!whole) {
            TL_LOG("%s [ERR] TcpServer::SendData<%d> : TCP send to %s:%d failed!\n", record.ip, record.port);
        }
    }
    return true;
}

size_t TcpServer::GetClientCount() {
    platform::MutexLock lock(clientsLock_);
    return clients_.size();
}

std::optional<cc_socket_t> TcpServer::GetClient(int index) {
    platform::MutexLock lock(clientsLock_);
    if (index < 0 || static_cast<size_t>(index) >= clients_.size()) {
        return std::nullopt;
    }
    // The copy holds no reference, so the descriptor it names may close as soon as the lock is
    // released.
    return clients_[static_cast<size_t>(index)]->socket->record();
}

int TcpServer::CloseClient(int32_t handle) {
    ClientRef closing;
    {
        // Released before deliveryLock_ is taken below. The receive thread takes deliveryLock_
        // first and this lock inside it, so holding both here in the opposite order could
        // deadlock.
        platform::MutexLock lock(clientsLock_);
        auto it = std::find_if(clients_.begin(), clients_.end(),
                               [handle](const ClientRef& client) { return client->socket->record().fd == handle; });
        if (it == clients_.end()) {
            return 0;
        }
        closing = *it;
        closing->removed = true;
        clients_.erase(it);
        ++clientsVersion_;
    }
    recvWaker_.Wake();
    // The peer sees the close now; the descriptor goes with the last reference.
    closing->socket->Shutdown();
    // A block of this client being delivered right now is its last; the report
    // follows it.
    platform::RecursiveMutexLock delivery(deliveryLock_);
    PeerGone(*closing->socket);
    return 1;
}

// Called with deliveryLock_ held. False means that CloseClient or Stop took the client out first;
// the caller then leaves the report alone, so a client is not reported twice.
bool TcpServer::RemoveClient(const ClientRef& client) {
    {
        platform::MutexLock lock(clientsLock_);
        auto it = std::find(clients_.begin(), clients_.end(), client);
        if (it == clients_.end()) {
            return false;
        }
        client->removed = true;
        clients_.erase(it);
        ++clientsVersion_;
    }
    recvWaker_.Wake();
    return true;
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
        const WaitResult wait = WaitReadable(listenSocket_, acceptWaker_);
        if (stopFlag_) {
            return;
        }
        cc_socket_t client = cc_socket_empty();
        // A failed wait or accept, or a wake without a stop, pauses and tries again; the listening
        // socket is kept.
        if (wait != WaitResult::kReadable || cc_socket_accept(&listenSocket_, &client) != 0) {
            stopEvent_.Wait(kAcceptRetryMs);
        } else {
            auto accepted = std::make_shared<Client>(MakeSocketRef(client));
            {
                platform::MutexLock lock(clientsLock_);
                clients_.push_back(std::move(accepted));
                ++clientsVersion_;
            }
            // The receive thread may be waiting without limit on the old set and would not notice
            // data from the new client until something else ended that wait.
            recvWaker_.Wake();
        }
        if (stopFlag_) {
            return;
        }
    }
}

void TcpServer::RecvThdLoop() {
    TL_LOG("%s TcpServer::RecvThdLoop<%d> : TcpServer RecvThdLoop thread,tid = %u\n", platform::CurrentThreadId());
    // The set waited on is rebuilt only when the list changed. Holding the references
    // keeps every polled descriptor open, so a handle found ready still names the
    // same client.
    std::vector<ClientRef> held;
    std::vector<platform::SocketHandle> handles;
    std::unique_ptr<bool[]> readable;  // one flag per handle; std::vector<bool> has no data()
    size_t readableRoom = 0;
    // All ones differs from the initial version 0, so the first pass copies the list.
    uint64_t heldVersion = ~uint64_t{0};
    while (!stopFlag_) {
        {
            platform::MutexLock lock(clientsLock_);
            if (heldVersion != clientsVersion_) {
                held = clients_;
                heldVersion = clientsVersion_;
            }
        }
        // Filled in the order of held, so that readable[i] below belongs to held[i].
        handles.clear();
        for (const ClientRef& client : held) {
            handles.push_back(client->socket->record().fd);
        }
        // Grows to twice the need to spare allocations: 3 clients give room for 6, and the seventh
        // raises it to 14. With no clients nothing is allocated and the poll watches the waker
        // alone.
        if (readableRoom < held.size()) {
            readableRoom = held.size() * 2;
            readable.reset(new bool[readableRoom]);
        }
        bool woken = false;
        // Without a waker (its creation failed) list changes and Stop are seen by
        // polling instead.
        const int timeoutMs = recvWaker_.Valid() ? -1 : static_cast<int>(kNoWakerPollMs);
        int result =
            platform::SocketPollRead(handles.data(), handles.size(), timeoutMs, readable.get(), &recvWaker_, &woken);
        if (result < 0) {
            TL_LOG("%s [ERR] TcpServer::RecvThdLoop<%d> : TCP select error, err=%d\n", platform::SocketLastError());
            stopEvent_.Wait(kPollErrorPauseMs);
            continue;
        }
        if (woken) {
            recvWaker_.Drain();  // a list change or Stop: both are seen at the top of the loop
        }
        // Clients found ready are served even after a wake; one closed in the meantime is caught
        // by its removed flag. Checking the stop flag for each keeps a long list from delaying
        // Stop.
        for (size_t i = 0; i < held.size() && !stopFlag_; ++i) {
            if (readable[i]) {
                ReceiveFrom(held[i]);
            }
        }
    }
}

void TcpServer::ReceiveFrom(const ClientRef& client) {
    // Taken before removed is read. Otherwise CloseClient could report the client gone between the
    // check and the callback, and a block would follow the report.
    platform::RecursiveMutexLock delivery(deliveryLock_);
    if (client->removed) {
        return;  // closed since the poll
    }
    const cc_socket_t& record = client->socket->record();
    // The poll found data, an end or an error, so this receive does not block.
    int count = cc_socket_recv(&record, recvBuffer_.get(), kRecvBufferSize);
    if (count < 0) {
        client->socket->Shutdown();
        if (RemoveClient(client)) {
            PeerGone(*client->socket);
        }
        return;
    }
    if (count > 0 && callback_) {
        SenderText sender(record);
        callback_(sender.text, recvBuffer_.get(), count);
    }
}

std::vector<TcpServer::ClientRef> TcpServer::ClientsCopy() {
    platform::MutexLock lock(clientsLock_);
    return clients_;
}

// Used by Stop only and makes no peerClosed_ report. The swap moves the references out, so sockets
// are shut down and released without holding the lock.
void TcpServer::CloseAllClients() {
    std::vector<ClientRef> closing;
    {
        platform::MutexLock lock(clientsLock_);
        closing.swap(clients_);
        for (const ClientRef& client : closing) {
            client->removed = true;
        }
        ++clientsVersion_;
    }
    for (const ClientRef& client : closing) {
        client->socket->Shutdown();
    }
}

}  // namespace ternlink
