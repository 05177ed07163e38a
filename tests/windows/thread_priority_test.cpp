// Thread priority goes through the thread's Windows handle: std::thread's native
// handle under winpthreads is the thread library's own id, which SetThreadPriority
// would refuse.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"

namespace {

TEST(ThreadPriority, TimeCriticalReachesTheThread) {
    ternlink::platform::Event go(true, false);
    std::atomic<int> seen{THREAD_PRIORITY_ERROR_RETURN};
    std::thread worker([&] {
        go.Wait(ternlink::platform::kWaitForever);
        seen = GetThreadPriority(GetCurrentThread());
    });
    EXPECT_TRUE(ternlink::platform::SetTimeCriticalPriority(worker));
    go.Set();
    worker.join();
    EXPECT_EQ(seen.load(), THREAD_PRIORITY_TIME_CRITICAL);

    std::thread none;
    EXPECT_FALSE(ternlink::platform::SetTimeCriticalPriority(none));
}

}  // namespace
