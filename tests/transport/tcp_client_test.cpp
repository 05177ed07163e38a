/*
 * Runs TcpClient against loopback listeners that the test opens, drops and reopens, from a failed
 * start through data exchange and reconnects to Stop. The test thread plays the peer, while the
 * client's own receive thread delivers blocks to the callback and reconnects after a loss. Those
 * steps happen at their own pace, so the tests wait for received bytes, log lines or a closed peer
 * before they check the state. Objects that the callback or a sending thread uses are declared so
 * that they outlive it.
 */
#include "transport/tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "transport_test_support.h"

namespace ternlink::test {
namespace {

TEST(TcpClient, FailedStartLeavesTheClientStopped) {
    // Bound but not listening: connections are refused.
    TestSocket closedPort = BoundSocket(true);
    struct Case {
        std::string address;
        std::string reason;
    };
    // The first address is valid and fails only at the refusing port. The other two fail as text,
    // the last although it begins with a valid address: cut to 31 characters it would still end in
    // a part far above 255. Their error number is left open.
    const Case cases[] = {
        {"127.0.0.1", " : socket select errfd, err=" + std::to_string(ps::kSocketErrConnRefused)},
        {"127.0.0", " : TCP non-blocking connect failed, err="},
        {"127.0.0.1" + std::string(40, '0'), " : TCP non-blocking connect failed, err="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto log = CaptureLog();
        TcpClient client(c.address, closedPort.LocalPort());
        EXPECT_FALSE(client.Start());
        EXPECT_FALSE(client.IsStarted());
        EXPECT_EQ(log->Count(c.reason), 1u);
        EXPECT_EQ(log->Count("TcpClient::ConnectServer<"), 1u);
        EXPECT_EQ(log->Count(" : TCP connect failed!\n"), 1u);
        // A failed start must leave no half-open connection behind: the send is refused at once,
        // and Stop still succeeds with nothing to stop.
        EXPECT_FALSE(client.SendData(Bytes("x"), 1));
        EXPECT_EQ(log->Count(" : TCP send failed, not connect!\n"), 1u);
        EXPECT_TRUE(client.Stop());
    }
}

TEST(TcpClient, ExchangesBlocksWithThePeerAndStops) {
    auto log = CaptureLog();
    TestSocket listener = Listener();
    // Declared before the client so that it is destroyed after it; the receive thread calls into
    // this object.
    Received received;
    TcpClient client("127.0.0.1", listener.LocalPort());
    client.SetRecvCallback(received.Callback());
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(client.IsStarted());
    TestSocket peer = Accept(listener);
    ASSERT_TRUE(peer.valid());

    // Blocks are labelled with the address the client connected to, hence the listener's port and
    // not the client's own.
    const std::string sender = SenderOf(listener.LocalPort());
    peer.Send("hello");
    // TCP keeps no message borders, so "hello" may arrive in several blocks. The wait is for 5
    // bytes in total, and the sender is then checked on each block.
    ASSERT_TRUE(received.WaitFrom(sender, 5));
    EXPECT_EQ(received.From(sender), "hello");
    for (const Received::Block& block : received.Blocks()) {
        EXPECT_EQ(block.sender, sender);
    }

    ASSERT_TRUE(client.SendData(Bytes("ping"), 4));
    EXPECT_EQ(peer.Receive(4), "ping");
    EXPECT_EQ(log->Count(" : TcpClient TcpRecvLoop thread,tid = "), 1u);

    // Stop wakes the receive thread blocked on the idle connection and closes it.
    EXPECT_TRUE(client.Stop());
    EXPECT_FALSE(client.IsStarted());
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(client.Stop());
    EXPECT_FALSE(client.SendData(Bytes("x"), 1));
}

TEST(TcpClient, DropsBlocksWithoutACallback) {
    TestSocket listener = Listener();
    TcpClient client("127.0.0.1", listener.LocalPort());
    ASSERT_TRUE(client.Start());
    TestSocket peer = Accept(listener);
    // With no callback set these bytes have no receiver, but they must neither end the receive
    // thread nor disturb the connection.
    peer.Send("ignored");
    // The connection stays usable after the block was dropped.
    ASSERT_TRUE(client.SendData(Bytes("ok"), 2));
    EXPECT_EQ(peer.Receive(2), "ok");
}

TEST(TcpClient, ReconnectsWhenThePeerListensAgain) {
    auto log = CaptureLog();
    TestSocket listener = Listener();
    // Kept apart because the listener is closed below and a new one has to take the same port.
    const uint16_t port = listener.LocalPort();
    const std::string sender = SenderOf(port);
    Received received;
    TcpClient client("127.0.0.1", port);
    client.SetRecvCallback(received.Callback());
    ASSERT_TRUE(client.Start());
    TestSocket first = Accept(listener);
    first.Send("one");
    // Waiting here makes sure "one" was delivered before the connection is dropped, so it cannot
    // be lost in the close.
    ASSERT_TRUE(received.WaitFrom(sender, 3));

    // The device goes away entirely: its listener, then its connection (the other way
    // round, the client could reconnect to the listener before it closed).
    listener.Close();
    first.Close();
    ASSERT_GE(log->WaitCount(" : TCP disconneced, try reconnect\n", 1), 1u);
    EXPECT_EQ(log->Count("[ERR] TcpClient::TcpRecvLoop<"), 1u);
    ASSERT_GE(log->WaitCount(" : Failed to reconnect!\n", 1), 1u);
    // Started means that the client was asked to run, not that it is connected: it stays true
    // while the reconnects fail, and sends are refused meanwhile.
    EXPECT_TRUE(client.IsStarted());
    EXPECT_FALSE(client.SendData(Bytes("x"), 1));

    // It comes back on the same port.
    listener = Listener(16, port);
    // No second Start is needed: the receive thread's own retry makes this connection.
    TestSocket second = Accept(listener);
    ASSERT_TRUE(second.valid());
    second.Send("two");
    // The count runs over both connections: 3 bytes of "one" and 3 of "two" make 6.
    ASSERT_TRUE(received.WaitFrom(sender, 6));
    EXPECT_EQ(received.From(sender), "onetwo");
    // The peer can hold the new connection slightly before the client uses it for sending, so the
    // send is repeated until it is accepted.
    ASSERT_TRUE(WaitUntil([&] { return client.SendData(Bytes("back"), 4); }, kWait, "a send on the new connection"));
    EXPECT_EQ(second.Receive(4), "back");
    EXPECT_TRUE(client.IsStarted());
}

TEST(TcpClient, StopEndsAReconnectLoop) {
    auto log = CaptureLog();
    TestSocket listener = Listener();
    TcpClient client("127.0.0.1", listener.LocalPort());
    ASSERT_TRUE(client.Start());
    // The client may get back into the listener's queue before the listener closes. Closing the
    // listener drops that connection too, so the attempts fail in the end either way.
    Accept(listener).Close();
    listener.Close();
    ASSERT_GE(log->WaitCount(" : Failed to reconnect!\n", 1), 1u);
    EXPECT_TRUE(client.Stop());
    EXPECT_FALSE(client.IsStarted());
    // The receive thread is gone: no attempt follows the stop.
    size_t attempts = log->Count(" : Failed to reconnect!\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log->Count(" : Failed to reconnect!\n"), attempts);
}

TEST(TcpClient, StopWakesASenderBlockedByAPeerThatNeverReads) {
    TestSocket listener = Listener();
    TcpClient client("127.0.0.1", listener.LocalPort());
    ASSERT_TRUE(client.Start());
    // Kept open but never read, so the buffers on both sides fill up. A closed peer would end the
    // send with an error instead of blocking it.
    TestSocket peer = Accept(listener);
    BlockingSender sender([&](const uint8_t* data, uint32_t length) { return client.SendData(data, length); });
    // Stop has to meet a send that is already blocked. Called earlier, it would only show that
    // later sends are refused.
    ASSERT_TRUE(sender.WaitStalled());
    EXPECT_TRUE(client.Stop());
    const ::testing::AssertionResult woken = sender.WaitDone();
    EXPECT_TRUE(woken);
    if (!woken) {
        peer.Close();  // lets the sender go so the test can end
    }
}

TEST(TcpClient, StartOnARunningClientConnectsAnew) {
    TestSocket listener = Listener();
    Received received;
    TcpClient client("127.0.0.1", listener.LocalPort());
    client.SetRecvCallback(received.Callback());
    ASSERT_TRUE(client.Start());
    TestSocket first = Accept(listener);
    // The second Start replaces the running connection: the first peer sees its end closed, and
    // the callback set before the first Start serves the new one.
    ASSERT_TRUE(client.Start());
    TestSocket second = Accept(listener);
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(first.WaitClosed());
    second.Send("new");
    EXPECT_TRUE(received.WaitFrom(SenderOf(listener.LocalPort()), 3));
}

// Senders on several threads while the peer drops the connection and the client
// reconnects, then Stop: no send may touch a closed or reused descriptor.
TEST(TcpClient, SendsRaceWithReconnectAndStop) {
    TestSocket listener = Listener();
    TcpClient client("127.0.0.1", listener.LocalPort());
    ASSERT_TRUE(client.Start());

    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            const std::string block(256, 'x');
            // The results are ignored because sends between two connections are expected to fail.
            // The limit of 20000 ends the loop even if a failed check leaves the test before done
            // is set.
            for (int i = 0; i < 20000 && !done; ++i) {
                client.SendData(Bytes(block), static_cast<uint32_t>(block.size()));
            }
        });
    }
    // The peer goes out of scope at the end of each round, which closes the connection. The next
    // Accept then succeeds only if the client has reconnected while the senders kept going.
    for (int round = 0; round < 3; ++round) {
        TestSocket peer = Accept(listener);
        ASSERT_TRUE(peer.valid());
        peer.Receive(4096, 50);  // take some, then drop the connection
    }
    TestSocket last = Accept(listener);
    // Stop comes before done is set, so that it runs against senders that may still be in the
    // middle of a send.
    EXPECT_TRUE(client.Stop());
    done = true;
    for (std::thread& s : senders) {
        s.join();
    }
    EXPECT_FALSE(client.IsStarted());
}

TEST(TcpClient, ConnectGivesUpAfterThreeSeconds) {
    auto log = CaptureLog();
    // A listener that never accepts, with its queue full: a further connection attempt
    // gets no answer at all.
    TestSocket listener = Listener(0);
    // Keeps the connections open; a closed filler could give its place in the queue back.
    std::vector<TestSocket> fillers;
    for (int i = 0; i < 8; ++i) {
        TestSocket filler(ps::SocketCreate(true));
        ps::SocketSetNonBlocking(filler.fd(), true);
        ps::SocketConnect(filler.fd(), Loopback(), listener.LocalPort());
        bool writable = false;
        bool failed = false;
        // A positive result means that the attempt was answered within 200 ms. The first one left
        // without an answer shows that the queue is full, and it is kept as well. How many fit
        // differs between systems, hence the loop.
        bool answered = ps::SocketWaitConnect(filler.fd(), 200, &writable, &failed) > 0;
        fillers.push_back(std::move(filler));
        if (!answered) {
            break;
        }
    }
    ASSERT_LT(fillers.size(), 8u) << "the listener's queue never filled";

    TcpClient client("127.0.0.1", listener.LocalPort());
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Start());
    auto elapsed = std::chrono::steady_clock::now() - begin;
    // The bounds are wide around the 3 seconds: the lower one shows that the client really waited,
    // the upper one leaves room for a slow machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LT(elapsed, std::chrono::milliseconds(10000));
    EXPECT_EQ(log->Count("[ERR] cc_socket_connect<"), 1u);
    EXPECT_EQ(log->Count(" : socket connect timeout\n"), 1u);
    EXPECT_EQ(log->Count(" : TCP connect failed!\n"), 1u);
}

}  // namespace
}  // namespace ternlink::test
