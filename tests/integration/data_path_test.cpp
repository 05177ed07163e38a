// Frames end to end: the simulator streams what a device sends, the application reads
// it through the exported functions, and what the application transmits reaches the
// simulator byte for byte. Every case runs over the TCP client, the TCP server and UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace ternlink::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class EndToEnd : public ::testing::TestWithParam<Link> {
protected:
    // Reads n frames of channel ch (bounded in time) and checks their sequence.
    void ExpectCanSequence(SimDevice& device, uint32_t ch, uint32_t n) {
        std::vector<tagYCANRxFrame> rx(256);
        uint32_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + seconds(10);
        while (got < n && std::chrono::steady_clock::now() < deadline) {
            const uint32_t k = YCAN_Receive(device.Channel(ch), rx.data(), static_cast<uint32_t>(rx.size()), 100);
            for (uint32_t i = 0; i < k; ++i) {
                ASSERT_EQ(Sequence(rx[i].frame.data), got + i) << "nothing lost or reordered";
            }
            got += k;
        }
        EXPECT_EQ(got, n);
    }
};

TEST_P(EndToEnd, EveryKindReachesItsQueue) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    ASSERT_EQ(YCAN_StartCAN(device.Channel(1)), 1u);

    sim::TrafficPlan plan;
    plan.kinds = {sim::TrafficKind::kCan, sim::TrafficKind::kCanFd, sim::TrafficKind::kError, sim::TrafficKind::kGps};
    plan.channels = {0, 1};
    plan.itemsPerPacket = 5;
    plan.count = 35;  // five packets of each of the seven streams (GPS has no channel)
    ASSERT_TRUE(device.Stream(plan));

    for (uint32_t ch : {0u, 1u}) {
        tagYCANRxFrame rx[64];
        uint32_t classic = 0;
        for (int i = 0; i < 100 && classic < 25; ++i) {
            const uint32_t k = YCAN_Receive(device.Channel(ch), rx + classic, 64 - classic, 50);
            classic += k;
        }
        EXPECT_GE(classic, 25u) << "channel " << ch;
        for (uint32_t i = 0; i < classic; ++i) {
            EXPECT_EQ(Sequence(rx[i].frame.data), i);
        }
        tagYCANRxFrameFD rxfd[64];
        uint32_t fd = 0;
        for (int i = 0; i < 100 && fd < 25; ++i) {
            fd += YCAN_ReceiveFD(device.Channel(ch), rxfd + fd, 64 - fd, 50);
        }
        EXPECT_GE(fd, 25u);
        tagYCAN_CHANNEL_ERR_INFO err{};
        ASSERT_EQ(YCAN_ReadChannelErrInfo(device.Channel(ch), &err), 1u);
        EXPECT_NE(err.errorCode, 0u) << "errors land in the channel's error queue";
    }
    uint32_t gps = 0;
    ASSERT_EQ(YCAN_GetReference(device.Type(), device.Index(), 0, 39, &gps), 1u);
    EXPECT_GT(gps, 0u);
}

TEST_P(EndToEnd, CompressedAndSplitAndDamagedStreamsLoseOnlyDamagedPackets) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    if (GetParam() != Link::kUdp) {
        // Pieces of a packet in separate sends, and garbage before every third packet.
        device.sim->SetFaults({.garbage = {0x55, 0x07, 0x00}, .garbageEvery = 3, .splitAt = {3, 100}});
    }
    sim::TrafficPlan plan;
    plan.itemsPerPacket = 60;
    plan.compress = true;
    plan.count = 20;
    ASSERT_TRUE(device.Stream(plan));
    ExpectCanSequence(device, 0, 20 * 60);
}

TEST_P(EndToEnd, TransmittedFramesArriveAndEchoesComeBack) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    std::vector<tagYCANTxFrame> frames(61);
    for (uint32_t i = 0; i < frames.size(); ++i) {
        frames[i].frame.id = 0x100 + i;
        frames[i].frame.length = 8;
        std::memcpy(frames[i].frame.data, &i, sizeof i);
    }
    frames[60].frame.flags = 0x20;  // ask for an echo of the last frame
    ASSERT_EQ(YCAN_Transmit(device.Channel(0), frames.data(), 61), 61u);
    ASSERT_TRUE(device.sim->WaitForPackets(sim::PACKET_TYPE_CAN, 2, seconds(5)));
    const auto packets = device.sim->ReceivedOfType(sim::PACKET_TYPE_CAN);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].packet.frames.size(), 60u);
    ASSERT_EQ(packets[1].packet.frames.size(), 1u);
    EXPECT_EQ(packets[1].packet.frames[0].id, 0x100u + 60);

    tagYCANRxFrame rx[4];
    ASSERT_EQ(YCAN_Receive(device.Channel(0), rx, 4, 2000), 1u);
    EXPECT_EQ(rx[0].frame.id, 0x100u + 60);
    EXPECT_EQ(rx[0].frame.flags & 0x20, 0x20) << "the echo of an own transmission";
}

TEST_P(EndToEnd, KeepAlivesAreAnswered) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    sim::TrafficPlan plan;
    plan.kinds = {sim::TrafficKind::kKeepAlive};
    plan.count = 3;
    ASSERT_TRUE(device.Stream(plan));
    ASSERT_TRUE(device.sim->WaitForPackets(sim::PACKET_TYPE_DEV_RES, 3, seconds(5)));
    for (const auto& answer : device.sim->ReceivedOfType(sim::PACKET_TYPE_DEV_RES)) {
        EXPECT_EQ(answer.packet.bytes, (sim::Bytes{0x55, 0x81, 0x00, 0x00, 0x00, 0x00, 0xD4}));
    }
}

TEST_P(EndToEnd, StopWritesTheStatisticsLines) {
    LogCapture logs;
    {
        SimDevice device(GetParam(), 50);  // one CAN channel
        ASSERT_TRUE(device.Start(0));
        sim::TrafficPlan plan;
        plan.itemsPerPacket = 10;
        plan.count = 3;
        ASSERT_TRUE(device.Stream(plan));
        tagYCANRxFrame rx[64];
        uint32_t n = 0;
        for (int i = 0; i < 100 && n < 30; ++i) {
            n += YCAN_Receive(device.Channel(0), rx, 64, 50);
        }
        ASSERT_EQ(n, 30u);
        tagYCANTxFrame tx{};
        ASSERT_EQ(YCAN_Transmit(device.Channel(0), &tx, 1), 1u);
        ASSERT_EQ(YCAN_ResetCAN(device.Channel(0)), 1u);
    }
    const auto lines = logs.Matching("Device::_StopAndClear<");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" : Device TxBytes:"), std::string::npos);
    EXPECT_NE(lines[1].find(" : Chnl 0: TxCAN:1(S:0) TxCANFD:0(S:0) RxCAN:30(D:0) RxCANFD:0(D:0) Err:0 TxEcho:0 "),
              std::string::npos)
        << lines[1];
}

// A close while another thread waits in a receive returns at once; the device goes
// when that receive returns.
TEST_P(EndToEnd, CloseDuringABlockedReceive) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    std::weak_ptr<Device> watch = device.Object();
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        tagYCANRxFrame rx[4];
        YCAN_Receive(device.Channel(0), rx, 4, 1500);
        returned = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(YCAN_CloseDevice(device.dev), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000)) << "the close does not wait";
    EXPECT_FALSE(watch.expired()) << "the receive still holds the device";
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(watch.expired());
}

// Many threads transmit and receive on one device while the simulator streams; then
// the device stops under load.
TEST_P(EndToEnd, ConcurrentTrafficAndStopUnderLoad) {
    SimDevice device(GetParam(), 52);  // four CAN channels
    for (uint32_t ch = 0; ch < 4; ++ch) {
        ASSERT_TRUE(device.Start(ch));
    }
    sim::TrafficPlan plan;
    plan.channels = {0, 1, 2, 3};
    plan.itemsPerPacket = 60;
    plan.durationMs = 2000;
    plan.count = 4000;
    std::string error;
    ASSERT_TRUE(device.sim->StartTraffic(plan, &error)) << error;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (uint32_t ch = 0; ch < 4; ++ch) {
        threads.emplace_back([&, ch] {
            std::vector<tagYCANRxFrame> rx(600);
            for (int i = 0; i < 2000 && !stop; ++i) {
                YCAN_Receive(device.Channel(ch), rx.data(), 600, 5);
            }
        });
        threads.emplace_back([&, ch] {
            std::vector<tagYCANTxFrame> tx(120);
            for (int i = 0; i < 200 && !stop; ++i) {
                YCAN_Transmit(device.Channel(ch), tx.data(), 120);
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(300));
    for (uint32_t ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(YCAN_ResetCAN(device.Channel(ch)), 1u);
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    device.sim->StopTraffic();
    EXPECT_FALSE(device.Object()->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, ::testing::Values(Link::kTcpClient, Link::kTcpServer, Link::kUdp),
                         [](const auto& info) { return std::string(LinkName(info.param)); });

}  // namespace
}  // namespace ternlink::testing
