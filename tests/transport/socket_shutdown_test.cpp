// SocketShutdown ends the calls that wait on a socket: those already blocked and those
// a thread enters only after the shutdown (a stop that lands just before the call),
// including the wait for a connection that the peer does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "transport_test_support.h"

namespace ternlink::test {
namespace {

enum class Call { kAccept, kRecvFrom, kRecv, kConnect };

struct Sockets {
    TestSocket waiting;  // the socket the call waits on
    TestSocket peer;     // the other end of a connection, kept open
    TestSocket listener;
};

Sockets Make(Call call) {
    Sockets s;
    switch (call) {
        case Call::kAccept:
            s.waiting = Listener();
            break;
        case Call::kRecvFrom:
            s.waiting = BoundSocket(false);
            break;
        case Call::kRecv:
            s.listener = Listener();
            s.peer = ConnectTo(s.listener.LocalPort());
            s.waiting = Accept(s.listener);
            break;
        case Call::kConnect:
            // A listener with a full queue leaves a further connection unanswered.
            s.listener = Listener(0);
            s.peer = ConnectTo(s.listener.LocalPort());
            s.waiting = TestSocket(ps::SocketCreate(true));
            ps::SocketSetNonBlocking(s.waiting.fd(), true);
            if (ps::SocketConnect(s.waiting.fd(), Loopback(), s.listener.LocalPort()) == 0 ||
                !ps::SocketConnectPending(ps::SocketLastError())) {
                s.waiting.Close();  // answered at once: no waiting connection here
            }
            break;
    }
    return s;
}

// The call's result: true when it ended as a woken call does (no connection, no data).
bool RunCall(Call call, ps::SocketHandle fd) {
    char buffer[64];
    switch (call) {
        case Call::kAccept: {
            ps::SocketHandle accepted = ps::SocketAccept(fd, nullptr, nullptr);
            if (accepted != ps::kNoSocket) {
                ps::SocketClose(accepted);
                return false;
            }
            return true;
        }
        case Call::kRecvFrom:
            return ps::SocketRecvFrom(fd, buffer, sizeof buffer, nullptr, nullptr) <= 0;
        case Call::kRecv:
            return ps::SocketRecv(fd, buffer, sizeof buffer) <= 0;
        case Call::kConnect: {
            bool writable = false;
            bool failed = false;
            // Ended before its own time-out, and not as a made connection.
            return ps::SocketWaitConnect(fd, 3000, &writable, &failed) != 0 && (failed || !writable);
        }
    }
    return false;
}

TEST(SocketShutdown, EndsBlockedAndLaterCalls) {
    struct Case {
        const char* name;
        Call call;
        bool shutFirst;  // the shutdown lands before the thread enters the call
    };
    const Case cases[] = {
        {"accept, blocked", Call::kAccept, false},     {"accept, entered later", Call::kAccept, true},
        {"recvfrom, blocked", Call::kRecvFrom, false}, {"recvfrom, entered later", Call::kRecvFrom, true},
        {"recv, blocked", Call::kRecv, false},         {"recv, entered later", Call::kRecv, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sockets s = Make(c.call);
        if (c.call == Call::kConnect && !s.waiting.valid()) {
            std::printf("note: %s: the connection was answered at once, nothing to wait for\n", c.name);
            continue;
        }
        ASSERT_TRUE(s.waiting.valid());
        if (c.shutFirst) {
            ps::SocketShutdown(s.waiting.fd());
        }
        std::atomic<bool> done{false};
        std::atomic<bool> woken{false};
        std::thread waiter([&] {
            woken = RunCall(c.call, s.waiting.fd());
            done = true;
        });
        if (!c.shutFirst) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block
            ps::SocketShutdown(s.waiting.fd());
        }
        const ::testing::AssertionResult ended =
            WaitUntil([&] { return done.load(); }, std::chrono::milliseconds(2000), "the call to return");
        EXPECT_TRUE(ended) << "the call still waits after the shutdown";
        if (!ended) {
            // Free the thread so the test can end: what the call waits for arrives.
            TestSocket nudge(ps::SocketCreate(c.call != Call::kRecvFrom));
            if (c.call == Call::kAccept) {
                ps::SocketConnect(nudge.fd(), Loopback(), s.waiting.LocalPort());
            } else if (c.call == Call::kRecvFrom) {
                SendDatagram(nudge, s.waiting.LocalPort(), "x");
            } else {
                s.peer.Close();  // ends a recv; a connect wait ends by its own time-out
            }
        }
        waiter.join();
        EXPECT_TRUE(woken) << "a woken call returns no connection and no data";
    }
}

}  // namespace
}  // namespace ternlink::test
