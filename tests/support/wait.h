// Waiting in tests for something another thread or process does: the condition is
// polled until it holds or an upper bound has passed. The bound only keeps a broken
// run from hanging; a passing test goes on as soon as the condition holds, so bounds
// are generous (sanitizer runs on small machines are slow).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace ternlink::test {

inline constexpr std::chrono::milliseconds kWaitLimit{10000};

// Success once pred() holds; a failure that names what was awaited when timeout
// passes first. Use as ASSERT_TRUE(WaitUntil([&] { ... }, kWaitLimit, "two clients")).
template <typename Predicate>
::testing::AssertionResult WaitUntil(Predicate&& pred, std::chrono::milliseconds timeout, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << what;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace ternlink::test
