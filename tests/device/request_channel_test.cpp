// The request channel and the authentication exchange, with the test playing the
// device: seq and tid allocation, matching of answers, time-outs, late and unknown
// answers, stops while requests wait, and many callers at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "device/service_fixture.h"

namespace ternlink {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeDevice;
using test::Packet;
using test::ResponseTo;
using test::SentPacket;
using test::WithIdentity;

// The tests play the far end of the transport: a script sees each packet the Device sends and
// returns the blocks to deliver, or a test injects blocks itself at a chosen moment. Requests are
// matched to answers by seq and tid, authentication exchanges by a one-byte tag. A match completes
// the waiting call; anything else is logged and dropped, and the caller runs into its time limit,
// which Quick shortens. After StartQuiet the first request carries seq 1 and tid 1, which the
// expected log lines rely on.
constexpr uint32_t kGetRemain = YCAN_REF_CHANNEL_REMAIN;
constexpr uint32_t kSetChannelCommand = YCAN_REF_CHANNEL_COMMAND;
constexpr uint32_t kAuth = YCAN_REF_VERIFY_DEVICE;

// Answers every channel-remain request with Remain = 1000 + the channel asked for.
std::vector<Bytes> AnswerRemain(const SentPacket& packet) {
    // Returning no block leaves the packet unanswered. Command 4 is the channel-remain request.
    if (!packet.IsRequest() || packet.Command() != 4) {
        return {};
    }
    const std::string text = packet.BodyText();
    // The search text is 6 characters long, so the number starts at at + 6 and atoi stops at the
    // line break: channel 1 gives Remain 1001. Without the key, channel is -1 and Remain 999,
    // which no test expects.
    const size_t at = text.find("\"Chn\":");
    const int channel = at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
    return {ResponseTo(packet, 1, "{\"Size\":10,\"Remain\":" + std::to_string(1000 + channel) + "}")};
}

class RequestChannel : public test::ServiceTest {};

TEST_F(RequestChannel, SeqAndTidRunFromOneAndSeqWrapsOnTheEighthRequest) {
    FakeDevice peer(fakes, WithIdentity(AnswerRemain));
    Device device(48, 0, 0, fakes.Environment());
    ASSERT_TRUE(device.StartCAN(0));  // request 1: the identity
    // These are requests 2 to 9, enough to take seq through its wrap.
    for (int i = 0; i < 8; ++i) {
        uint32_t remain = 0;
        ASSERT_TRUE(device.GetReference(1, kGetRemain, &remain));
        EXPECT_EQ(remain, 1001u);
    }
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 9u);
    // Seq sits above bit 0 of param, so seq 1 reads 0x02. The eighth request has 8 & 7 = 0 and the
    // ninth has seq 1 again, while tid runs on to 8 and 9 and keeps the two apart.
    EXPECT_EQ(requests[0].param, 0x02);
    EXPECT_EQ(requests[0].Tid(), 1);
    EXPECT_EQ(requests[0].Command(), 1);
    EXPECT_TRUE(requests[0].Body().empty());
    EXPECT_EQ(requests[7].param, 0x00) << "seq 0 on the eighth";
    EXPECT_EQ(requests[7].Tid(), 8);
    EXPECT_EQ(requests[8].param, 0x02);
    EXPECT_EQ(requests[8].Tid(), 9);
    EXPECT_EQ(requests[8].Body(), test::TextBytes("{\r\n\"Chn\":1\r\n}"));
}

TEST_F(RequestChannel, AnswerWithTheRightTidButAnotherSeqIsDropped) {
    FakeDevice peer(fakes, [](const SentPacket& packet) -> std::vector<Bytes> {
        SentPacket wrong = packet;
        // Only seq is changed: request seq 1 becomes (1 + 1) & 7 = 2, shifted to 0x04, while the
        // tid in the payload stays 1. The mask makes seq 7 turn into 0.
        wrong.param = static_cast<uint8_t>(((packet.Seq() + 1) & 7) << 1);
        return {ResponseTo(wrong, 1, "{\"Remain\":5}")};
    });
    Device device(48, 0, 0, fakes.Environment(Quick(200)));
    StartQuiet(device);
    uint32_t remain = 77;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device.GetReference(0, kGetRemain, &remain));
    // A dropped answer must not end the wait early, so the call has to last about the whole 200
    // ms; the bound leaves 10 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms) << "ended by its deadline";
    EXPECT_EQ(remain, 77u) << "untouched";
    EXPECT_EQ(logs.Count("[ERR] Device::HandleResponseData<"), 1u);
    EXPECT_EQ(logs.Count(" : Dev Request Response Dropped, seq:2 tid:1 \n"), 1u);
    EXPECT_EQ(logs.Count("[ERR] Device::RequestDevData<"), 1u);
    EXPECT_EQ(logs.Count(" : Response Data Response Timeout\n"), 1u);
}

TEST_F(RequestChannel, LateAndUnknownAnswersAreDroppedAndLogged) {
    // An empty script answers nothing, so the request below runs out after 50 ms.
    FakeDevice peer(fakes, {});
    Device device(48, 0, 0, fakes.Environment(Quick(50)));
    StartQuiet(device);
    uint32_t remain = 0;
    EXPECT_FALSE(device.GetReference(0, kGetRemain, &remain));
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Seq and tid are both right here, but the request has already timed out and is no longer
    // pending.
    ASSERT_TRUE(peer.Deliver(ResponseTo(requests[0], 1, "{\"Remain\":5}")));
    EXPECT_EQ(logs.WaitCount(" : Dev Request Response Dropped, seq:1 tid:1 \n", 1), 1u);

    SentPacket never = requests[0];
    // The first payload byte carries the tid, so this answer names tid 200, which was never handed
    // out, with seq still 1.
    never.payload[0] = 200;
    ASSERT_TRUE(peer.Deliver(ResponseTo(never, 1, "{}")));
    EXPECT_EQ(logs.WaitCount(" : Dev Request Response Dropped, seq:1 tid:200 \n", 1), 1u);
}

TEST_F(RequestChannel, ResultZeroIsAnAnswerThatTheServicesRefuse) {
    // Declared before the peer, whose script holds a reference to it, so it is destroyed after the
    // peer.
    std::atomic<uint8_t> result{0};
    FakeDevice peer(fakes, [&result](const SentPacket& packet) -> std::vector<Bytes> {
        return {ResponseTo(packet, result.load(), "{\"Remain\":5}")};
    });
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    uint32_t remain = 9;
    EXPECT_FALSE(device.GetReference(0, kGetRemain, &remain));
    // The refused answer did carry Remain 5; with result 0 the body is not passed on to the
    // caller.
    EXPECT_EQ(remain, 9u);
    EXPECT_FALSE(device.SetReference(0, kSetChannelCommand, nullptr));
    EXPECT_EQ(logs.Count(" : Response Data Response Timeout\n"), 0u) << "an answer, not a time-out";

    result = 1;
    EXPECT_TRUE(device.GetReference(0, kGetRemain, &remain));
    EXPECT_EQ(remain, 5u);
    EXPECT_TRUE(device.SetReference(1, kSetChannelCommand, nullptr));
    EXPECT_TRUE(device.SetReference(2, kSetChannelCommand, nullptr)) << "a channel beyond the model: nothing sent";
    const auto requests = peer.Requests();
    // Two remain reads and two channel commands; the call for channel 2 adds none, so index 3 is
    // the command for channel 1.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].Command(), 5);
    EXPECT_EQ(requests[3].Body(), test::TextBytes("{\r\n\"Chn\":1\r\n}"));
}

TEST_F(RequestChannel, WithoutServiceEveryRequestFailsAtOnce) {
    // Never started, so there is no service to send through, and the request fails on sending
    // instead of waiting for an answer.
    Device device(48, 0, 0, fakes.Environment());
    uint32_t remain = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device.GetReference(0, kGetRemain, &remain));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(logs.Count("[ERR] Device::RequestDevData<"), 1u);
    EXPECT_EQ(logs.Count(" : RequestDevData send data error\n"), 1u);
    EXPECT_EQ(Read(device.Stats().TxBytes), 0u);
}

TEST_F(RequestChannel, TwoCallersGetTheirOwnAnswersInWhateverOrderTheyCome) {
    // Holds the first request back until the second is there, then answers the second
    // one first.
    std::mutex heldMutex;  // guards held
    // The script can run on both calling threads at once, hence the lock around every use.
    std::vector<SentPacket> held;
    FakeDevice peer(fakes, [&](const SentPacket& packet) -> std::vector<Bytes> {
        std::scoped_lock lock(heldMutex);
        held.push_back(packet);
        // The first caller gets nothing yet and keeps waiting; the second caller's packet releases
        // both answers.
        if (held.size() < 2) {
            return {};
        }
        // Each answer is built from its own packet, so a mix-up would show as 1001 for channel 0
        // or 1000 for channel 1. Indexing [0] below needs both packets to be remain requests,
        // since AnswerRemain returns an empty list for others.
        auto second = AnswerRemain(held[1]);
        auto first = AnswerRemain(held[0]);
        return {second[0], first[0]};
    });
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    uint32_t remain0 = 0, remain1 = 0;
    bool ok0 = false, ok1 = false;
    std::thread a([&] { ok0 = device.GetReference(0, kGetRemain, &remain0); });
    std::thread b([&] { ok1 = device.GetReference(1, kGetRemain, &remain1); });
    // The results are plain variables, so they may be read only after both joins.
    a.join();
    b.join();
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(ok1);
    EXPECT_EQ(remain0, 1000u);
    EXPECT_EQ(remain1, 1001u);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].Tid(), requests[1].Tid());
}

TEST_F(RequestChannel, ManyCallersAtOnceEachGetTheirOwnAnswer) {
    FakeDevice peer(fakes, AnswerRemain);
    Device device(57, 0, 0, fakes.Environment());  // eight CAN channels
    StartQuiet(device);
    // Twelve callers can have more requests open than the eight seq values can tell apart, so tid
    // has to separate those that share a seq.
    constexpr int kThreads = 12;
    constexpr int kEach = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The channel moves on with each round, so neighbouring threads ask for different
                // ones: thread 11 starts at 11 % 8 = 3, then 4.
                const uint32_t channel = static_cast<uint32_t>((t + i) % 8);
                uint32_t remain = 0;
                if (!device.GetReference(channel, kGetRemain, &remain) || remain != 1000 + channel) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(peer.Requests().size(), static_cast<size_t>(kThreads * kEach));
    // No drop in 300 exchanges means that every answer found its request still waiting.
    EXPECT_EQ(logs.Count(" : Dev Request Response Dropped"), 0u);
}

TEST_F(RequestChannel, StopDropsPendingRequestsSoTheirAnswersAreUnknown) {
    FakeDevice peer(fakes, {});
    // The limit has to outlast the reset and restart below, or the answer would be dropped for
    // lateness and not because of the stop.
    Device device(48, 0, 0, fakes.Environment(Quick(500)));
    StartQuiet(device);
    // Starts as true, so that false at the end can only come from the waiting call.
    std::atomic<bool> ok{true};
    std::thread waiter([&] {
        uint32_t remain = 0;
        ok = device.GetReference(0, kGetRemain, &remain);
    });
    // The stop must come after the request has gone out, otherwise there would be nothing pending
    // to forget.
    EXPECT_TRUE(test::WaitUntil([&] { return !peer.Requests().empty(); }, test::kWaitLimit, "the request"));
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(device.ResetCAN(0));
    // The restart gives the peer a live service again, without which the old answer could not be
    // delivered.
    ASSERT_TRUE(device.StartCAN(0));
    // The request still waits, but the stop forgot it: its answer is unknown now.
    ASSERT_TRUE(peer.Deliver(ResponseTo(requests[0], 1, "{\"Remain\":5}")));
    EXPECT_EQ(logs.WaitCount(" : Dev Request Response Dropped, seq:1 tid:1 \n", 1), 1u);
    waiter.join();
    // The waiter gets no answer and ends in failure, although a correctly numbered one arrived.
    EXPECT_FALSE(ok.load());
}

TEST_F(RequestChannel, DeviceDestroyedByTheLastWaitingCaller) {
    // With no answers, all four calls end by time-out and count as failed.
    auto peer = std::make_unique<FakeDevice>(fakes, FakeDevice::Script{});
    auto device = std::make_shared<Device>(48, 0, 0, fakes.Environment(Quick(100)));
    StartQuiet(*device);
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i) {
        // Each thread owns its own reference to the device; mutable is needed so that held can be
        // reset inside the lambda.
        callers.emplace_back([held = device, &failed]() mutable {
            uint32_t remain = 0;
            if (!held->GetReference(0, kGetRemain, &remain)) {
                ++failed;
            }
            held.reset();  // the last one destroys the device, with its threads
        });
    }
    // Drops the test's own reference, leaving only the callers to keep the device alive. The
    // destructor therefore runs on whichever caller thread finishes last.
    device.reset();
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(failed.load(), 4);
    std::scoped_lock lock(fakes.log->mutex);
    EXPECT_EQ(fakes.log->alive, 0) << "the device stopped its service when it went";
}

// ---- authentication ----

std::vector<Bytes> AnswerAuth(const SentPacket& packet) {
    // Other packets get no answer. The loop below reads 16 payload bytes, so an authentication
    // request must carry at least that many.
    if (packet.type != test::kTypeAuthRequest) {
        return {};
    }
    Bytes answer(16);
    for (size_t i = 0; i < answer.size(); ++i) {
        // Inverting each byte makes the answer differ from the request in every position: 0x10
        // becomes 0xEF. The tag is copied unchanged so that the answer matches.
        answer[i] = static_cast<uint8_t>(packet.payload[i] ^ 0xFF);
    }
    return {Packet(test::kTypeAuthResponse, packet.param, answer)};
}

TEST_F(RequestChannel, AuthenticationCarriesOneBlockEachWay) {
    FakeDevice peer(fakes, AnswerAuth);
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    auto block = test::AuthBlock();
    ASSERT_TRUE(device.SetReference(0, kAuth, block.data()));
    auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // 16 bytes of payload plus 7 of framing.
    EXPECT_EQ(sent[0].payload.size() + 7, 23u);
    const SentPacket& request = sent[0];
    EXPECT_EQ(request.type, 64);
    EXPECT_EQ(request.param, 1);
    // The first half of the caller's block is sent and the second half receives the answer, so
    // block[16] ends up as 0x10 ^ 0xFF = 0xEF.
    EXPECT_EQ(request.payload, Bytes(block.begin(), block.begin() + 16));
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(block[16 + i], static_cast<uint8_t>((0x10 + i) ^ 0xFF));
    }
    EXPECT_TRUE(device.GetReference(0, kAuth, block.data())) << "the get code runs the same exchange";
    // Tags count up from 1, one per exchange, whether a set or a get started it.
    EXPECT_EQ(peer.Sent().back().param, 2);
    EXPECT_FALSE(device.SetReference(0, kAuth, nullptr));
    EXPECT_EQ(peer.Sent().size(), 2u) << "a null block sends nothing";
}

TEST_F(RequestChannel, AuthenticationAnswerWithAnotherTagIsDropped) {
    FakeDevice peer(fakes, [](const SentPacket& packet) -> std::vector<Bytes> {
        // The request has tag 1, so the answer carries 2, the number in the expected log line.
        return {Packet(test::kTypeAuthResponse, static_cast<uint8_t>(packet.param + 1), Bytes(16, 0xAB))};
    });
    Device device(48, 0, 0, fakes.Environment(Quick(100)));
    StartQuiet(device);
    auto block = test::AuthBlock();
    // A copy of the whole block, so the comparison also covers the half where an answer would be
    // written.
    const auto before = block;
    EXPECT_FALSE(device.SetReference(0, kAuth, block.data()));
    EXPECT_EQ(block, before) << "the caller's block is left as it was";
    EXPECT_EQ(logs.Count(" : Auth Data Response Dropped:2\n"), 1u);
    EXPECT_EQ(logs.Count("[ERR] Device::VerifyDeviceByPass<"), 1u);
    EXPECT_EQ(logs.Count(" : Auth Data Response Timeout\n"), 1u);
}

TEST_F(RequestChannel, AuthenticationTagWrapsToZeroOnThe256thExchange) {
    FakeDevice peer(fakes, AnswerAuth);
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    for (int i = 0; i < 257; ++i) {
        auto block = test::AuthBlock();
        ASSERT_TRUE(device.SetReference(0, kAuth, block.data())) << i;
    }
    const auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 257u);
    // Tags start at 1, so index 254 holds 255, index 255 wraps to 0 and index 256 is back at 1.
    // All 257 exchanges succeed, so 0 is a valid tag too.
    EXPECT_EQ(sent[254].param, 255);
    EXPECT_EQ(sent[255].param, 0);
    EXPECT_EQ(sent[256].param, 1);
}

TEST_F(RequestChannel, AuthenticationWithoutServiceFailsQuietly) {
    Device device(48, 0, 0, fakes.Environment());
    auto block = test::AuthBlock();
    EXPECT_FALSE(device.SetReference(0, kAuth, block.data()));
    // Unlike a device request, which logs a send error in this case, the failure shows only in the
    // return value and the counter.
    EXPECT_EQ(logs.Count("Device::VerifyDeviceByPass<"), 0u);
    // The whole packet counts as failed, framing included: 7 + 16 bytes.
    EXPECT_EQ(Read(device.Stats().TxFailedBytes), 23u);
}

// ---- the device request with a time value ----

TEST_F(RequestChannel, DeviceRequestCarriesTheTimeInNetworkOrder) {
    Device device(48, 0, 0, fakes.Environment());
    // Eight different bytes, so any wrong order would show.
    uint64_t time = 0x0102030405060708ull;
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_DEVICE_TIME, &time)) << "no service";
    StartQuiet(device);
    EXPECT_TRUE(device.SetReference(0, YCAN_REF_DEVICE_TIME, &time));
    std::scoped_lock lock(fakes.log->mutex);
    // One block only: the attempt before the start left no trace in the log.
    ASSERT_EQ(fakes.log->sent.size(), 1u);
    // The most significant byte goes first whatever the host's byte order; a little-endian host
    // holds this value as 8 down to 1.
    EXPECT_EQ(fakes.log->sent[0], Packet(0x80, 0x00, {1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace ternlink
