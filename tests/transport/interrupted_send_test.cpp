// A signal that lands while a send blocks (a handler installed without SA_RESTART, as
// an application's timer may be) ends the system call after part of the packet went
// out. The transports must still hand over every packet whole. POSIX only: Windows has
// no signals that interrupt a send (the build leaves this file out there).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "transport/tcp_client.h"
#include "transport/tcp_server.h"
#include "transport_test_support.h"

namespace ternlink::test {
namespace {

std::atomic<int> g_signals{0};
extern "C" void CountSignal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 counted by a handler without SA_RESTART, for the scope's lifetime.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

// One packet far larger than the socket buffers, so the send blocks many times.
std::string Packet() {
    std::string packet(8 << 20, '\0');
    for (size_t i = 0; i < packet.size(); ++i) {
        packet[i] = static_cast<char>(i * 7 + i / 4096);
    }
    return packet;
}

// A transport with one peer connected to it, read by the test.
struct Link {
    std::unique_ptr<IService> service;
    TestSocket peer;
    TestSocket listener;  // kept for the client's connection
};

Link ClientLink() {
    Link link;
    link.listener = Listener();
    int small = 4096;  // inherited by the accepted socket: the sender blocks sooner
    ps::SocketSetOption(link.listener.fd(), ps::kSocketLevelSocket, ps::kSocketOptRecvBuffer, &small, sizeof small);
    link.service = std::make_unique<TcpClient>("127.0.0.1", link.listener.LocalPort());
    EXPECT_TRUE(link.service->Start());
    link.peer = Accept(link.listener);
    return link;
}

Link ServerLink() {
    Link link;
    auto server = std::make_unique<TcpServer>(0, 100);
    EXPECT_TRUE(server->Start());
    link.peer = TestSocket(ps::SocketCreate(true));
    int small = 4096;
    ps::SocketSetOption(link.peer.fd(), ps::kSocketLevelSocket, ps::kSocketOptRecvBuffer, &small, sizeof small);
    EXPECT_EQ(ps::SocketConnect(link.peer.fd(), Loopback(), server->LocalPort()), 0);
    EXPECT_TRUE(WaitUntil([&] { return server->GetClientCount() == 1; }, kWait, "the peer as a client"));
    link.service = std::move(server);
    return link;
}

TEST(InterruptedSend, EveryTransportSendsAPacketWholeThroughSignals) {
    InterruptingSignal signal;
    const std::string packet = Packet();
    const struct {
        const char* name;
        std::function<Link()> make;
    } cases[] = {{"TcpClient", ClientLink}, {"TcpServer", ServerLink}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link = c.make();
        ASSERT_TRUE(link.peer.valid());

        std::atomic<bool> sending{true};
        std::atomic<pthread_t> sender{};
        std::atomic<bool> senderKnown{false};
        bool whole = false;
        std::thread sendThread([&] {
            sender = pthread_self();
            senderKnown = true;
            whole = link.service->SendData(reinterpret_cast<const uint8_t*>(packet.data()),
                                           static_cast<uint32_t>(packet.size()));
            sending = false;
        });
        ASSERT_TRUE(WaitUntil([&] { return senderKnown.load(); }, kWait, "the sending thread"));

        // The peer reads a little at a time and interrupts the sender after each read,
        // while it is blocked with the socket buffers full. Bounded by the packet's size.
        const int signalsBefore = g_signals.load();
        std::string got;
        while (got.size() < packet.size()) {
            const std::string piece = link.peer.Receive(std::min<size_t>(16384, packet.size() - got.size()));
            if (piece.empty()) {
                break;
            }
            got += piece;
            if (sending) {
                pthread_kill(sender.load(), SIGUSR1);
            }
        }
        sendThread.join();
        EXPECT_TRUE(whole);
        EXPECT_GT(g_signals.load(), signalsBefore) << "the sender was interrupted";
        ASSERT_EQ(got.size(), packet.size());
        EXPECT_TRUE(got == packet) << "the peer got the packet's bytes in order";
        link.service->Stop();
    }
}

}  // namespace
}  // namespace ternlink::test
