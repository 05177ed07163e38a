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
#include "support/wire.h"

namespace ternlink::test {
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
    ASSERT_EQ(YCAN_GetReference(device.Type(), device.Index(), 0, YCAN_REF_GPS_COUNT, &gps), 1u);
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
// Closing a device wakes every reader waiting without limit on a quiet queue (frames,
// CAN FD frames, data objects, and the GPS wait): each returns with nothing at once,
// the last of them destroys the device and the peer sees its connection close.
TEST_P(EndToEnd, CloseWakesEveryBlockedReader) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    std::weak_ptr<Device> watch = device.Object();
    constexpr uint32_t kForever = 0xFFFFFFFFu;
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> returnedAt(5);
    std::vector<uint32_t> results(5, 99);
    std::vector<std::thread> readers;
    readers.emplace_back([&] {
        tagYCANRxFrame rx[4];
        results[0] = YCAN_Receive(device.Channel(0), rx, 4, static_cast<int32_t>(kForever));
        returnedAt[0] = Clock::now();
    });
    readers.emplace_back([&] {
        tagYCANRxFrame rx[4];
        results[1] = YCAN_Receive(device.Channel(1), rx, 4, -1);
        returnedAt[1] = Clock::now();
    });
    readers.emplace_back([&] {
        tagYCANRxFrameFD rx[4];
        results[2] = YCAN_ReceiveFD(device.Channel(0), rx, 4, -1);
        returnedAt[2] = Clock::now();
    });
    readers.emplace_back([&] {
        tagYCANDataObj rx[4];
        results[3] = YCAN_ReceiveData(device.dev, rx, 4, -1);
        returnedAt[3] = Clock::now();
    });
    readers.emplace_back([&] {
        tagYCANGpsData gps[4];
        tagYCANGpsRead read{};
        read.buffer = gps;
        read.count = 4;
        read.read = 99;
        read.waitTime = -1;
        YCAN_GetReference(device.Type(), device.Index(), 0, YCAN_REF_GPS_READ, &read);
        results[4] = read.read;
        returnedAt[4] = Clock::now();
    });
    std::this_thread::sleep_for(milliseconds(200));  // all of them are waiting
    const auto closed = Clock::now();
    EXPECT_EQ(YCAN_CloseDevice(device.dev), 1u);
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(results[i], 0u) << "reader " << i;
        // Without the wake-up these waits never end; the bound only keeps a slow
        // sanitizer run from failing.
        EXPECT_LT(returnedAt[i] - closed, seconds(2)) << "reader " << i;
    }
    EXPECT_TRUE(watch.expired()) << "the last reader destroyed the device";
    if (GetParam() != Link::kUdp) {
        EXPECT_TRUE(
            WaitUntil([&] { return !device.sim->IsConnected(); }, seconds(5), "the peer to see the connection close"));
    }
}

// A reader of a running device still waits for its time-out, and a stop (the last
// channel reset) ends the wait of a reader without limit.
TEST_P(EndToEnd, ResetOfTheLastChannelWakesReadersButTimeOutsStay) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    tagYCANRxFrame rx[4];
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(YCAN_Receive(device.Channel(0), rx, 4, 150), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(140)) << "an open device's wait is unchanged";

    std::atomic<bool> returned{false};
    std::thread reader([&] {
        YCAN_Receive(device.Channel(0), rx, 4, -1);
        returned = true;
    });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(returned);
    EXPECT_EQ(YCAN_ResetCAN(device.Channel(0)), 1u);
    reader.join();
    EXPECT_TRUE(returned);
}

// The device drops the connection in the middle of a packet and comes back: the new
// connection starts a stream of its own, so its frames arrive at once instead of
// completing the old half packet.
TEST(Reconnect, NewConnectionIsNotJoinedToTheHalfPacketOfTheOld) {
    SimDevice device(Link::kTcpClient, 48);
    ASSERT_TRUE(device.Start(0));
    std::vector<uint8_t> frames;
    for (uint32_t i = 0; i < 60; ++i) {
        test::PutFrame(frames, {.id = i, .channel = 0, .len = 8, .data = {0, 0, 0, static_cast<uint8_t>(i)}}, false);
    }
    const std::vector<uint8_t> whole = test::Packet(0x00, 0, frames);
    ASSERT_TRUE(device.sim->SendRaw(std::vector<uint8_t>(whole.begin(), whole.begin() + 100)));
    std::this_thread::sleep_for(milliseconds(50));  // the half packet reaches the library first
    device.sim->CloseConnection();
    ASSERT_TRUE(device.sim->WaitForConnectionCount(2, seconds(10)));

    std::vector<uint8_t> fresh;
    for (uint32_t i = 0; i < 20; ++i) {
        test::PutFrame(fresh, {.id = 0x200 + i, .channel = 0, .len = 8, .data = {0, 0, 0, static_cast<uint8_t>(i)}},
                       false);
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.sim->SendRaw(test::Packet(0x00, 0, fresh)));
    tagYCANRxFrame rx[64];
    uint32_t got = 0;
    while (got < 20 && std::chrono::steady_clock::now() - start < seconds(3)) {
        const uint32_t n = YCAN_Receive(device.Channel(0), rx + got, 64 - got, 50);
        got += n;
    }
    ASSERT_EQ(got, 20u) << "no frame of the new connection is held back";
    for (uint32_t i = 0; i < got; ++i) {
        EXPECT_EQ(rx[i].frame.id, 0x200 + i);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1)) << "the frames arrive at once";
}

// Many devices connected to the library's server at once, each sending its packets in
// two pieces interleaved with the others: every client is read and every stream
// decoded on its own, so every frame arrives, in order per client.
TEST(ManyClients, EveryFrameOfEveryClientArrives) {
    constexpr uint32_t kClients = 200;
    constexpr uint32_t kPackets = 3;
    const uint16_t port = FreePort(SOCK_STREAM);
    const uint32_t type = 48;
    const YCANDeviceHandle dev = YCAN_OpenDevice(type, 7, port);
    uint32_t server = 1;
    ASSERT_EQ(YCAN_SetReference(type, 7, 0, YCAN_REF_WORK_MODE, &server), 1u);
    ASSERT_EQ(YCAN_StartCAN(dev), 1u);

    std::vector<int> clients;
    for (uint32_t i = 0; i < kClients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
        clients.push_back(fd);
    }
    uint32_t connected = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            YCAN_GetReference(type, 7, 0, YCAN_REF_CLIENT_COUNT, &connected);
            return connected >= kClients;
        },
        kWaitLimit, "every client to be listed"));
    ASSERT_EQ(connected, kClients);

    // Frame id: client number; data byte 3: the client's sequence number.
    for (uint32_t seq = 0; seq < kPackets; ++seq) {
        std::vector<std::vector<uint8_t>> packets;
        for (uint32_t i = 0; i < kClients; ++i) {
            std::vector<uint8_t> payload;
            test::PutFrame(payload, {.id = i, .channel = 0, .len = 8, .data = {0, 0, 0, static_cast<uint8_t>(seq)}},
                           false);
            packets.push_back(test::Packet(0x00, 0, payload));
        }
        for (size_t half = 0; half < 2; ++half) {
            for (uint32_t i = 0; i < kClients; ++i) {
                const size_t cut = packets[i].size() / 2;
                const uint8_t* from = packets[i].data() + (half == 0 ? 0 : cut);
                const size_t n = half == 0 ? cut : packets[i].size() - cut;
                ASSERT_EQ(::send(clients[i], from, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
            }
            std::this_thread::sleep_for(milliseconds(5));  // the halves arrive apart
        }
    }

    std::vector<uint32_t> nextSeq(kClients, 0);
    uint32_t got = 0;
    std::vector<tagYCANRxFrame> rx(256);
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (got < kClients * kPackets && std::chrono::steady_clock::now() < deadline) {
        const uint32_t n = YCAN_Receive(dev, rx.data(), static_cast<uint32_t>(rx.size()), 50);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t client = rx[k].frame.id;
            ASSERT_LT(client, kClients);
            EXPECT_EQ(rx[k].frame.data[3], nextSeq[client]) << "client " << client;
            ++nextSeq[client];
        }
        got += n;
    }
    EXPECT_EQ(got, kClients * kPackets);
    for (int fd : clients) {
        ::close(fd);
    }
    EXPECT_EQ(YCAN_CloseDevice(dev), 1u);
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
}  // namespace ternlink::test
