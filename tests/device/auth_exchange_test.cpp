// The authentication exchange on its own, with a sink in place of the device: what
// happens to an answer whose exchange was given up before it came.
#include "device/requests/auth_exchange.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "device/device_link.h"
#include "support/log_capture.h"
#include "support/wire.h"

namespace ternlink {
namespace {

using namespace std::chrono_literals;

// Keeps every packet it is given; takes them, or refuses them all.
class RecordingSink : public PacketSink {
public:
    explicit RecordingSink(bool accept) : accept_(accept) {}

    bool SendPacket(const PacketBytes& packet) override {
        {
            std::scoped_lock lock(mutex_);
            sent_.push_back(packet);
        }
        cond_.notify_all();
        return accept_;
    }

    // Waits, at most five seconds, until n packets came; the count then.
    size_t WaitSent(size_t n) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, 5s, [&] { return sent_.size() >= n; });
        return sent_.size();
    }

    // The tag (param byte) of the i-th packet.
    uint8_t Tag(size_t i) {
        std::scoped_lock lock(mutex_);
        return sent_.at(i).at(2);
    }

private:
    const bool accept_;
    std::mutex mutex_;  // guards sent_
    std::condition_variable cond_;
    std::vector<PacketBytes> sent_;
};

const std::vector<uint8_t> kAnswer(16, 0xAB);

TEST(AuthExchange, AnswerAfterDropAllIsDroppedAndTheCallerTimesOut) {
    test::LogCapture logs;
    RecordingSink sink(true);
    DeviceTimings timings;
    timings.responseMs = 300;
    AuthExchange auth(sink, timings);
    auto block = test::AuthBlock();
    const auto before = block;
    std::atomic<bool> ok{true};
    std::thread caller([&] { ok = auth.VerifyDeviceByPass(block.data()); });
    ASSERT_EQ(sink.WaitSent(1), 1u);
    auth.DropAll();
    auth.HandleAuthDataResponse(kAnswer, sink.Tag(0));
    caller.join();
    EXPECT_FALSE(ok.load()) << "the stop forgot the exchange, so its answer completes nothing";
    EXPECT_EQ(block, before);
    EXPECT_EQ(logs.Count(" : Auth Data Response Dropped:1\n"), 1u);
    EXPECT_EQ(logs.Count(" : Auth Data Response Timeout\n"), 1u);
}

TEST(AuthExchange, RefusedSendLeavesNothingWaitingAndUsesUpItsTag) {
    test::LogCapture logs;
    RecordingSink sink(false);
    DeviceTimings timings;
    AuthExchange auth(sink, timings);  // the full deadline: a refused send must not wait for it
    auto block = test::AuthBlock();
    EXPECT_FALSE(auth.VerifyDeviceByPass(block.data()));
    EXPECT_FALSE(auth.VerifyDeviceByPass(block.data()));
    ASSERT_EQ(sink.WaitSent(2), 2u);
    EXPECT_EQ(sink.Tag(0), 1);
    EXPECT_EQ(sink.Tag(1), 2);
    auth.HandleAuthDataResponse(kAnswer, 1);
    EXPECT_EQ(logs.Count(" : Auth Data Response Dropped:1\n"), 1u);
    EXPECT_EQ(logs.Count(" : Auth Data Response Timeout\n"), 0u);
}

}  // namespace
}  // namespace ternlink
