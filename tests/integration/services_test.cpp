// The device services through the exported functions against the simulator: what the
// library asks, the simulator answers, and the application gets back. Each case runs
// over the TCP client and UDP; the client list codes run over the TCP server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "sim_fixture.h"

namespace ternlink::test {
namespace {

using std::chrono::seconds;

// Cases script the simulator's model through WithModel or start a traffic plan where they need
// prepared answers, call the exported functions, and then check what came back or what the
// simulator recorded. The work usually hangs on order: the model is set before the library asks,
// and packets are waited for before they are indexed. Over UDP the fixture raises the model number
// by one, so the parameterized cases address the device through Type(); the server case can write
// 48 itself. Return codes are part of the checks, mostly 1 for success and 0 for refusal.
class Services : public ::testing::TestWithParam<Link> {};

TEST_P(Services, IdentityStateTextsAndChannelValues) {
    SimDevice device(GetParam(), 48);
    // WithModel hands back what the lambda returns, which is how lastConfig() is fetched in other
    // cases; here the 0 is only a value to return.
    device.sim->WithModel([](sim::DeviceModel& m) {
        m.identity = {"TERNLINK-A2 bench unit", "V2.03.07", "V1.10.00", "SN0123456789"};
        m.stateTexts[0] = "bus ok";
        m.stateTexts[3] = "temperature 41 C";
        m.canChannels[1].remain = 777;
        return 0;
    });
    ASSERT_TRUE(device.Start(0));

    tagYCAN_DEVICE_INF inf{};
    ASSERT_EQ(YCAN_GetDeviceInf(device.dev, &inf), 1u);
    EXPECT_EQ(std::string(inf.modelName, strnlen(inf.modelName, sizeof inf.modelName)), "TERNLINK-A2 bench unit");
    EXPECT_EQ(std::string(inf.serialNumber, strnlen(inf.serialNumber, sizeof inf.serialNumber)), "SN0123456789");
    // Each version text is packed into 16 bits below the top bit: V2.03.07 gives 0x8000 + 0x2000 +
    // 0x300 + 7 = 0xA307, and V1.10.00 gives 0x9A00, the 10 being decimal and landing as 0xA.
    EXPECT_EQ(inf.fwVersion, 0x8000 | (2 << 12) | (3 << 8) | 7);
    EXPECT_EQ(inf.hwVersion, 0x8000 | (1 << 12) | (10 << 8));
    EXPECT_EQ(inf.version3, 0x0100);
    EXPECT_EQ(inf.canChannels, 2);

    struct Case {
        uint32_t code;
        std::string text;
    };
    // The codes count from one and the model's texts from zero, so TEXT_1 reads stateTexts[0] and
    // TEXT_4 reads stateTexts[3].
    for (const Case& c : {Case{YCAN_REF_STATE_TEXT_1, "bus ok"}, Case{YCAN_REF_STATE_TEXT_4, "temperature 41 C"}}) {
        char buffer[64];
        // Filled with a non-zero byte, so the terminator that strlen finds below has to come from
        // the call.
        std::memset(buffer, 'x', sizeof buffer);
        tagYCANTextBuffer text{buffer, sizeof buffer, 0};
        ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 0, c.code, &text), 1u) << c.code;
        EXPECT_NE(std::string(buffer).find(c.text), std::string::npos) << buffer;
        // The reported length counts the terminator: a bare "bus ok" would give 7.
        EXPECT_EQ(text.length, std::strlen(buffer) + 1);
    }

    uint32_t remain = 0;
    ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 1, YCAN_REF_CHANNEL_REMAIN, &remain), 1u);
    EXPECT_EQ(remain, 777u);
    EXPECT_EQ(YCAN_SetReference(device.Type(), 0, 1, YCAN_REF_CHANNEL_COMMAND, nullptr), 1u);
    // Five matches the calls since the start: one device info, two state texts, one remain and one
    // channel command. The command hands nothing back, so its arrival shows only here.
    ASSERT_TRUE(device.sim->WaitForPackets(sim::PACKET_TYPE_REQUEST, 5, seconds(5)));
}

TEST_P(Services, LinChannelConfigurationTransmitAndInfo) {
    SimDevice device(GetParam(), 64);  // four LIN channels
    device.sim->WithModel([](sim::DeviceModel& m) {
        m.linChannels[2] = {.size = 64, .remain = 60};
        return 0;
    });
    // No Start() here: that would start a CAN channel. YCAN_StartLIN has to bring up the link
    // itself, and the configuration is read right after it returns, so it must have reached the
    // simulator by then.
    tagYCANLinInit init{1, 2, 0, 19200};
    const YCANChannelHandle lin = YCAN_InitLIN(device.dev, 2, &init);
    // A channel handle is the device handle with its low byte replaced by the channel number, here
    // 2.
    ASSERT_EQ(lin, device.Channel(2));
    ASSERT_EQ(YCAN_StartLIN(lin), 1u);
    const std::string config = device.sim->WithModel([](sim::DeviceModel& m) { return m.lastConfig(); });
    // The searches include the tab after the colon, so they depend on the JSON being printed in
    // that layout as well as on its values.
    EXPECT_NE(config.find("\"LIN2\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"Enable\":\t1"), std::string::npos) << config;
    EXPECT_NE(config.find("\"IsMaster\":\t1"), std::string::npos) << config;
    EXPECT_NE(config.find("\"Baudrate\":\t19200"), std::string::npos) << config;
    EXPECT_NE(config.find("\"Feature\":\t1"), std::string::npos) << config;

    uint32_t size = 0, remain = 0;
    ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 2, YCAN_REF_LIN_SIZE, &size), 1u);
    ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 2, YCAN_REF_LIN_REMAIN, &remain), 1u);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(remain, 60u);

    tagYCANLinMsg headers[2]{};
    headers[0].payload.msg.pid = 0x11;
    headers[1].payload.msg.pid = 0x22;
    EXPECT_EQ(YCAN_TransmitLIN(lin, headers, 2), 2u);
    ASSERT_TRUE(device.sim->WaitForPackets(sim::PACKET_TYPE_LIN, 1, seconds(5)));
    const auto sent = device.sim->ReceivedOfType(sim::PACKET_TYPE_LIN);
    // Both headers travel in one packet: a single packet is waited for, and it must hold two
    // entries in the order given.
    ASSERT_EQ(sent[0].packet.lin.size(), 2u);
    EXPECT_EQ(sent[0].packet.lin[1].pid, 0x22);

    ASSERT_EQ(YCAN_ResetLIN(lin), 1u);
    const std::string reset = device.sim->WithModel([](sim::DeviceModel& m) { return m.lastConfig(); });
    // Resetting sends a configuration too, this time with the channel disabled.
    EXPECT_NE(reset.find("\"Enable\":\t0"), std::string::npos) << reset;
}

TEST_P(Services, PeriodicSendListIsAppliedAndReadBack) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    for (uint16_t index : {0, 5}) {
        tagYCANAutoSend entry{};
        entry.enable = 1;
        entry.index = index;
        // Interval and id both follow from the index, so a record read back can be checked alone:
        // index 5 must carry interval 105 and id 0x305.
        entry.interval = 100u + index;
        entry.frame.frame.id = 0x300u + index;
        entry.frame.frame.length = 8;
        ASSERT_EQ(YCAN_SetReference(device.Type(), 0, 0, YCAN_REF_ADD_AUTO_SEND, &entry), 1u);
    }
    ASSERT_EQ(YCAN_SetReference(device.Type(), 0, 0, YCAN_REF_APPLY_AUTO_SEND, nullptr), 1u);
    ASSERT_TRUE(device.sim->WaitForPackets(sim::PACKET_TYPE_AUTO_SEND, 1, seconds(5)));

    uint32_t count = 0;
    // The count comes first because the records call takes no buffer size; the vector has to be
    // large enough for what the device reports.
    ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 0, YCAN_REF_AUTO_SEND_COUNT, &count), 1u);
    ASSERT_GE(count, 2u);
    std::vector<tagYCANAutoSend> records(count);
    ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 0, YCAN_REF_AUTO_SEND_RECORDS, records.data()), 1u);
    int found = 0;
    for (const tagYCANAutoSend& r : records) {
        // The count may exceed the two entries added, so other records are passed over and found
        // proves that both came back.
        if (r.enable == 1 && (r.index == 0 || r.index == 5)) {
            EXPECT_EQ(r.interval, 100u + r.index);
            // The mask keeps the 29 identifier bits, whatever the top three bits carry.
            EXPECT_EQ(r.frame.frame.id & 0x1FFFFFFF, 0x300u + r.index);
            ++found;
        }
    }
    EXPECT_EQ(found, 2);

    ASSERT_EQ(YCAN_SetReference(device.Type(), 0, 0, YCAN_REF_CLEAR_AUTO_SEND, nullptr), 1u);
    tagYCANAutoSend bad{};
    // Apart from this index the entry is zero, and adding it must be refused with 0.
    bad.index = 32;
    EXPECT_EQ(YCAN_SetReference(device.Type(), 0, 0, YCAN_REF_ADD_AUTO_SEND, &bad), 0u);
}

TEST_P(Services, UdsExchangesPositiveNegativeAndShortBuffer) {
    SimDevice device(GetParam(), 48);
    device.sim->WithModel([](sim::DeviceModel& m) {
        m.uds.delayMs = 50;  // the device polls as running for a while
        return 0;
    });
    ASSERT_TRUE(device.Start(0));
    const uint8_t request[] = {0x10, 0x03};
    tagYCANUdsRequest req{};
    req.ReqID = 7;
    // The service id is given twice, here and as the first byte of Data.
    req.SID = 0x10;
    req.Timeout = 1000;
    req.Data = request;
    req.DateLen = sizeof request;
    tagYCANUdsResponse res{};
    uint8_t data[16] = {};
    ASSERT_EQ(YCAN_UDS_Request(device.dev, &req, &res, data, sizeof data), 1u);
    EXPECT_EQ(res.Status, 0);
    EXPECT_EQ(res.RespType, 1);
    // EXPECT_EQ takes its arguments by reference, which must not bind to a misaligned field, hence
    // the copy.
    const uint32_t answered = res.u.pos.DateLen;  // unaligned in the packed record
    EXPECT_EQ(answered, 2u);
    // A positive UDS answer repeats the service id plus 0x40: 0x10 becomes 0x50, followed by the
    // session 0x03.
    EXPECT_EQ(data[0], 0x50);
    EXPECT_EQ(data[1], 0x03);

    uint8_t tiny[1] = {};
    req.ReqID = 8;
    // One byte of room against the two-byte answer 50 03 gives the separate return value 5.
    EXPECT_EQ(YCAN_UDS_Request(device.dev, &req, &res, tiny, sizeof tiny), 5u) << "the answer does not fit";

    device.sim->WithModel([](sim::DeviceModel& m) {
        m.uds.delayMs = 0;
        m.uds.respType = 0;  // a negative answer
        return 0;
    });
    req.ReqID = 9;
    // A refusal by the device is still a completed exchange, so the call returns 1 and the refusal
    // shows only in the response record.
    ASSERT_EQ(YCAN_UDS_Request(device.dev, &req, &res, data, sizeof data), 1u);
    EXPECT_NE(res.RespType, 1);
    // In UDS 0x7F marks a negative response, and 0x31 means request out of range.
    EXPECT_EQ(res.u.neg.NegCode, 0x7F);
    EXPECT_EQ(res.u.neg.NegErr, 0x31);

    // The 9 is the ReqID of the exchange that has just ended; the control call must still return
    // 1.
    tagYCANUdsCtrlRequest ctrl{9, 0};
    tagYCANUdsCtrlResponse ctrlRes{};
    EXPECT_EQ(YCAN_UDS_Control(device.dev, &ctrl, &ctrlRes), 1u);
}

TEST_P(Services, DynamicConfigurationAuthenticationAndTimedRequest) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));

    struct Setting {
        const char* key;
        const char* value;
    };
    for (const Setting& s :
         {Setting{"CAN0_ENABLE", "1"}, Setting{"CAN0_NOMINALBAUD", "500000"}, Setting{"CAN1_DATABAUD", "2000000"}}) {
        // A record is the key at offset 0 and the value at offset 64, both zero-terminated.
        // "500000" needs 64 + 6 + 1 = 71 bytes, and the zero fill covers the gap after the key.
        std::vector<char> record(64 + std::strlen(s.value) + 1, 0);
        std::strcpy(record.data(), s.key);
        std::strcpy(record.data() + 64, s.value);
        ASSERT_EQ(YCAN_SetReference(device.Type(), 0, 0, YCAN_REF_DYNAMIC_CFG, record.data()), 1u) << s.key;
    }
    int32_t flag = 0;
    ASSERT_EQ(YCAN_SetReference(device.Type(), 0, 0, YCAN_REF_APPLY_DYNAMIC_CFG, &flag), 1u);
    const std::string config = device.sim->WithModel([](sim::DeviceModel& m) { return m.lastConfig(); });
    // Only the keys that were set appear, those of one channel merged. A bit lasts (1 + TSEG1 +
    // TSEG2) * BRP clocks: 40 * 2 = 80 at 500000 and 20 * 1 = 20 at 2000000, and both products
    // come to 40 MHz.
    EXPECT_EQ(config,
              "{\"CAN\":{\"CAN0\":{\"Enable\":1,\"NominalBaud\":{\"TSEG1\":31,\"TSEG2\":8,\"SJW\":8,\"BRP\":2}},"
              "\"CAN1\":{\"DataBaud\":{\"TSEG1\":15,\"TSEG2\":4,\"SJW\":4,\"BRP\":1}}}}");

    sim::AuthBlock key{};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    device.sim->WithModel([&](sim::DeviceModel& m) {
        m.authKey = key;
        return 0;
    });
    // The first 16 bytes go in as the challenge, and the answer comes back in the last 16.
    uint8_t block[32] = {};
    for (int i = 0; i < 16; ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 0, YCAN_REF_VERIFY_DEVICE, block), 1u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(block[16 + i], static_cast<uint8_t>(i ^ key[static_cast<size_t>(i)])) << i;
    }

    // Eight different bytes, so a swapped or shortened value would not compare equal.
    uint64_t time = 0x0102030405060708ull;
    ASSERT_EQ(YCAN_SetReference(device.Type(), 0, 0, YCAN_REF_DEVICE_TIME, &time), 1u);
    ASSERT_TRUE(device.sim->WaitForPackets(sim::PACKET_TYPE_DEV_REQ, 1, seconds(5)));
    EXPECT_EQ(device.sim->ReceivedOfType(sim::PACKET_TYPE_DEV_REQ)[0].packet.devTime, time);
}

TEST_P(Services, BusUsageAndGpsReports) {
    SimDevice device(GetParam(), 48);
    ASSERT_TRUE(device.Start(0));
    sim::TrafficPlan plan;
    plan.kinds = {sim::TrafficKind::kBusUsage, sim::TrafficKind::kGps};
    plan.channels = {1};
    plan.itemsPerPacket = 3;
    plan.count = 2;
    ASSERT_TRUE(device.Stream(plan));

    tagYCANBusUsage usage{};
    // The end of the stream does not mean the library has filed the reports, hence the polling.
    // The poll that succeeds also takes the report, so usage is filled by that call.
    ASSERT_TRUE(WaitUntil([&] { return YCAN_GetReference(device.Type(), 0, 1, YCAN_REF_BUS_USAGE, &usage) == 1; },
                          kWaitLimit, "a bus usage report"));
    EXPECT_EQ(usage.channel, 1);
    EXPECT_EQ(YCAN_GetReference(device.Type(), 0, 1, YCAN_REF_BUS_USAGE, &usage), 0u) << "a report is handed out once";

    tagYCANGpsData fixes[8]{};
    tagYCANGpsRead read{fixes, 8, 0, 2000, {}};
    ASSERT_EQ(YCAN_GetReference(device.Type(), 0, 0, YCAN_REF_GPS_READ, &read), 1u);
    // There is room for eight fixes, but read reports the three that arrived.
    EXPECT_EQ(read.read, 3u);
    EXPECT_NE(fixes[0].gpsFlags & 1, 0u) << "the simulator's fixes carry a valid time";
}

// LinkName supplies the suffix of the test names, as in BusUsageAndGpsReports/Udp; gtest wants
// these unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Transports, Services, ::testing::Values(Link::kTcpClient, Link::kUdp),
                         [](const auto& info) { return std::string(LinkName(info.param)); });

// The client list of a device in server work mode, with the simulator as its client.
TEST(ServerClients, ListedAndDisconnected) {
    SimDevice device(Link::kTcpServer, 48);
    // Starts at 99 so that a call leaving it untouched cannot pass for a count of zero.
    uint32_t count = 99;
    ASSERT_EQ(YCAN_GetReference(48, 0, 0, YCAN_REF_CLIENT_COUNT, &count), 1u);
    EXPECT_EQ(count, 0u) << "nothing before the start";
    ASSERT_TRUE(device.Start(0));
    ASSERT_EQ(YCAN_GetReference(48, 0, 0, YCAN_REF_CLIENT_COUNT, &count), 1u);
    // No wait is needed: over the server link, Start() returns true only once the library lists a
    // client.
    EXPECT_EQ(count, 1u);

    tagYCANClientInfo info{};
    info.index = 0;
    ASSERT_EQ(YCAN_GetReference(48, 0, 0, YCAN_REF_CLIENT_INFO, &info), 1u);
    EXPECT_STREQ(info.address, "127.0.0.1");
    EXPECT_NE(info.port, 0u);
    // With a single client, index 0 is the last valid one.
    info.index = 1;
    EXPECT_EQ(YCAN_GetReference(48, 0, 0, YCAN_REF_CLIENT_INFO, &info), 0u);

    // Taken before the close, since the simulator may reconnect before the next line runs.
    const uint32_t connections = device.sim->ConnectionCount();
    info.index = 0;
    // Read again after the failed query, because the close call is given this record.
    ASSERT_EQ(YCAN_GetReference(48, 0, 0, YCAN_REF_CLIENT_INFO, &info), 1u);
    ASSERT_EQ(YCAN_SetReference(48, 0, 0, YCAN_REF_CLOSE_CLIENT, &info), 1u);
    EXPECT_EQ(YCAN_SetReference(48, 0, 0, YCAN_REF_CLOSE_CLIENT, &info), 0u) << "already gone";
    // The simulator sees the close and connects again, as a device does.
    EXPECT_TRUE(device.sim->WaitForConnectionCount(connections + 1, seconds(10)));
}

}  // namespace
}  // namespace ternlink::test
