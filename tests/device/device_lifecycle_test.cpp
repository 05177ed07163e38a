// Start, reset, stop and destruction of a device, driven through a fake transport.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/fake_service.h"
#include "support/log_capture.h"

namespace ternlink {
namespace {

using test::FakeServiceScope;
using test::LogCapture;
using test::WithoutStamp;

// Drives Device through start, send, reset and destruction on a fake transport, then judges the
// result by the fake's record of services, the device's byte counters and the captured log. One
// service carries all channels of a device: the first start creates it and the reset of the last
// started channel stops it. The fake's record is read and changed under its mutex, and each lock
// is released before the device is called or destroyed.
class DeviceLifecycle : public ::testing::Test {
protected:
    // Fixture members outlive a Device made in a test body, so the fake's record and the log are
    // still there when its destructor stops it.
    FakeServiceScope fakes;
    LogCapture logs;

    // Counts services ever made, so the number stays up after a reset, unlike Alive(). Both
    // helpers take the mutex themselves and are called only where the test does not hold it.
    int Created() {
        std::scoped_lock lock(fakes.log->mutex);
        return static_cast<int>(fakes.log->created.size());
    }
    int Alive() {
        std::scoped_lock lock(fakes.log->mutex);
        return fakes.log->alive;
    }
    // Server work mode: a start then sends nothing of its own (a client's start asks
    // the device for its identity first).
    static void ServerMode(Device& device) {
        // A failing ASSERT_TRUE leaves this helper only; the calling test records the failure and
        // goes on.
        uint32_t server = 1;
        ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &server));
    }
};

TEST_F(DeviceLifecycle, ConstructorTakesModelDataAndLogsKnownModelsOnly) {
    Device known(48, 0, 0, fakes.Environment());
    EXPECT_EQ(known.CanChannelCount(), 2u);
    EXPECT_EQ(known.LinChannelCount(), 0u);
    EXPECT_TRUE(known.IsTcp());
    ASSERT_EQ(logs.Count("Device::Device<"), 1u);
    const std::string line = WithoutStamp(logs.Matching("Device::Device<")[0]);
    // The thread id stands between the two searched pieces and differs from run to run, so the
    // line is matched in parts.
    EXPECT_NE(line.find(" : tid = "), std::string::npos);
    EXPECT_NE(line.find(" Device::Device() devtname:TERNLINK-A2-TCP chnl:2 TCP:1 RecvMerge:0\n"), std::string::npos)
        << line;

    // Without this the line logged for the known model would be counted in the zero check below. A
    // type with no model still gives a usable device: two CAN and four LIN channels over TCP.
    logs.Clear();
    Device unknown(99, 0, 0, fakes.Environment());
    EXPECT_EQ(unknown.CanChannelCount(), 2u);
    EXPECT_EQ(unknown.LinChannelCount(), 4u);
    EXPECT_TRUE(unknown.IsTcp());
    EXPECT_EQ(unknown.DevTypeName(), "TERNLINK");
    EXPECT_EQ(logs.Count("Device::Device<"), 0u);
}

TEST_F(DeviceLifecycle, SecondChannelOnlyMarksItselfAndLastResetStopsEverything) {
    Device device(48, 0, 0, fakes.Environment());
    ServerMode(device);
    ASSERT_TRUE(device.StartCAN(0));
    ASSERT_TRUE(device.StartCAN(1));
    EXPECT_EQ(Created(), 1);
    EXPECT_EQ(logs.Count("Device::StartCAN<"), 1u);
    // The processing thread writes this line by itself, possibly after StartCAN has returned, so
    // the test waits for it. One line after two starts means the second start made no second
    // thread.
    EXPECT_EQ(logs.WaitCount("DataProcessThdLoop thread,tid = ", 1), 1u);

    EXPECT_TRUE(device.ResetCAN(0));
    EXPECT_EQ(Alive(), 1) << "the device keeps running for channel 1";
    EXPECT_EQ(logs.Count("Device::_StopAndClear<"), 0u);

    EXPECT_TRUE(device.ResetCAN(1));
    EXPECT_EQ(Alive(), 0);
    EXPECT_FALSE(device.IsRunning());
    EXPECT_EQ(logs.Count(" : Device TxBytes:0 TxFailedBytes:0 RxBytes:0\n"), 1u);
    const auto channelLines = logs.Matching("Device::_StopAndClear<");
    ASSERT_EQ(channelLines.size(), 5u);  // totals, one line per CAN channel, the stream and frame damage
    EXPECT_NE(channelLines[1].find(" : Chnl 0: TxCAN:0(S:0) TxCANFD:0(S:0) RxCAN:0(D:0) RxCANFD:0(D:0) Err:0 "
                                   "TxEcho:0 RxMerge:0(D:0) AppRxMerge:0\n"),
              std::string::npos)
        << channelLines[1];
    EXPECT_NE(channelLines[2].find(" : Chnl 1: "), std::string::npos);
    EXPECT_NE(channelLines[3].find(" : Stream SkippedBytes:0 BadCheck:0 InflateFailed:0\n"), std::string::npos)
        << channelLines[3];
    EXPECT_NE(channelLines[4].find(" : Frame packets NoWholeFrame:0 PartialFrame:0\n"), std::string::npos)
        << channelLines[4];
}

TEST_F(DeviceLifecycle, ChannelChecksAndResetWithoutService) {
    Device device(50, 0, 0, fakes.Environment());  // one CAN channel
    ServerMode(device);
    EXPECT_FALSE(device.ResetCAN(0)) << "no service to stop";
    EXPECT_FALSE(device.StartCAN(1));
    EXPECT_FALSE(device.ResetCAN(1));
    ASSERT_TRUE(device.StartCAN(0));
    EXPECT_FALSE(device.StartCAN(1)) << "out of range even while running";
    EXPECT_FALSE(device.StartCAN(32));
    // The valid StartCAN(0) accounts for the one service; the refused starts must not have made
    // another.
    EXPECT_EQ(Created(), 1);
}

TEST_F(DeviceLifecycle, FailedStartKeepsServiceUntilResetThenUsesNewSettings) {
    Device device(48, 0, 0, fakes.Environment());
    ServerMode(device);
    char first[] = "127.0.0.1";
    char second[] = "127.0.0.2";
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_DEST_IP, first));
    {
        std::scoped_lock lock(fakes.log->mutex);
        fakes.log->failStart = true;
    }
    EXPECT_FALSE(device.StartCAN(0));
    EXPECT_FALSE(device.IsRunning());
    EXPECT_EQ(logs.Count("DataProcessThdLoop"), 0u) << "no processing thread after a failed start";

    ASSERT_TRUE(device.SetReference(0, YCAN_REF_DEST_IP, second));
    {
        std::scoped_lock lock(fakes.log->mutex);
        fakes.log->failStart = false;
    }
    EXPECT_TRUE(device.StartCAN(0));
    {
        std::scoped_lock lock(fakes.log->mutex);
        ASSERT_EQ(fakes.log->created.size(), 1u) << "the retry reuses the first service";
        EXPECT_EQ(fakes.log->created[0].destIp, "127.0.0.1");
        EXPECT_EQ(fakes.log->starts, 2);
    }

    EXPECT_TRUE(device.ResetCAN(0));
    EXPECT_TRUE(device.StartCAN(0));
    std::scoped_lock lock(fakes.log->mutex);
    ASSERT_EQ(fakes.log->created.size(), 2u);
    EXPECT_EQ(fakes.log->created[1].destIp, "127.0.0.2");
}

TEST_F(DeviceLifecycle, ServiceKindFollowsModelAndWorkMode) {
    struct Case {
        uint32_t type;
        uint32_t workMode;
        bool isTcp;
    };
    // Only the settings matter here: the client and UDP starts ask the fake for the
    // identity, which it never answers, so that wait is cut short.
    DeviceTimings quick;
    quick.responseMs = 20;
    for (const Case& c : {Case{48, 0, true}, Case{48, 1, true}, Case{49, 0, false}, Case{49, 1, false}}) {
        // The type alone decides between TCP and UDP, while the work mode and the port 4321 are
        // passed through to the service unchanged.
        Device device(c.type, 0, 4321, fakes.Environment(quick));
        uint32_t mode = c.workMode;
        ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &mode));
        ASSERT_TRUE(device.StartCAN(0));
        // Declared after the device, so at the end of each pass the lock is released before the
        // device's destructor stops the service.
        std::scoped_lock lock(fakes.log->mutex);
        const ServiceSettings& s = fakes.log->created.back();
        EXPECT_EQ(s.isTcp, c.isTcp) << c.type;
        EXPECT_EQ(s.workMode, c.workMode);
        EXPECT_EQ(s.srcPort, 4321);
        EXPECT_EQ(s.multicastLoopback, 1u);
    }
}

TEST_F(DeviceLifecycle, SendRawCountsSentAndFailedBytes) {
    Device device(48, 0, 0, fakes.Environment());
    ServerMode(device);
    const uint8_t packet[7] = {0x55, 0x80, 0, 0, 0, 0, 0xD5};
    EXPECT_EQ(device.SendRaw(packet, 7), 0u) << "no service yet";
    EXPECT_EQ(Read(device.Stats().TxFailedBytes), 7u);

    ASSERT_TRUE(device.StartCAN(0));
    EXPECT_EQ(device.SendRaw(packet, 7), 7u);
    EXPECT_EQ(device.SendRaw(nullptr, 7), 0u);
    EXPECT_EQ(device.SendRaw(packet, 0), 0u);
    {
        std::scoped_lock lock(fakes.log->mutex);
        fakes.log->refuseSends = true;
    }
    EXPECT_EQ(device.SendRaw(packet, 7), 0u);
    EXPECT_EQ(Read(device.Stats().TxBytes), 7u);
    // The four parts are the send before any service, the null pointer counted at its announced
    // length, the empty send and the refused one: 21 bytes. The one accepted send went to TxBytes
    // instead.
    EXPECT_EQ(Read(device.Stats().TxFailedBytes), 7u + 7u + 0u + 7u);
}

TEST_F(DeviceLifecycle, StopClearsCountersAndSettingsSurvive) {
    Device device(48, 0, 0, fakes.Environment());
    ServerMode(device);
    uint16_t port = 8080;
    uint32_t on = 1;
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_DEST_PORT, &port));
    ASSERT_TRUE(device.StartCAN(0));
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_SET_RECV_MERGE, &on));
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_SET_TX_ECHO_ALL, &on));
    const uint8_t packet[7] = {0x55, 0x80, 0, 0, 0, 0, 0xD5};
    ASSERT_EQ(device.SendRaw(packet, 7), 7u);
    ASSERT_TRUE(device.ResetCAN(0));

    EXPECT_EQ(Read(device.Stats().TxBytes), 0u);
    // Starts at 7 so that the zero checked below must have been written by the call.
    uint32_t value = 7;
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_GET_RECV_MERGE, &value));
    EXPECT_EQ(value, 0u) << "merged receive is off after a stop";
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_GET_TX_ECHO_ALL, &value));
    EXPECT_EQ(value, 0u);
    // The port is set from a uint16_t but read into a uint32_t. value is 0 at this point, so no
    // leftover upper bits can disturb the comparison with 8080.
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_DEST_PORT, &value));
    EXPECT_EQ(value, 8080u) << "connection settings survive";
}

TEST_F(DeviceLifecycle, DestroyingRunningDeviceStopsIt) {
    {
        Device device(52, 0, 0, fakes.Environment());
        ServerMode(device);
        ASSERT_TRUE(device.StartCAN(3));
        EXPECT_EQ(Alive(), 1);
    }
    EXPECT_EQ(Alive(), 0);
    // Type 52 has four CAN channels, so one totals line, four channel lines and two damage lines
    // make 7, although only channel 3 was started.
    EXPECT_EQ(logs.Count("Device::_StopAndClear<"), 1u + 4u + 2u);
}

TEST_F(DeviceLifecycle, ReceivedBlocksCountBytesPerSenderDecoder) {
    Device device(48, 0, 0, fakes.Environment());
    ServerMode(device);
    ASSERT_TRUE(device.StartCAN(0));
    const uint8_t junk[3] = {1, 2, 3};
    device.DealReceivedData("127.0.0.1:5000", junk, 3);
    device.DealReceivedData("127.0.0.1:5001", junk, 3);
    // Bytes count as they arrive, 3 from each sender, even though these form no packet.
    EXPECT_EQ(Read(device.Stats().RxBytes), 6u);
}

// Starts and resets racing on many threads never create a second live service and
// never leave a thread or service behind.
TEST_F(DeviceLifecycle, ConcurrentStartsAndResetsKeepOneService) {
    Device device(57, 0, 0, fakes.Environment());  // eight channels
    ServerMode(device);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (uint32_t ch = 0; ch < 8; ++ch) {
        // ch is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays valid, as the threads are joined before the test ends.
        threads.emplace_back([&, ch] {
            // Holds the threads until all are created, so that their starts and resets overlap.
            while (!go.load()) {
            }
            const uint8_t packet[7] = {0x55, 0x80, 0, 0, 0, 0, 0xD5};
            for (int i = 0; i < 50; ++i) {
                // Results are not checked, since another thread's reset may stop the service
                // between any two of these calls. Each thread's last act is to reset its own
                // channel, so no channel is left started after the joins.
                device.StartCAN(ch);
                device.SendRaw(packet, 7);
                device.ResetCAN(ch);
            }
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(device.IsRunning());
    std::scoped_lock lock(fakes.log->mutex);
    // maxAlive is the highest number alive at one time. Many services may be created during the
    // race, but each must be gone before the next one appears.
    EXPECT_EQ(fakes.log->maxAlive, 1);
    EXPECT_EQ(fakes.log->alive, 0);
}

}  // namespace
}  // namespace ternlink
