// LIN channels: the configuration sent at start and reset, which starts and resets
// stop the device, header requests, publish and subscribe tables and the per-channel
// size and remain values.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "device/service_fixture.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::FakeDevice;
using test::ResponseTo;
using test::SentPacket;

// The tests drive a Device through the fake transport while a scripted peer answers its requests,
// then check return values, log lines and recorded packets. InitLIN stores a channel's settings,
// StartLIN sends them as an enabled configuration, and ResetLIN sends them again with Enable at 0.
// The script reads the fixture's configResult at each answer, so a test can turn acceptance into
// refusal between two calls. Tests that count packets take a baseline first and compare only what
// was added.
constexpr uint32_t kLinModel = 64;  // four CAN and four LIN channels

// Compared as a whole string, so tabs, line breaks and key order all count. The channel appears
// only in the key name: ConfigText(2, ...) gives "LIN2".
std::string ConfigText(int channel, int enable, int master, int baud, int feature) {
    const std::string n = std::to_string(channel);
    return "{\n\t\"LIN\":\t{\n\t\t\"LIN" + n + "\":\t{\n\t\t\t\"Enable\":\t" + std::to_string(enable) +
           ",\n\t\t\t\"IsMaster\":\t" + std::to_string(master) + ",\n\t\t\t\"Baudrate\":\t" + std::to_string(baud) +
           ",\n\t\t\t\"Feature\":\t" + std::to_string(feature) + "\n\t\t}\n\t}\n}";
}

class LinChannelService : public test::ServiceTest {
protected:
    // Answers the identity and the configuration requests (with configResult), and the
    // LIN channel query with Chn 1, Size 10, Remain 7.
    FakeDevice::Script Script() {
        // The lambda captures the fixture, so a peer built from this script must not outlive the
        // test body.
        return test::WithIdentity([this](const SentPacket& packet) -> std::vector<Bytes> {
            if (!packet.IsRequest()) {
                return {};
            }
            // The values are fixed whichever channel is asked for, so a test has to ask for
            // channel 1 to match Chn.
            if (packet.Command() == 8) {
                return {ResponseTo(packet, 1, std::string("{\"Chn\":1,\"Size\":10,\"Remain\":7}"))};
            }
            // Every other command ends here, not only the configuration, and is judged by the
            // result byte alone because the body is empty.
            return {ResponseTo(packet, configResult.load(), Bytes{})};
        });
    }

    // Keeps the order of sending, so back() is the latest configuration.
    std::vector<SentPacket> ConfigRequests(FakeDevice& peer) {
        std::vector<SentPacket> out;
        for (const SentPacket& request : peer.Requests()) {
            if (request.Command() == 6) {
                out.push_back(request);
            }
        }
        return out;
    }

    // Services constructed minus services destroyed: 0 means the device has let go of its service,
    // not merely stopped it.
    int Alive() {
        std::scoped_lock lock(fakes.log->mutex);
        return fakes.log->alive;
    }

    // 1 accepts and 0 refuses. Atomic because the script may read it on another thread than the
    // one that sets it.
    std::atomic<uint8_t> configResult{1};
};

// InitLIN accepts channels 0 to 3 even on a model without LIN; the model is checked only by
// StartLIN.
TEST_F(LinChannelService, InitChecksOnlyTheTableBound) {
    Device device(48, 0, 0, fakes.Environment());  // no LIN channels
    const tagYCANLinInit init{1, 2, 0, 19200};
    EXPECT_FALSE(device.InitLIN(4, &init));
    EXPECT_FALSE(device.InitLIN(0, nullptr));
    EXPECT_TRUE(device.InitLIN(3, &init));
    EXPECT_EQ(device.StartLIN(3), 0) << "the model has no LIN channel 3";
    // An empty list shows that the start failed before a service was even made.
    std::scoped_lock lock(fakes.log->mutex);
    EXPECT_EQ(fakes.log->created.size(), 0u);
}

TEST_F(LinChannelService, StartSendsTheChannelsConfigurationOnce) {
    struct Case {
        uint8_t checksumMode;
        int feature;
    };
    // Only checksum mode 2 gives Feature 1; modes 1 and 3 both give 0.
    for (const Case& c : {Case{2, 1}, Case{1, 0}, Case{3, 0}}) {
        SCOPED_TRACE(c.checksumMode);
        // Declared before the device, so the device is destroyed first, while its peer still
        // exists.
        FakeDevice peer(fakes, Script());
        // Subtracted below, so requests recorded in an earlier pass do not count for this one.
        const size_t before = ConfigRequests(peer).size();
        Device device(kLinModel, 0, 0, fakes.Environment());
        const tagYCANLinInit init{1, c.checksumMode, 0, 19200};
        ASSERT_TRUE(device.InitLIN(0, &init));
        EXPECT_EQ(device.StartLIN(0), 1);
        EXPECT_EQ(device.StartLIN(0), 1) << "already started: nothing sent";
        const auto configs = ConfigRequests(peer);
        ASSERT_EQ(configs.size() - before, 1u);
        EXPECT_EQ(configs.back().BodyText(), ConfigText(0, 1, 1, 19200, c.feature)) << "no terminating zero";
    }
    // One line per pass: the second StartLIN of a pass succeeds without logging another start.
    EXPECT_EQ(logs.Count(" : Device LIN :0 start success!\n"), 3u);
}

TEST_F(LinChannelService, RefusedConfigurationFailsTheStartButKeepsTheDevice) {
    FakeDevice peer(fakes, Script());
    configResult = 0;
    Device device(kLinModel, 0, 0, fakes.Environment());
    const tagYCANLinInit init{0, 0, 0, 9600};
    ASSERT_TRUE(device.InitLIN(1, &init));
    EXPECT_EQ(device.StartLIN(1), 0);
    EXPECT_EQ(logs.Count(" : Device LIN :1 start failed!\n"), 1u);
    EXPECT_EQ(logs.Count("[ERR] Device::StartLIN<"), 0u) << "an information line";
    EXPECT_EQ(Alive(), 1) << "the device stays started";
    EXPECT_EQ(device.ResetLIN(4), 0);
    // The one request is the refused start; channel 4 lies past the table and adds none.
    EXPECT_EQ(ConfigRequests(peer).size(), 1u) << "a bad reset sends nothing";
}

TEST_F(LinChannelService, ResetSendsDisabledConfigurationAndTheLastResetStops) {
    FakeDevice peer(fakes, Script());
    Device device(kLinModel, 0, 0, fakes.Environment());
    const tagYCANLinInit init{1, 0, 0, 19200};
    ASSERT_TRUE(device.InitLIN(0, &init));
    ASSERT_TRUE(device.InitLIN(2, &init));
    ASSERT_EQ(device.StartLIN(0), 1);
    ASSERT_EQ(device.StartLIN(2), 1);

    // Set only after both starts, so it affects the resets alone.
    configResult = 0;
    EXPECT_EQ(device.ResetLIN(0), 1) << "LIN 2 still runs; the refusal only shows in the log";
    EXPECT_EQ(logs.Count(" : Device LIN :0 Reset result:0!\n"), 1u);
    EXPECT_EQ(Alive(), 1);
    // Only Enable drops to 0; master role and baud rate stay as InitLIN stored them.
    EXPECT_EQ(ConfigRequests(peer).back().BodyText(), ConfigText(0, 0, 1, 19200, 0));

    configResult = 1;
    EXPECT_EQ(device.ResetLIN(2), 1);
    EXPECT_EQ(logs.Count(" : Device LIN :2 Reset result:1!\n"), 1u);
    EXPECT_EQ(Alive(), 0) << "the last started channel stopped the device";
    EXPECT_EQ(device.ResetLIN(2), 0) << "no device to stop";
}

TEST_F(LinChannelService, OnlyAMasterSendsHeaderRequests) {
    FakeDevice peer(fakes, Script());
    Device device(kLinModel, 0, 0, fakes.Environment());
    StartQuiet(device);
    // One message more than a packet takes, to force a split.
    std::vector<tagYCANLinMsg> msgs(61);
    for (size_t i = 0; i < msgs.size(); ++i) {
        msgs[i].payload.msg.pid = static_cast<uint8_t>(i % 64);
    }
    const tagYCANLinInit slave{0, 0, 0, 19200};
    ASSERT_TRUE(device.InitLIN(0, &slave));
    // Taken after the start, so only what TransmitLIN sends is counted.
    const size_t before = peer.Sent().size();
    EXPECT_EQ(device.TransmitLIN(0, msgs.data(), 61), 0u);
    EXPECT_EQ(peer.Sent().size(), before);

    // A second InitLIN changes the role at once; no StartLIN is needed in between.
    const tagYCANLinInit master{1, 0, 0, 19200};
    ASSERT_TRUE(device.InitLIN(0, &master));
    EXPECT_EQ(device.TransmitLIN(0, msgs.data(), 61), 61u);
    const auto sent = peer.Sent();
    // 61 messages of 24 bytes become one packet of 60 (1440 bytes) and one of 1 (24 bytes).
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].type, 0x06);
    EXPECT_EQ(sent[before].payload.size(), 60u * 24);
    EXPECT_EQ(sent[before + 1].payload.size(), 24u);
    EXPECT_EQ(device.TransmitLIN(4, msgs.data(), 1), 0u);
    EXPECT_EQ(device.TransmitLIN(0, nullptr, 1), 0u);
    EXPECT_EQ(device.TransmitLIN(0, msgs.data(), 0), 0u);
}

TEST_F(LinChannelService, PublishAndSubscribeTablesNeedNoMaster) {
    FakeDevice peer(fakes, Script());
    Device device(kLinModel, 0, 0, fakes.Environment());
    StartQuiet(device);
    // InitLIN is not called for channel 1 here, so the tables cannot depend on a role set by the
    // test.
    tagYCANLinSubscribe subscribe[3] = {{1, 8, 0, {}}, {2, 0xFF, 3, {}}, {3, 4, 1, {}}};
    tagYCANLinPublish publish[2] = {{4, 2, {0xA, 0xB}, 2, {}}, {5, 8, {}, 0, {}}};
    const size_t before = peer.Sent().size();
    EXPECT_EQ(device.SetLINSubscribe(1, subscribe, 3), 3u);
    EXPECT_EQ(device.SetLINPublish(1, publish, 2), 2u);
    const auto sent = peer.Sent();
    // Each call sends its whole table as one packet, so three subscribe entries make 72 bytes.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].payload.size(), 3u * 24);
    EXPECT_EQ(device.SetLINSubscribe(4, subscribe, 3), 0u);
    EXPECT_EQ(device.SetLINPublish(1, nullptr, 2), 0u);
    EXPECT_EQ(device.SetLINPublish(1, publish, 0), 0u);
}

TEST_F(LinChannelService, SizeAndRemainComeFromTheChannelQuery) {
    FakeDevice peer(fakes, Script());
    Device device(kLinModel, 0, 0, fakes.Environment());
    StartQuiet(device);
    uint32_t value = 0;
    ASSERT_TRUE(device.GetReference(1, YCAN_REF_LIN_SIZE, &value));
    EXPECT_EQ(value, 10u);
    ASSERT_TRUE(device.GetReference(1, YCAN_REF_LIN_REMAIN, &value));
    EXPECT_EQ(value, 7u);
    // The last request belongs to the remain query, which uses the same command 8 as the size
    // query.
    const SentPacket request = peer.Requests().back();
    EXPECT_EQ(request.Command(), 8);
    EXPECT_EQ(request.Body(), test::TextBytes("{\r\n\"Chn\":1\r\n}"));
    EXPECT_FALSE(device.GetReference(4, YCAN_REF_LIN_SIZE, &value));
    // On a model without LIN even channel 0 fails, whereas the first device fails only from
    // channel 4 on.
    Device noLin(48, 0, 0, fakes.Environment());
    EXPECT_FALSE(noLin.GetReference(0, YCAN_REF_LIN_REMAIN, &value));
}

}  // namespace
}  // namespace ternlink
