// Transmit paths, receive queues and the dispatch of received packets, with a fake
// transport standing in for the device.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "device/device.h"
#include "device/fake_service.h"
#include "protocol/packet_util.h"
#include "protocol/ring_buffer.h"
#include "support/log_capture.h"
#include "support/wire.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::CanPacket;
using test::FakeServiceScope;
using test::LogCapture;
using test::Packet;
using test::WireFrame;

constexpr const char* kPeer = "127.0.0.1:4001";

class DataPath : public ::testing::Test {
protected:
    // Starts in server work mode: the fake then carries only what a test sends, as a
    // client's start would first ask the device for its identity.
    void Start(Device& device, uint32_t channel = 0) {
        uint32_t server = 1;
        ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &server));
        ASSERT_TRUE(device.StartCAN(channel));
    }

    void Deliver(const Bytes& bytes) {
        fakes.Current()->Deliver(kPeer, bytes.data(), static_cast<int32_t>(bytes.size()));
    }

    std::vector<Bytes> Sent() {
        std::scoped_lock lock(fakes.log->mutex);
        return fakes.log->sent;
    }

    // Success once the fake transport has seen n sends.
    ::testing::AssertionResult WaitSent(size_t n) {
        return test::WaitUntil([&] { return Sent().size() >= n; }, test::kWaitLimit, std::to_string(n) + " sends");
    }

    FakeServiceScope fakes;
};

tagYCANDeviceCounters ReadCounters(Device& device) {
    tagYCANDeviceCounters counters;
    std::memset(&counters, 0xAB, sizeof counters);
    EXPECT_TRUE(device.GetReference(7, YCAN_REF_DEVICE_COUNTERS, &counters)) << "any channel value";
    return counters;
}

std::vector<tagYCANTxFrame> Frames(uint32_t n) {
    std::vector<tagYCANTxFrame> frames(n);
    for (uint32_t i = 0; i < n; ++i) {
        frames[i].frame.id = 0x100 + i;
        frames[i].frame.length = 8;
        frames[i].frame.data[0] = static_cast<uint8_t>(i);
    }
    return frames;
}

TEST_F(DataPath, TransmitCutsPacketsAndCountsWholePacketsOnly) {
    Device device(48, 0, 0, fakes.Environment());
    auto frames = Frames(181);
    EXPECT_EQ(device.Transmit(0, frames.data(), 61), 0u) << "not started";
    EXPECT_EQ(Read(device.Stats().TxFailedBytes), 60u * 24 + 7) << "the first packet counts as failed";

    Start(device);
    EXPECT_EQ(device.Transmit(0, frames.data(), 61), 61u);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 60u * 24 + 7);
    EXPECT_EQ(sent[1].size(), 24u + 7);
    EXPECT_EQ(Read(device.Stats().channels[0].TxCAN), 61u);
    EXPECT_EQ(Read(device.Stats().TxBytes), 60u * 24 + 7 + 24 + 7);

    // The second of three packets is refused: only the first counts, the third is not tried.
    {
        std::scoped_lock lock(fakes.log->mutex);
        fakes.log->acceptSends = 1;
    }
    const uint64_t failedBefore = Read(device.Stats().TxFailedBytes);
    EXPECT_EQ(device.Transmit(0, frames.data(), 121), 60u);
    EXPECT_EQ(Sent().size(), 3u);
    EXPECT_EQ(Read(device.Stats().TxFailedBytes) - failedBefore, 60u * 24 + 7);

    EXPECT_EQ(device.Transmit(2, frames.data(), 1), 0u) << "channel beyond the model";
    EXPECT_EQ(device.Transmit(0, nullptr, 1), 0u);
    EXPECT_EQ(device.Transmit(0, frames.data(), 0), 0u);
}

TEST_F(DataPath, TransmitFdAndDataObjects) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    std::vector<tagYCANTxFrameFD> fd(19);
    for (auto& f : fd) {
        f.frame.length = 64;
    }
    EXPECT_EQ(device.TransmitFD(1, fd.data(), 19), 19u);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 18u * 80 + 7);
    EXPECT_EQ(Read(device.Stats().channels[1].TxCANFD), 19u);

    tagYCANDataObj objects[2]{};
    objects[0].dataType = YCAN_DATA_CAN;
    objects[0].payload.can.frameFlags = 1;
    objects[0].payload.can.frame.length = 12;
    objects[1].dataType = YCAN_DATA_GPS;
    EXPECT_EQ(device.TransmitData(objects, 2), 1u) << "the GPS object is skipped";
    EXPECT_EQ(device.TransmitData(nullptr, 2), 0u);
}

TEST_F(DataPath, ReceiveReturnsWhatIsThereAndZeroesTheRest) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    tagYCANRxFrame rx[10];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(device.Receive(0, rx, 10, 0), 0u);
    EXPECT_EQ(device.Receive(0, rx, 10, 100), 0u);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(90));

    Deliver(CanPacket({{.timestamp = 7, .id = 0x1ABCDE, .flags = 0x0060, .channel = 0, .len = 0},
                       {.id = 0x11, .channel = 0, .len = 2, .data = {0xAA, 0xBB}},
                       {.id = 0x12, .channel = 0, .len = 8, .data = {1, 2, 3, 4, 5, 6, 7, 8}}}));
    std::memset(rx, 0xEE, sizeof rx);
    uint32_t n = device.Receive(0, rx, 10, 10000);
    while (n < 3) {  // the three may be filed in more than one pass
        n += device.Receive(0, rx + n, 10 - n, 10000);
    }
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(rx[0].frame.id, 0xC01ABCDEu) << "remote, extended";
    EXPECT_EQ(rx[0].timestamp, 7u);
    EXPECT_EQ(rx[1].frame.length, 2);
    EXPECT_EQ(rx[1].frame.data[1], 0xBB);
    EXPECT_EQ(rx[2].frame.data[7], 8);
    EXPECT_EQ(Read(device.Stats().channels[0].RxCAN), 3u);
    EXPECT_EQ(device.GetReceiveNum(0, 0), 0u);
}

// One read of more items than a lock's turn converts, across the end of the ring (the
// queue grew to 2000 slots, a read moved its oldest to slot 1000, then 1900 items
// filled it round to slot 900): every frame comes back once, in order, and the
// records past them read as zero.
TEST_F(DataPath, OneReadAcrossTheRingsEndReturnsEveryFrameInOrder) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    uint32_t nextId = 0;
    const auto deliver = [&](uint32_t n) {
        Bytes payload;
        for (uint32_t i = 0; i < n; ++i) {
            test::PutFrame(payload, {.id = nextId++, .channel = 0, .len = 1}, false);
            if ((i + 1) % 50 == 0 || i + 1 == n) {
                Deliver(Packet(0x00, 0, payload));
                payload.clear();
            }
        }
    };
    const auto held = [&](uint32_t n) {
        return test::WaitUntil([&] { return device.GetReceiveNum(0, 0) == n; }, test::kWaitLimit,
                               std::to_string(n) + " frames filed");
    };
    uint32_t expectedId = 0;
    const auto readAtOnce = [&](uint32_t n, uint32_t count) {
        std::vector<tagYCANRxFrame> rx(count);
        std::memset(rx.data(), 0xEE, sizeof(tagYCANRxFrame) * count);
        ASSERT_EQ(device.Receive(0, rx.data(), count, 0), n);
        for (uint32_t i = 0; i < n; ++i, ++expectedId) {
            ASSERT_EQ(rx[i].frame.id, expectedId) << "record " << i;
        }
        for (uint32_t i = n; i < count; ++i) {
            ASSERT_EQ(rx[i].frame.id, 0u) << "record " << i;
            ASSERT_EQ(rx[i].timestamp, 0u) << "record " << i;
        }
    };
    deliver(1500);
    ASSERT_TRUE(held(1500));
    readAtOnce(1000, 1000);
    deliver(1400);
    ASSERT_TRUE(held(1900));
    readAtOnce(1900, 2000);
    EXPECT_EQ(device.GetReceiveNum(0, 0), 0u);
}

// A reader waiting for more frames than come is woken for those that came, whether a
// lone frame (at once) or a group whose wake-up the processing thread holds back for
// about a millisecond: it never waits out its own time-out.
TEST_F(DataPath, AWaitingReaderIsWokenForFewerFramesThanItAskedFor) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    for (const Bytes& packet : {CanPacket({{.id = 1}}), CanPacket({{.id = 1}, {.id = 2}, {.id = 3}})}) {
        std::atomic<uint32_t> got{0};
        std::thread reader([&] {
            tagYCANRxFrame rx[100];
            got = device.Receive(0, rx, 100, 5000);
        });
        // Long enough for the reader to be waiting; one that is not yet finds the frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = std::chrono::steady_clock::now();
        Deliver(packet);
        reader.join();
        EXPECT_GE(got.load(), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        tagYCANRxFrame rest[4];
        while (device.Receive(0, rest, 4, 0) != 0) {
        }
    }
}

TEST_F(DataPath, ItemsOfMissingOrStoppedChannelsAfterTheGraceAreDropped) {
    // The start grace is read from the device's clock, which the test moves on.
    std::atomic<uint64_t> now{133'000'000'000'000'000ull};  // 100 ns ticks since 1601
    DeviceEnvironment environment = fakes.Environment();
    environment.systemTicks = [&now] { return now.load(); };
    Device device(48, 0, 0, environment);
    Start(device, 0);
    Deliver(CanPacket({{.id = 1, .channel = 1}, {.id = 2, .channel = 3}, {.id = 3, .channel = 0}}));
    tagYCANRxFrame rx[4];
    ASSERT_EQ(device.Receive(0, rx, 4, 10000), 1u);
    ASSERT_EQ(device.Receive(1, rx, 4, 10000), 1u) << "channel 1 is filed inside the first second";

    now += 1001 * 10'000ull;  // one millisecond past the grace
    Deliver(CanPacket({{.id = 4, .channel = 1}, {.id = 5, .channel = 0}}));
    ASSERT_EQ(device.Receive(0, rx, 4, 10000), 1u);
    EXPECT_EQ(device.GetReceiveNum(1, 0), 0u) << "channel 1 is not started";
}

// The transport may deliver the device's first burst the moment it has started, and
// the processing thread may file it, while the starting thread has not yet returned.
// The clock holds the starting thread where it takes the start time, the latest point
// of the start, until the burst is filed: frames of the channel being started and of
// the other channel (inside the start grace) must both be there.
TEST_F(DataPath, FramesDeliveredWhileTheStartIsUnfinishedAreFiled) {
    const std::thread::id starter = std::this_thread::get_id();
    Device* starting = nullptr;
    bool held = false;
    ::testing::AssertionResult filed = ::testing::AssertionFailure() << "the clock did not hold the start";
    DeviceEnvironment environment = fakes.Environment();
    environment.systemTicks = [&]() -> uint64_t {
        if (std::this_thread::get_id() == starter && !held) {
            held = true;
            const Bytes burst = CanPacket({{.id = 1, .channel = 0}, {.id = 2, .channel = 1}});
            EXPECT_TRUE(fakes.DeliverToLive(kPeer, burst.data(), static_cast<int32_t>(burst.size())));
            filed = test::WaitUntil(
                [&] { return starting->GetReceiveNum(0, 0) == 1 && starting->GetReceiveNum(1, 0) == 1; },
                test::kWaitLimit, "the burst filed on channels 0 and 1");
        }
        return 133'000'000'000'000'000ull;  // 100 ns ticks since 1601
    };
    Device device(48, 0, 0, environment);
    starting = &device;
    Start(device, 0);
    EXPECT_TRUE(filed);
    EXPECT_EQ(Read(device.Stats().channels[0].RxCAN), 1u);
    EXPECT_EQ(Read(device.Stats().channels[1].RxCAN), 1u);
}

TEST_F(DataPath, ClassicFrameInFdPacketLandsInTheCanQueue) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    Deliver(CanPacket({{.id = 0x21, .flags = 0, .channel = 0, .len = 3, .data = {9, 8, 7}},
                       {.id = 0x22, .flags = 0x0110, .channel = 0, .len = 12}},
                      /*fd=*/true));
    tagYCANRxFrame rx[2];
    tagYCANRxFrameFD rxfd[2];
    ASSERT_EQ(device.Receive(0, rx, 2, 10000), 1u);
    EXPECT_EQ(rx[0].frame.data[2], 7);
    ASSERT_EQ(device.ReceiveFD(0, rxfd, 2, 10000), 1u);
    EXPECT_EQ(rxfd[0].frame.flags & 0x01, 0x01) << "bit-rate switch";
    EXPECT_EQ(Read(device.Stats().channels[0].RxCAN), 1u);
    EXPECT_EQ(Read(device.Stats().channels[0].RxCANFD), 1u);
}

TEST_F(DataPath, EchoRequestIsAnsweredAndEchoesAreCounted) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    Deliver(CanPacket({{.timestamp = 1, .id = 0x55, .flags = 0x000C, .channel = 0, .len = 1, .data = {0x42}}}));
    tagYCANRxFrame rx[1];
    ASSERT_EQ(device.Receive(0, rx, 1, 10000), 1u);
    EXPECT_EQ(rx[0].frame.flags & 0x20, 0x20) << "an echo of an own transmission";
    ASSERT_TRUE(WaitSent(1));
    const Bytes echo = Sent()[0];
    ASSERT_EQ(echo.size(), 24u + 7);
    EXPECT_EQ(echo[1], 0x00);
    EXPECT_EQ(echo[6 + 12], 0x00);
    EXPECT_EQ(echo[6 + 13], 0x04) << "echo set, echo request cleared";
    EXPECT_EQ(Read(device.Stats().channels[0].TxEcho), 1u);
    EXPECT_EQ(Read(device.Stats().channels[0].TxCANS), 1u);
}

TEST_F(DataPath, ErrorFramesFillErrorQueueAndStatus) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    // A controller error (code 0xE2) with receive and transmit counters 12 and 34.
    Deliver(CanPacket({{.flags = 0x0080, .channel = 0, .len = 5, .data = {0xE2, 0, 0, 12, 34}}}));
    tagYCAN_CHANNEL_ERR_INFO info{};
    EXPECT_TRUE(
        test::WaitUntil([&] { return Read(device.Stats().channels[0].Err) != 0; }, test::kWaitLimit, "an error"));
    ASSERT_EQ(Read(device.Stats().channels[0].Err), 1u);
    ASSERT_TRUE(device.ReadChannelErrInfo(0, &info));
    EXPECT_EQ(info.errorCode, 2u);
    EXPECT_EQ(info.rxErrorCount, 12);
    EXPECT_EQ(info.txErrorCount, 34);
    tagYCAN_CHANNEL_STATUS status{};
    ASSERT_TRUE(device.ReadChannelStatus(0, &status));
    EXPECT_EQ(status.rxErrorCounter, 12);
    EXPECT_EQ(status.txErrorCounter, 34);
    ASSERT_TRUE(device.ReadChannelErrInfo(0, &info));
    EXPECT_EQ(info.errorCode, 0u) << "nothing more queued: an all-zero record";
    EXPECT_EQ(device.GetReceiveNum(0, 0), 0u) << "errors are not frames";
}

TEST_F(DataPath, MergedReceiveTakesEveryKindInArrivalOrder) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    uint32_t on = 1;
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_SET_RECV_MERGE, &on));
    Bytes stream = CanPacket({{.id = 0x31, .channel = 0, .len = 1}});
    Bytes busUsage;
    test::PutBE(busUsage, 100, 8);
    test::PutBE(busUsage, 200, 8);
    busUsage.push_back(40);  // a channel the model lacks
    busUsage.push_back(0);
    test::PutBE(busUsage, 5000, 2);
    test::PutBE(busUsage, 77, 4);
    const Bytes usage = Packet(0x03, 0, busUsage);
    const Bytes error = CanPacket({{.flags = 0x0080, .channel = 1, .len = 5, .data = {0xE2}}});
    stream.insert(stream.end(), usage.begin(), usage.end());
    stream.insert(stream.end(), error.begin(), error.end());
    Deliver(stream);

    tagYCANDataObj objects[4];
    uint32_t n = 0;
    for (int i = 0; i < 20 && n < 3; ++i) {
        n += device.ReceiveData(objects + n, 4 - n, 100);
    }
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(objects[0].dataType, YCAN_DATA_CAN);
    EXPECT_EQ(objects[1].dataType, YCAN_DATA_BUS_USAGE);
    EXPECT_EQ(objects[1].payload.busUsage.frameCount, 77u);
    EXPECT_EQ(objects[2].dataType, YCAN_DATA_CAN_ERROR);
    EXPECT_EQ(objects[2].channel, 1);
    EXPECT_EQ(Read(device.Stats().channels[1].Err), 0u);
    EXPECT_EQ(Read(device.Stats().RxMerge), 3u);
    EXPECT_EQ(Read(device.Stats().AppRxMerge), 3u);
    EXPECT_EQ(device.GetReceiveNum(0, 0), 0u);
}

TEST_F(DataPath, PeerRequestsAreAnswered) {
    LogCapture logs;
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    Deliver(Packet(0x80, 0x00, Bytes(8, 0)));
    Deliver(Packet(0x80, 0x80, Bytes(8, 0)));
    Deliver(Packet(0x02, 0x00, {}));            // an auto-send table from a peer: ignored
    Deliver(Packet(0x50, 0x06, {0x09, 0x01}));  // request seq 3, tid 9, command 1
    ASSERT_TRUE(WaitSent(3));
    const auto sent = Sent();
    EXPECT_EQ(sent[0], Packet(0x81, 0x00, {}));
    EXPECT_EQ(sent[1], Packet(0x81, 0x80, {}));
    ASSERT_GE(sent[2].size(), 7u);
    EXPECT_EQ(sent[2][1], 0x50);
    EXPECT_EQ(sent[2][2], 0x07) << "same seq, response bit set";
    EXPECT_EQ(sent[2][6], 0x09) << "same tid";
    EXPECT_EQ(logs.Count("Device::ProcessPackets<"), 0u);
}

// A packet with a valid head whose payload yields nothing names its type in one line,
// the CAN FD one without a line end; a compressed frame packet that does not inflate is
// counted. Each line is awaited before the next packet goes in, so the counts belong
// to the packet.
TEST_F(DataPath, PacketsThatYieldNothingAreLoggedByType) {
    struct Case {
        Bytes packet;
        const char* line;  // the end of the line, after the line number
        uint64_t inflateFailures;
    };
    const Case cases[] = {
        {Packet(0x00, 0x01, Bytes(8, 0xEE)), "> : PACKET_TYPE_CAN No Valid Data!\n", 1},
        {Packet(0x00, 0x00, Bytes(3, 0)), "> : PACKET_TYPE_CAN No Valid Data!\n", 0},
        {Packet(0x01, 0x01, Bytes(8, 0xEE)), "> : PACKET_TYPE_CANFD No Valid Data!", 1},
        {Packet(0x03, 0x00, {}), "> : PACKET_TYPE_BUS_USAGE No Valid Data!\n", 0},
        {Packet(0x05, 0x00, {}), "> : PACKET_TYPE_GPS No Valid Data!\n", 0},
        {Packet(0x06, 0x00, {1}), "> : PACKET_TYPE_LIN No Valid Data!\n", 0},
        {Packet(0x80, 0x01, {}), "> : PACKET_TYPE_DEV_REQ No Valid Data!\n", 0},
        {Packet(0x81, 0x01, {}), "> : PACKET_TYPE_DEV_RES No Valid Data!\n", 0},
    };
    LogCapture logs;
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    uint64_t inflateFailures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        logs.Clear();
        Deliver(c.packet);
        ASSERT_EQ(logs.WaitCount(" No Valid Data!", 1), 1u);
        const std::string line = logs.Matching(" No Valid Data!")[0];
        EXPECT_EQ(line.find("[ERR] Device::ProcessPackets<"), line.find("[ERR]"));
        EXPECT_TRUE(line.ends_with(c.line)) << line;
        inflateFailures += c.inflateFailures;
        EXPECT_EQ(Read(device.Stats().InflateFailures), inflateFailures);
    }
    EXPECT_TRUE(Sent().empty()) << "nothing is answered";
}

// Each kind of damage to a frame packet's payload has a counter of its own, and a
// payload counts the same whether it came plain or compressed. After each packet a
// good frame on channel 1 goes in; once it is read, the packet before it has been
// dispatched.
TEST_F(DataPath, FramePacketDamageIsCountedByKindCompressedOrPlain) {
    Bytes oneCan;
    test::PutFrame(oneCan, {.id = 7, .channel = 0}, false);
    Bytes oneFd;
    test::PutFrame(oneFd, {.id = 8, .flags = 0x0010, .channel = 0, .len = 12}, true);
    auto plus = [](Bytes bytes, size_t extra) {
        bytes.resize(bytes.size() + extra, 0x5A);
        return bytes;
    };
    struct Case {
        const char* what;
        uint8_t type;
        Bytes payload;
        uint64_t noWholeFrame;
        uint64_t partialFrame;
        uint32_t filed;  // frames on channel 0
    };
    const Case cases[] = {
        {"CAN, 10 bytes", 0x00, Bytes(10, 0x77), 1, 0, 0},
        {"CAN, one frame", 0x00, oneCan, 0, 0, 1},
        {"CAN, one frame and 6 bytes", 0x00, plus(oneCan, 6), 0, 1, 1},
        {"CAN FD, 79 bytes", 0x01, Bytes(79, 0), 1, 0, 0},
        {"CAN FD, one frame and a byte", 0x01, plus(oneFd, 1), 0, 1, 1},
    };
    Device device(48, 0, 0, fakes.Environment());
    Start(device, 0);
    ASSERT_TRUE(device.StartCAN(1));
    LogCapture logs;  // the packets that yield nothing are logged
    const Bytes marker = CanPacket({{.id = 0x99, .channel = 1}});
    for (const bool compressed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed" : ", plain"));
            const tagYCANDeviceCounters before = ReadCounters(device);
            Deliver(Packet(c.type, compressed ? 0x01 : 0x00, compressed ? test::Compress(c.payload) : c.payload));
            Deliver(marker);
            tagYCANRxFrame rx[1];
            ASSERT_EQ(device.Receive(1, rx, 1, 10000), 1u);
            const tagYCANDeviceCounters after = ReadCounters(device);
            EXPECT_EQ(after.noWholeFramePackets - before.noWholeFramePackets, c.noWholeFrame);
            EXPECT_EQ(after.partialFramePackets - before.partialFramePackets, c.partialFrame);
            EXPECT_EQ(after.inflateFailures, 0u);
            EXPECT_EQ(device.GetReceiveNum(0, 0) + device.GetReceiveNum(0, 1), c.filed);
            device.ClearBuffer(0);
        }
    }

    // A payload that is no zlib stream is the one kind that only a compressed packet has.
    Deliver(Packet(0x00, 0x01, Bytes(8, 0xEE)));
    Deliver(marker);
    tagYCANRxFrame rx[1];
    ASSERT_EQ(device.Receive(1, rx, 1, 10000), 1u);
    const tagYCANDeviceCounters last = ReadCounters(device);
    EXPECT_EQ(last.inflateFailures, 1u);
    EXPECT_EQ(last.noWholeFramePackets, 4u);
    EXPECT_EQ(last.partialFramePackets, 4u);

    EXPECT_TRUE(device.ResetCAN(0));
    EXPECT_TRUE(device.ResetCAN(1));
    EXPECT_EQ(logs.Count(" : Frame packets NoWholeFrame:4 PartialFrame:4\n"), 1u);
}

// Every type the framing lets through has a dispatch row and no other does, so a packet
// type added to one and not the other fails here.
TEST(PacketDispatcher, RowsCoverExactlyTheTypesTheFramingAccepts) {
    LogCapture logs;  // the framing logs every head it refuses
    for (int type = 0; type < 256; ++type) {
        bool accepted = false;
        for (size_t length : {size_t{0}, size_t{1}, AUTH_BLOCK_SIZE}) {
            const Bytes packet = Packet(static_cast<uint8_t>(type), 0, Bytes(length, 0));
            accepted = accepted || CPacketUtil::IsValidPacketHead(packet.data(), packet.size());
        }
        EXPECT_EQ(PacketDispatcher::Handles(static_cast<uint8_t>(type)), accepted) << "type " << type;
    }
}

// What f returns, with the queue's lock held (the readers' calls need it).
template <typename T, typename F>
auto Locked(CanDataQueue<T>& queue, F f) {
    platform::MutexLock lock(queue.Mutex());
    return f();
}

TEST_F(DataPath, QueueGrowsByDoublingAndDropsOldestWhenFull) {
    LogCapture logs;
    CanDataQueue<int> queue(2000, "CanDataQueue<struct test>");
    for (int i = 0; i < 1001; ++i) {
        EXPECT_FALSE(queue.Push(i));
    }
    EXPECT_EQ(Locked(queue, [&]() TL_REQUIRES(queue.Mutex()) { return queue.Capacity(); }), 2000u);
    ASSERT_EQ(logs.Count("CanDataQueue<struct test>::reallocMemory<"), 2u);
    EXPECT_EQ(logs.Count(", realloc to 2000, cap:1000 cap_max:2000 front:0 rear:0 size:1000 \n"), 1u);
    EXPECT_EQ(logs.Count("\xA3\xAC"
                         "realloc done, cap:2000 cap_max:2000 front:0 rear:1000 size:1000 \n"),
              1u);
    for (int i = 1001; i < 2000; ++i) {
        EXPECT_FALSE(queue.Push(i));
    }
    EXPECT_TRUE(queue.Push(2000)) << "full at the largest capacity";
    platform::MutexLock lock(queue.Mutex());
    int first = -1;
    queue.Pop(&first);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(queue.Size(), 1999u);
}

// PushMany is a run of Push calls in block copies: against a twin queue fed item by
// item, through wraps of the ring, growth and discarding at the largest capacity, it
// keeps the same items in the same order and reports the same discards.
TEST_F(DataPath, PushManyKeepsWhatPushingOneByOneKeeps) {
    LogCapture logs;  // the growth lines
    CanDataQueue<int> many(4000, "CanDataQueue<struct test>");
    CanDataQueue<int> single(4000, "CanDataQueue<struct test>");
    std::mt19937 rng(7);
    int next = 0;
    std::vector<int> run;
    std::vector<int> a;
    std::vector<int> b;
    for (int step = 0; step < 400; ++step) {
        run.resize(rng() % 700);
        for (int& v : run) {
            v = next++;
        }
        uint64_t droppedSingle = 0;
        for (int v : run) {
            droppedSingle += single.Push(v) ? 1 : 0;
        }
        ASSERT_EQ(many.PushMany(run.data(), run.size()), droppedSingle) << "step " << step;
        platform::MutexLock lockMany(many.Mutex());
        platform::MutexLock lockSingle(single.Mutex());
        ASSERT_EQ(many.Size(), single.Size());
        ASSERT_EQ(many.Capacity(), single.Capacity());
        const uint64_t take = rng() % (many.Size() + 1) / 2;  // front moves round the ring
        a.resize(take);
        b.resize(take);
        many.PopMany(a.data(), take);
        single.PopMany(b.data(), take);
        ASSERT_EQ(a, b) << "step " << step;
    }
    // A run longer than the largest capacity: the oldest go, one for each item over.
    run.resize(5000);
    for (int& v : run) {
        v = next++;
    }
    uint64_t droppedSingle = 0;
    for (int v : run) {
        droppedSingle += single.Push(v) ? 1 : 0;
    }
    EXPECT_GT(droppedSingle, 1000u);
    EXPECT_EQ(many.PushMany(run.data(), run.size()), droppedSingle);
    platform::MutexLock lockMany(many.Mutex());
    platform::MutexLock lockSingle(single.Mutex());
    a.resize(many.Size());
    b.resize(single.Size());
    many.PopMany(a.data(), a.size());
    single.PopMany(b.data(), b.size());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.back(), next - 1);
    EXPECT_EQ(many.Capacity(), 4000u);
}

// The producer files without the readers' lock while a reader drains the queue: every
// item arrives once and in order, through growth (whose copy runs beside the reader)
// and wraps of the ring, and a reader waiting for items is woken by WakeAfterPushes.
TEST_F(DataPath, QueueKeepsOrderWhileAReaderTakesDuringGrowth) {
    LogCapture logs;  // the growth lines
    constexpr int kItems = 600000;
    CanDataQueue<int> queue(1024000, "CanDataQueue<struct test>");
    std::atomic<bool> producerDone{false};
    std::thread producer([&] {
        std::mt19937 rng(11);
        std::vector<int> run;
        for (int next = 0; next < kItems;) {
            run.resize(std::min<size_t>(rng() % 3000 + 1, static_cast<size_t>(kItems - next)));
            for (int& v : run) {
                v = next++;
            }
            EXPECT_EQ(queue.PushMany(run.data(), run.size()), 0u);
            queue.WakeAfterPushes();
        }
        producerDone = true;
        queue.WakeAfterPushes();
    });
    std::vector<int> taken(4096);
    int expected = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (expected < kItems && std::chrono::steady_clock::now() < deadline) {
        queue.WaitNotEmpty(100, static_cast<uint32_t>(taken.size()), [] { return false; });
        platform::MutexLock lock(queue.Mutex());
        const auto k = static_cast<uint32_t>(std::min<uint64_t>(queue.Size(), taken.size()));
        queue.PopMany(taken.data(), k);
        for (uint32_t i = 0; i < k; ++i) {
            ASSERT_EQ(taken[i], expected++);
        }
    }
    producer.join();
    EXPECT_EQ(expected, kItems);
    EXPECT_TRUE(producerDone);
}

TEST_F(DataPath, ReceiveNumberRules) {
    Device device(48, 0, 0, fakes.Environment());
    EXPECT_EQ(device.GetReceiveNum(0, 3), 0u);
    EXPECT_EQ(device.GetReceiveNum(9, 0), 0u);
    EXPECT_EQ(device.GetReceiveNum(9, 2), 0u) << "the merged count for any channel";
    EXPECT_EQ(device.GetLINReceiveNum(0), 0u) << "model 48 has no LIN channels";
}

}  // namespace
}  // namespace ternlink

namespace ternlink {
namespace {

// A device that sees ever new senders (clients reconnecting to the server, many
// multicast senders) keeps a decoder per live stream without a count cap, each costing
// only the storage its unread bytes need, and releases those of senders that are gone.
TEST_F(DataPath, DecodersOfGoneOrIdleSendersAreReleased) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    const Bytes packet = CanPacket({{.id = 1, .channel = 0}});
    for (int port = 0; port < 40; ++port) {
        const std::string sender = "127.0.0.1:" + std::to_string(10000 + port);
        fakes.Current()->Deliver(sender.c_str(), packet.data(), static_cast<int32_t>(packet.size()));
    }
    EXPECT_EQ(device.DecoderCount(), 40u);
    tagYCANRxFrame rx[64];
    uint32_t n = 0;
    for (int i = 0; i < 50 && n < 40; ++i) {
        n += device.Receive(0, rx, 64, 20);
    }
    EXPECT_EQ(n, 40u);
    EXPECT_LE(device.DecoderStorageBytes(), 40u * RingBuffer::kMinStorage) << "drained rings stay small";

    // A client's last blocks are still filed after it has gone.
    const std::string last = "127.0.0.1:10039";
    fakes.Current()->Deliver(last.c_str(), packet.data(), static_cast<int32_t>(packet.size()));
    const size_t before = device.DecoderCount();
    fakes.Current()->ClosePeer(last.c_str());
    EXPECT_EQ(device.DecoderCount(), before - 1);
    EXPECT_EQ(device.Receive(0, rx, 64, 10000), 1u);
}

}  // namespace
}  // namespace ternlink

namespace ternlink {
namespace {

// A peer that sends faster than packets are decoded is held back instead of having
// its bytes dropped: more than the decoder's ring holds, delivered at once, all arrive.
TEST_F(DataPath, FastSenderIsHeldBackNotDropped) {
    LogCapture logs;
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    std::vector<WireFrame> frames(60);
    for (auto& f : frames) {
        f.len = 8;
    }
    Bytes payload;
    for (const WireFrame& f : frames) {
        test::PutFrame(payload, f, false);
    }
    const Bytes packet = Packet(0x00, 0, payload);
    Bytes stream;
    constexpr uint32_t kPackets = 9000;  // about 12.4 MiB
    for (uint32_t i = 0; i < kPackets; ++i) {
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    for (size_t off = 0; off < stream.size(); off += 65536) {
        const size_t n = std::min<size_t>(65536, stream.size() - off);
        fakes.Current()->Deliver(kPeer, stream.data() + off, static_cast<int32_t>(n));
    }
    EXPECT_TRUE(test::WaitUntil([&] { return Read(device.Stats().channels[0].RxCAN) >= kPackets * 60; },
                                test::kWaitLimit, "every frame counted"));
    EXPECT_EQ(Read(device.Stats().channels[0].RxCAN), kPackets * 60);
    EXPECT_EQ(logs.Count("CPacketDecoder::AppendData<"), 0u);
}

}  // namespace
}  // namespace ternlink

namespace ternlink {
namespace {

// Many clients at once, each sending packets in two pieces interleaved with the
// others: every stream keeps its own half packet, so every frame arrives.
TEST_F(DataPath, ManyStreamsWithSplitPacketsAllArrive) {
    constexpr uint32_t kSenders = 40;
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    std::vector<Bytes> packets;
    for (uint32_t i = 0; i < kSenders; ++i) {
        packets.push_back(CanPacket({{.id = 0x300 + i, .channel = 0, .len = 1}}));
    }
    for (size_t half = 0; half < 2; ++half) {
        for (uint32_t i = 0; i < kSenders; ++i) {
            const std::string sender = "127.0.0.1:" + std::to_string(20000 + i);
            const size_t cut = packets[i].size() / 2;
            const size_t from = half == 0 ? 0 : cut;
            const size_t to = half == 0 ? cut : packets[i].size();
            fakes.Current()->Deliver(sender.c_str(), packets[i].data() + from, static_cast<int32_t>(to - from));
        }
    }
    std::vector<uint32_t> ids;
    tagYCANRxFrame rx[64];
    for (int i = 0; i < 100 && ids.size() < kSenders; ++i) {
        const uint32_t n = device.Receive(0, rx, 64, 20);
        for (uint32_t k = 0; k < n; ++k) {
            ids.push_back(rx[k].frame.id);
        }
    }
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), kSenders);
    for (uint32_t i = 0; i < kSenders; ++i) {
        EXPECT_EQ(ids[i], 0x300 + i);
    }
}

// A stream that ended keeps none of its half packet for the next stream under the same
// sender text (a reconnect), and its whole packets are still filed.
TEST_F(DataPath, AStreamThatEndedDoesNotHoldUpTheNextOne) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    const Bytes done = CanPacket({{.id = 1, .channel = 0}});
    Bytes big = CanPacket({{.id = 2, .channel = 0}, {.id = 3, .channel = 0}, {.id = 4, .channel = 0}});
    Bytes first = done;
    first.insert(first.end(), big.begin(), big.begin() + 20);  // half of the next packet
    Deliver(first);
    fakes.Current()->ClosePeer(kPeer);
    Deliver(CanPacket({{.id = 5, .channel = 0}}));
    tagYCANRxFrame rx[8];
    std::vector<uint32_t> ids;
    for (int i = 0; i < 100 && ids.size() < 2; ++i) {
        const uint32_t n = device.Receive(0, rx, 8, 20);
        for (uint32_t k = 0; k < n; ++k) {
            ids.push_back(rx[k].frame.id);
        }
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 5}));
    EXPECT_EQ(device.DecoderCount(), 1u) << "the new stream's";
}

// The loss and damage counters are readable while the device runs, also before and
// after: all 0 while it is stopped.
TEST_F(DataPath, CountersAreReadableWhileRunning) {
    Device device(48, 0, 0, fakes.Environment());
    tagYCANDeviceCounters stopped = ReadCounters(device);
    const tagYCANDeviceCounters zero{};
    EXPECT_EQ(std::memcmp(&stopped, &zero, sizeof zero), 0) << "not started";

    Start(device);
    LogCapture log;
    Bytes bad = CanPacket({{.id = 9, .channel = 0}});
    bad.back() ^= 0xFF;                                            // a bad check byte
    const Bytes compressed = Packet(0x00, 0x01, Bytes(10, 0x77));  // not a zlib stream
    Bytes stream = {0x01, 0x02, 0x03};                             // garbage
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), compressed.begin(), compressed.end());
    const Bytes good = CanPacket({{.id = 1, .channel = 1, .len = 2}});
    stream.insert(stream.end(), good.begin(), good.end());
    Deliver(stream);
    tagYCANRxFrame rx[4];
    ASSERT_TRUE(device.StartCAN(1));
    uint32_t n = 0;
    for (int i = 0; i < 100 && n == 0; ++i) {
        n = device.Receive(1, rx, 4, 20);
    }
    ASSERT_EQ(n, 1u);

    const tagYCANDeviceCounters running = ReadCounters(device);
    EXPECT_EQ(running.rxBytes, stream.size());
    EXPECT_EQ(running.skippedBytes, 3u + bad.size()) << "the garbage and the damaged packet, byte by byte";
    EXPECT_EQ(running.badCheckPackets, 1u);
    EXPECT_EQ(running.inflateFailures, 1u);
    EXPECT_EQ(running.channels[1].rxCAN, 1u);
    EXPECT_EQ(running.channels[0].rxCAN, 0u);
    for (uint64_t r : running.reserved) {
        EXPECT_EQ(r, 0u);
    }

    EXPECT_TRUE(device.ResetCAN(0));
    EXPECT_TRUE(device.ResetCAN(1));
    EXPECT_EQ(log.Count(" : Stream SkippedBytes:" + std::to_string(3 + bad.size()) + " BadCheck:1 InflateFailed:1\n"),
              1u);
    stopped = ReadCounters(device);
    EXPECT_EQ(std::memcmp(&stopped, &zero, sizeof zero), 0) << "stopped again";
}

// A datagram sender never says it is done: its decoder is retired once it has been
// silent a while, half packet and all. A TCP connection's decoder waits for the end
// of its connection, however long the pause in the middle of a packet.
TEST_F(DataPath, OnlyDatagramSendersAreRetiredWhenIdle) {
    const Bytes packet = CanPacket({{.id = 7, .channel = 0}});
    DeviceTimings timings;
    timings.idleStreamMs = 50;
    timings.responseMs = 10;  // the UDP start asks for the identity
    for (uint32_t type : {48u, 49u}) {
        Device device(type, 0, 0, fakes.Environment(timings));
        ASSERT_EQ(device.IsTcp(), type == 48u);
        Start(device);
        Deliver(Bytes(packet.begin(), packet.begin() + 10));
        ASSERT_EQ(device.DecoderCount(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past one sweep
        EXPECT_EQ(device.DecoderCount(), device.IsTcp() ? 1u : 0u) << type;
        Deliver(device.IsTcp() ? Bytes(packet.begin() + 10, packet.end()) : packet);
        tagYCANRxFrame rx[4];
        uint32_t n = 0;
        for (int i = 0; i < 100 && n == 0; ++i) {
            n = device.Receive(0, rx, 4, 20);
        }
        EXPECT_EQ(n, 1u) << type;
    }
}

}  // namespace
}  // namespace ternlink

namespace ternlink {
namespace {

// A LIN frame item of LIN channel lin, as a device sends it.
Bytes LinPacket(uint8_t lin) {
    Bytes item;
    test::PutBE(item, 1, 8);  // time stamp
    item.push_back(lin);
    item.push_back(0x2A);     // pid
    test::PutBE(item, 0, 2);  // flags
    test::PutBE(item, 0, 2);  // reserved
    item.push_back(1);        // length
    item.resize(24, 0x11);
    return Packet(0x06, 0, item);
}

// Readers blocked in a long wait are woken by the pass that filed their items (after
// the queue's lock is released), whichever queue it is: a queue the pass forgot to
// wake would hold its reader until the wait ran out. Channel 1, so that each queue is
// found by its own channel and not by the first.
TEST_F(DataPath, BlockedReadersOfEveryQueueWakeWhenTheirItemsAreFiled) {
    constexpr uint32_t kWaitMs = 20000;
    struct Case {
        const char* what;
        Bytes packet;
        bool merged;
        uint32_t (*read)(Device&);
    };
    const Case cases[] = {
        {"CAN", CanPacket({{.id = 1, .channel = 1}}), false,
         [](Device& d) {
             tagYCANRxFrame rx[2];
             return d.Receive(1, rx, 2, kWaitMs);
         }},
        {"CAN FD", CanPacket({{.id = 2, .flags = 0x0010, .channel = 1}}, true), false,
         [](Device& d) {
             tagYCANRxFrameFD rx[2];
             return d.ReceiveFD(1, rx, 2, kWaitMs);
         }},
        {"classic frame of a CAN FD packet", CanPacket({{.id = 3, .channel = 1}}, true), false,
         [](Device& d) {
             tagYCANRxFrame rx[2];
             return d.Receive(1, rx, 2, kWaitMs);
         }},
        {"LIN", LinPacket(1), false,
         [](Device& d) {
             tagYCANLinMsg rx[2];
             return d.ReceiveLIN(1, rx, 2, kWaitMs);
         }},
        {"merged", CanPacket({{.id = 4, .channel = 1}}), true,
         [](Device& d) {
             tagYCANDataObj rx[2];
             return d.ReceiveData(rx, 2, kWaitMs);
         }},
    };
    for (const Case& c : cases) {
        Device device(64, 0, 0, fakes.Environment());  // 4 CAN and 4 LIN channels
        Start(device, 1);
        uint32_t merged = c.merged ? 1 : 0;
        ASSERT_TRUE(device.SetReference(0, YCAN_REF_SET_RECV_MERGE, &merged));
        std::atomic<uint32_t> got{0};
        const auto start = std::chrono::steady_clock::now();
        std::thread reader([&] { got = c.read(device); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is waiting
        Deliver(c.packet);
        reader.join();
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got.load(), 1u) << c.what;
        EXPECT_LT(waited, std::chrono::milliseconds(kWaitMs / 2)) << c.what << ": woken by the item, not the time-out";
    }
}

// Frames are staged per channel during a batch and filed a channel at a time, at most
// a few thousand at once: a batch far larger than that, of frames of three channels
// interleaved one by one, reaches each queue complete and in order.
TEST_F(DataPath, ALargeBatchOfInterleavedChannelsIsFiledCompleteAndInOrder) {
    constexpr uint32_t kFrames = 12000;  // one compressed packet, well over 8192
    Bytes items;
    for (uint32_t i = 0; i < kFrames; ++i) {
        test::PutFrame(items, {.id = i / 3, .channel = static_cast<uint8_t>(i % 3)}, false);
    }
    Device device(52, 0, 0, fakes.Environment());  // 4 channels, all filed in the first second
    Start(device);
    Deliver(Packet(0x00, 0x01, test::Compress(items)));
    std::vector<tagYCANRxFrame> rx(kFrames);
    for (uint32_t ch = 0; ch < 3; ++ch) {
        uint32_t n = 0;
        for (int i = 0; i < 1000 && n < kFrames / 3; ++i) {
            n += device.Receive(ch, rx.data() + n, kFrames / 3 - n, 100);
        }
        ASSERT_EQ(n, kFrames / 3) << "channel " << ch;
        for (uint32_t k = 0; k < n; ++k) {
            ASSERT_EQ(rx[k].frame.id, k) << "channel " << ch;
        }
        EXPECT_EQ(Read(device.Stats().channels[ch].RxCAN), kFrames / 3);
    }
}

// The processing thread sleeps long between blocks; a stop wakes it, so resetting an
// idle device does not wait that sleep out.
TEST_F(DataPath, StoppingAnIdleDeviceDoesNotWaitOutTheProcessingThreadsSleep) {
    Device device(48, 0, 0, fakes.Environment());
    Start(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in its wait by now
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.ResetCAN(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

}  // namespace
}  // namespace ternlink
