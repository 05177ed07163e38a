#include "transport/tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "transport_test_support.h"

namespace ternlink::test {
namespace {

// Connects a client and waits until the server has taken it into its list.
TestSocket Join(TcpServer& server) {
    size_t before = server.GetClientCount();
    TestSocket client = ConnectTo(server.LocalPort());
    EXPECT_TRUE(WaitUntil([&] { return server.GetClientCount() == before + 1; }, kWait, "one more client"));
    return client;
}

std::vector<uint16_t> ClientPorts(TcpServer& server) {
    std::vector<uint16_t> ports;
    for (int i = 0; auto client = server.GetClient(i); ++i) {
        ports.push_back(client->port);
    }
    return ports;
}

// A client that leaves, or that is closed, is reported once by its sender text, so the
// receiver can release what it kept for that sender.
TEST(TcpServer, ReportsClientsThatAreGone) {
    std::mutex mutex;  // guards gone
    std::vector<std::string> gone;
    TcpServer server(0, 100);
    server.SetPeerClosedCallback([&](const char* sender) {
        std::scoped_lock lock(mutex);
        gone.emplace_back(sender);
    });
    ASSERT_TRUE(server.Start());
    TestSocket leaving = Join(server);
    TestSocket closed = Join(server);
    const std::string leavingName = SenderOf(leaving.LocalPort());
    const std::string closedName = SenderOf(closed.LocalPort());
    leaving = TestSocket();
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, kWait, "one client"));
    ASSERT_EQ(server.CloseClient(server.GetClient(0)->fd), 1);
    std::scoped_lock lock(mutex);
    EXPECT_EQ(gone, (std::vector<std::string>{leavingName, closedName}));
}

TEST(TcpServer, SendWithoutClientsFailsQuietly) {
    auto log = CaptureLog();
    TcpServer server(0, 100);
    EXPECT_FALSE(server.SendData(Bytes("x"), 1));
    ASSERT_TRUE(server.Start());
    EXPECT_FALSE(server.SendData(Bytes("x"), 1));
    EXPECT_EQ(log->Count("TcpServer::SendData"), 0u);
}

TEST(TcpServer, PortInUseFailsAndAFreePortStillWorks) {
    TcpServer first(0, 100);
    ASSERT_TRUE(first.Start());
    const uint16_t port = first.LocalPort();

    auto log = CaptureLog();
    TcpServer second(port, 100);
    EXPECT_FALSE(second.Start());
    EXPECT_FALSE(second.IsStarted());
    EXPECT_EQ(log->Count("[ERR] cc_socket_bind<"), 1u);
    EXPECT_EQ(log->Count(" : socket bind to port:" + std::to_string(port) +
                         " failed, err=" + std::to_string(ps::kSocketErrAddrInUse) + "!\n"),
              1u);

    TcpServer third(0, 100);
    EXPECT_TRUE(third.Start());
    EXPECT_TRUE(third.IsStarted());
}

TEST(TcpServer, ServesSeveralClientsEachUnderItsOwnName) {
    auto log = CaptureLog();
    Received received;
    TcpServer server(0, 100);
    server.SetRecvCallback(received.Callback());
    ASSERT_TRUE(server.Start());
    ASSERT_GE(log->WaitCount(" : TcpServer AcceptThdLoop thread,tid = ", 1), 1u);
    ASSERT_GE(log->WaitCount(" : TcpServer RecvThdLoop thread,tid = ", 1), 1u);

    std::vector<TestSocket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Join(server));
    }
    ASSERT_EQ(server.GetClientCount(), 3u);
    for (int i = 0; i < 3; ++i) {
        std::optional<cc_socket_t> record = server.GetClient(i);
        ASSERT_TRUE(record);
        EXPECT_STREQ(record->ip, "127.0.0.1");
        EXPECT_EQ(record->port, clients[static_cast<size_t>(i)].LocalPort());
        EXPECT_NE(record->fd, -1);
    }
    EXPECT_FALSE(server.GetClient(3));
    EXPECT_FALSE(server.GetClient(-1));

    // Each stream arrives under its own sender text, never mixed.
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].Send("from" + std::to_string(i));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string sender = SenderOf(clients[i].LocalPort());
        ASSERT_TRUE(received.WaitFrom(sender, 5));
        EXPECT_EQ(received.From(sender), "from" + std::to_string(i));
    }

    EXPECT_TRUE(server.SendData(Bytes("all"), 3));
    for (const TestSocket& client : clients) {
        EXPECT_EQ(client.Receive(3), "all");
    }

    // A client that leaves disappears from the list; the others keep their order.
    const uint16_t port0 = clients[0].LocalPort();
    const uint16_t port2 = clients[2].LocalPort();
    clients[1].Close();
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 2; }, kWait, "two clients"));
    EXPECT_EQ(ClientPorts(server), (std::vector<uint16_t>{port0, port2}));

    EXPECT_EQ(server.CloseClient(-1), 0);
    EXPECT_EQ(server.CloseClient(server.GetClient(0)->fd), 1);
    EXPECT_TRUE(clients[0].WaitClosed());
    EXPECT_EQ(ClientPorts(server), (std::vector<uint16_t>{port2}));

    EXPECT_TRUE(server.Stop());
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(server.GetClientCount(), 0u);
    EXPECT_TRUE(clients[2].WaitClosed());
    EXPECT_TRUE(server.Stop());
}

TEST(TcpServer, ARestartedServerTakesItsPortBack) {
    TcpServer server(0, 100);
    ASSERT_TRUE(server.Start());
    const uint16_t port = server.LocalPort();
    TestSocket client = Join(server);
    ASSERT_TRUE(server.Stop());
    EXPECT_TRUE(client.WaitClosed());

    // The server closed first, so its side of the connection lingers on the port.
    TcpServer again(port, 100);
    ASSERT_TRUE(again.Start());
    TestSocket next = Join(again);
    EXPECT_TRUE(again.SendData(Bytes("hi"), 2));
    EXPECT_EQ(next.Receive(2), "hi");
}

TEST(TcpServer, ASendFromInsideTheCallbackReachesTheClients) {
    TcpServer server(0, 100);
    server.SetRecvCallback([&server](const char*, const uint8_t* data, int32_t length) {
        server.SendData(data, static_cast<uint32_t>(length));  // echo
    });
    ASSERT_TRUE(server.Start());
    TestSocket client = Join(server);
    client.Send("echo");
    EXPECT_EQ(client.Receive(4), "echo");
}

// A client that stops reading blocks a send to it, but not the client list: it can
// still be closed, which ends the blocked send.
TEST(TcpServer, CloseClientEndsASendBlockedByThatClient) {
    TcpServer server(0, 100);
    ASSERT_TRUE(server.Start());
    TestSocket stalled = Join(server);
    BlockingSender sender([&](const uint8_t* data, uint32_t length) { return server.SendData(data, length); });
    ASSERT_TRUE(sender.WaitStalled());
    EXPECT_EQ(server.GetClientCount(), 1u);
    EXPECT_EQ(server.CloseClient(server.GetClient(0)->fd), 1);
    const ::testing::AssertionResult woken = sender.WaitDone();
    EXPECT_TRUE(woken);
    if (!woken) {
        stalled.Close();  // lets the sender go so the test can end
    }
}

// Clients come and go while other threads list, close and send to them: the list and
// the descriptors behind it stay consistent.
TEST(TcpServer, ClientOperationsRaceWithClientsComingAndGoing) {
    TcpServer server(0, 100);
    ASSERT_TRUE(server.Start());
    std::atomic<bool> done{false};

    std::thread churn([&] {
        for (int i = 0; i < 60; ++i) {
            TestSocket client = ConnectTo(server.LocalPort());
            if (i % 2 == 0) {
                client.Receive(1, 2);
            }
        }
        done = true;
    });
    std::thread closer([&] {
        for (int i = 0; i < 100000 && !done; ++i) {
            if (auto client = server.GetClient(static_cast<int>(server.GetClientCount()) - 1)) {
                server.CloseClient(client->fd);
            }
        }
    });
    std::thread sender([&] {
        for (int i = 0; i < 100000 && !done; ++i) {
            server.SendData(Bytes("x"), 1);
        }
    });
    churn.join();
    closer.join();
    sender.join();
    EXPECT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; }, kWait, "no client"));
    EXPECT_TRUE(server.Stop());
}

// Every accepted client is read, however many are connected: each of 200 clients
// sends sequence-numbered records in several rounds, interleaved with the others,
// and every sender's stream arrives whole and in order.
TEST(TcpServer, ReadsEveryOneOfManyClients) {
    constexpr int kClients = 200;
    constexpr int kRounds = 5;
    Received received;
    TcpServer server(0, 256);
    server.SetRecvCallback(received.Callback());
    ASSERT_TRUE(server.Start());
    std::vector<TestSocket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(ConnectTo(server.LocalPort()));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == kClients; }, kWait, "every client"));
    std::vector<std::string> expected(kClients);
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kClients; ++i) {
            const std::string record = "<" + std::to_string(i) + "." + std::to_string(round) + ">";
            clients[i].Send(record);
            expected[i] += record;
        }
    }
    for (int i = 0; i < kClients; ++i) {
        const std::string sender = SenderOf(clients[i].LocalPort());
        ASSERT_TRUE(received.WaitFrom(sender, expected[i].size())) << "client " << i;
        EXPECT_EQ(received.From(sender), expected[i]) << "client " << i;
    }
    EXPECT_TRUE(server.Stop());
}

// A client closed from another thread is reported after its last delivered block,
// never while that block is still being handed on.
TEST(TcpServer, CloseClientReportsAfterTheBlockInDelivery) {
    std::mutex mutex;  // guards events
    std::vector<std::string> events;
    std::atomic<bool> inCallback{false};
    platform::Event release(true, false);
    TcpServer server(0, 100);
    server.SetRecvCallback([&](const char*, const uint8_t*, int32_t) {
        inCallback = true;
        release.Wait(kWaitMs);
        std::scoped_lock lock(mutex);
        events.emplace_back("block");
    });
    server.SetPeerClosedCallback([&](const char*) {
        std::scoped_lock lock(mutex);
        events.emplace_back("gone");
    });
    ASSERT_TRUE(server.Start());
    TestSocket client = Join(server);
    client.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }, kWait, "the receive callback"));
    std::thread closer([&] { EXPECT_EQ(server.CloseClient(server.GetClient(0)->fd), 1); });
    platform::SleepMs(50);  // let the close reach its report, if it did not wait
    release.Set();
    closer.join();
    std::scoped_lock lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"block", "gone"}));
}

}  // namespace
}  // namespace ternlink::test
