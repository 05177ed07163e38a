#include <gtest/gtest.h>

#include <thread>

#include "platform/socket.h"
#include "transport_test_support.h"

namespace ternlink::test {
namespace {

// Polls the socket and the waker once; what ended the wait.
struct PollOutcome {
    int result;
    bool readable;
    bool woken;
};
PollOutcome PollOnce(const TestSocket& socket, ps::SocketWaker& waker, int timeoutMs) {
    PollOutcome out{};
    const ps::SocketHandle fd = socket.fd();
    out.result = ps::SocketPollRead(&fd, 1, timeoutMs, &out.readable, &waker, &out.woken);
    return out;
}

// A Wake that lands before the wait begins is not lost, several count as one, and
// Drain clears the signal until the next Wake.
TEST(SocketWaker, IsLevelTriggeredUntilDrained) {
    ps::SocketWaker waker;
    ASSERT_TRUE(waker.Valid());
    TestSocket quiet = BoundSocket(false);
    waker.Wake();
    waker.Wake();
    PollOutcome first = PollOnce(quiet, waker, kWaitMs);
    EXPECT_EQ(first.result, 1);
    EXPECT_TRUE(first.woken);
    EXPECT_FALSE(first.readable);
    EXPECT_TRUE(PollOnce(quiet, waker, 0).woken) << "still signalled before Drain";
    waker.Drain();
    PollOutcome drained = PollOnce(quiet, waker, 0);
    EXPECT_EQ(drained.result, 0);
    EXPECT_FALSE(drained.woken);
    waker.Drain();  // nothing to drain: returns at once
}

// A thread waiting without limit is woken from another thread; data on a socket is
// reported apart from the waker.
TEST(SocketWaker, WakesAWaitWithoutLimitAndTellsSocketsApart) {
    ps::SocketWaker waker;
    TestSocket receiver = BoundSocket(false);
    std::thread waking([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waker.Wake();
    });
    PollOutcome woken = PollOnce(receiver, waker, -1);
    waking.join();
    EXPECT_TRUE(woken.woken);
    waker.Drain();

    TestSocket sender = BoundSocket(false);
    SendDatagram(sender, receiver.LocalPort(), "x");
    PollOutcome data = PollOnce(receiver, waker, kWaitMs);
    EXPECT_EQ(data.result, 1);
    EXPECT_TRUE(data.readable);
    EXPECT_FALSE(data.woken);
}

}  // namespace
}  // namespace ternlink::test
