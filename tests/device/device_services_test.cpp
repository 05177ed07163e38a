// Device information and state: the identity record, version words, state texts, the
// remain value, bus-usage reports, GPS reads and the TCP server's client codes, with
// the test playing the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/service_fixture.h"
#include "device/services/device_info.h"
#include "transport/cc_socket.h"
#include "transport/tcp_server.h"

namespace ternlink {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeDevice;
using test::Packet;
using test::ResponseTo;
using test::SentPacket;

// Plays the device's side of queries and pushed reports and checks what Device hands to its
// caller. A FakeDevice script turns each sent packet into answers, so a test can compare both the
// result and the requests that were made. Bus-usage and GPS data run the other way: the test
// delivers a packet, then reads until the records turn up. The client tests swap the service
// factory instead, for a real TCP server or a fake with a client list. The version parser is
// tested alone, without a device.
TEST(ParseVersion, KeepsDigitsAndDotsAndPacksThreeParts) {
    struct Case {
        const char* text;
        uint16_t word;
    };
    // The word has bit 15 set, then three bits for the first part, four for the second and eight
    // for the third: "V2.3.12" gives 0xA30C. Larger parts lose their upper bits, so "9.17.300"
    // becomes 1, 1 and 44, which is 0x912C. Missing parts are 0 and a fourth is ignored.
    const Case cases[] = {
        {"V1.00.00", 0x9000},         {"V2.3.12", 0xA30C},  {"V1.10", 0x9A00},   {"V3", 0xB000},     {"", 0x8000},
        {"no digits", 0x8000},        {"9.17.300", 0x912C}, {"1.2.3.4", 0x9203}, {"v-1.x2", 0x9200}, {nullptr, 0x8000},
        {"99999999999999.1", 0xF100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseVersion(c.text), c.word) << (c.text ? c.text : "(null)");
    }
}

// Answers the identity request with the given text; everything else goes unanswered.
FakeDevice::Script Identity(std::string text) {
    // The script is called after this function has returned, so it keeps its own copy of text. The
    // 1 given to ResponseTo marks success; with 0 there the query fails, as the failed state text
    // test shows.
    return [text](const SentPacket& packet) -> std::vector<Bytes> {
        if (packet.IsRequest() && packet.Command() == 1) {
            return {ResponseTo(packet, 1, text)};
        }
        return {};
    };
}

// Copies the whole record, reserved bytes included, so a comparison covers bytes that have no
// check of their own.
Bytes RecordBytes(const tagYCAN_DEVICE_INF& info) {
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    return Bytes(p, p + sizeof info);
}

Bytes Padded(const std::string& text, size_t size) {
    Bytes out(text.begin(), text.end());
    out.resize(size, 0);
    return out;
}

class DeviceInfo : public test::ServiceTest {};

TEST_F(DeviceInfo, EmulatedIdentityFillsTheRecordAndIsAskedOnce) {
    FakeDevice peer(fakes, Identity(test::kEmulatedIdentity));
    Device device(52, 0, 0, fakes.Environment());  // four CAN channels
    ASSERT_TRUE(device.StartCAN(0));
    tagYCAN_DEVICE_INF info;
    // A filler other than zero exposes any byte the call fails to write, in the reserved tail as
    // well.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_TRUE(device.GetDeviceInf(&info));

    // Little-endian words: 0x9000 twice for version 1.0.0, 0x0100 twice, then a zero word and the
    // channel count, 11 bytes in all. With 20 for the serial number and 40 for the model that
    // makes 71, and zeros fill the record up to 80.
    Bytes expected{0x00, 0x90, 0x00, 0x90, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 4};
    const Bytes sn = Padded("1234567890", 20);
    const Bytes model = Padded("Emulator Device", 40);
    expected.insert(expected.end(), sn.begin(), sn.end());
    expected.insert(expected.end(), model.begin(), model.end());
    expected.resize(80, 0);
    EXPECT_EQ(RecordBytes(info), expected);

    ASSERT_TRUE(device.GetDeviceInf(&info));
    EXPECT_EQ(peer.Requests().size(), 1u) << "the start asked; the cached record answers later calls";
    EXPECT_FALSE(device.GetDeviceInf(nullptr));
}

TEST_F(DeviceInfo, LongSerialAndModelAreCutWithoutTerminator) {
    const std::string sn(25, 'S');
    const std::string model(45, 'M');
    FakeDevice peer(fakes, Identity("{\"Model\":\"" + model + "\",\"SN\":\"" + sn + "\",\"Hardware\":\"V2.3.12\"}"));
    Device device(48, 0, 0, fakes.Environment());
    ASSERT_TRUE(device.StartCAN(0));
    tagYCAN_DEVICE_INF info{};
    ASSERT_TRUE(device.GetDeviceInf(&info));
    // A full field has no zero byte at its end, so the length is given explicitly; reading it as a
    // C string would run on into the bytes behind it.
    EXPECT_EQ(std::string(info.serialNumber, sizeof info.serialNumber), sn.substr(0, 20));
    EXPECT_EQ(std::string(info.modelName, sizeof info.modelName), model.substr(0, 40));
    EXPECT_EQ(info.hwVersion, 0xA30C);
    EXPECT_EQ(info.fwVersion, 0x8000) << "missing: the empty text";
    EXPECT_EQ(info.reserved2[0], 0);
}

TEST_F(DeviceInfo, UnusableAnswersLeaveTheCachedRecordAndAreAskedAgain) {
    struct Case {
        const char* name;
        std::string answer;
        bool parses;
    };
    // Text that does not parse leaves the record made at the start: hardware version 0 and the
    // name from the model table. JSON with wrong types still counts as an answer, and its fields
    // are read as empty texts, which gives version 0x8000 and empty names.
    const Case cases[] = {
        {"not JSON", "Model: X", false},
        {"cut JSON", "{\"Model\":\"X", false},
        {"wrong types", "{\"Model\":7,\"SN\":[1],\"Firmware\":{},\"Hardware\":null}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice peer(fakes, Identity(c.answer));
        const size_t before = peer.Requests().size();  // the fake's log spans the cases
        Device device(48, 0, 0, fakes.Environment());
        ASSERT_TRUE(device.StartCAN(0));
        tagYCAN_DEVICE_INF info{};
        ASSERT_TRUE(device.GetDeviceInf(&info)) << "true whenever a record is given";
        EXPECT_EQ(info.version3, 0x0100);
        EXPECT_EQ(info.canChannels, 2);
        EXPECT_EQ(info.hwVersion, c.parses ? 0x8000 : 0);
        EXPECT_EQ(std::string(info.modelName), c.parses ? "" : "TERNLINK-A2-TCP");
        EXPECT_EQ(info.serialNumber[0], 0);
        // The start sends the first request. GetDeviceInf sends a second one only if that answer
        // did not parse.
        EXPECT_EQ(peer.Requests().size() - before, c.parses ? 1u : 2u) << "an unparsed answer is asked for again";
    }
}

TEST_F(DeviceInfo, SilentDeviceGivesTheRecordOfTheStart) {
    FakeDevice peer(fakes, {});
    Device device(48, 0, 0, fakes.Environment(Quick(50)));
    ASSERT_TRUE(device.StartCAN(0)) << "a failed identity query does not fail the start";
    tagYCAN_DEVICE_INF info{};
    ASSERT_TRUE(device.GetDeviceInf(&info));
    EXPECT_STREQ(info.modelName, "TERNLINK-A2-TCP");
    EXPECT_EQ(info.version4, 0x0100);
    // One timeout belongs to the start and one to GetDeviceInf, which asks again because nothing
    // was cached from an answer.
    EXPECT_EQ(logs.Count(" : Response Data Response Timeout\n"), 2u);
}

// ---- state texts ----

TEST_F(DeviceInfo, StateTextsAskTheirKindAndFitTheCallersBuffer) {
    FakeDevice peer(fakes, [](const SentPacket& packet) -> std::vector<Bytes> {
        return {ResponseTo(packet, 1, std::string("0123456789"))};
    });
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    // Codes 35 to 38 ask for types 1 to 4, so code 36 must send "Type":2.
    for (uint32_t code = 35; code <= 38; ++code) {
        char buffer[4] = {'x', 'x', 'x', 'x'};
        char guard[4] = {'g', 'g', 'g', 'g'};
        tagYCANTextBuffer text{buffer, sizeof buffer, 0};
        ASSERT_TRUE(device.GetReference(0, code, &text)) << code;
        // The length is that of the full text, ten digits and the zero byte, even though only 4
        // bytes fit. A caller can use it to size a second attempt.
        EXPECT_EQ(text.length, 11u);
        EXPECT_EQ(std::string(buffer, 4), "0123") << "cut, without a terminator";
        EXPECT_EQ(std::string(guard, 4), "gggg");
        const SentPacket request = peer.Requests().back();
        EXPECT_EQ(request.Command(), 2);
        EXPECT_EQ(request.Body(), test::TextBytes("{\r\n\"Type\":" + std::to_string(code - 34) + "\r\n}"));
    }
    char wide[32];
    tagYCANTextBuffer text{wide, sizeof wide, 0};
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_STATE_TEXT_2, &text));
    EXPECT_STREQ(wide, "0123456789");
    // The announced size of 100 must not lead to a copy when there is no buffer.
    tagYCANTextBuffer noBuffer{nullptr, 100, 0};
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_STATE_TEXT_2, &noBuffer)) << "only the length is written";
    EXPECT_EQ(noBuffer.length, 11u);
}

TEST_F(DeviceInfo, FailedStateTextLeavesTheRecordAlone) {
    FakeDevice peer(fakes, [](const SentPacket& packet) -> std::vector<Bytes> {
        return {ResponseTo(packet, 0, std::string("ignored"))};
    });
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    char buffer[8] = "abc";
    // Both the 99 and "abc" are markers: a failed query may change neither the length nor the
    // buffer.
    tagYCANTextBuffer text{buffer, sizeof buffer, 99};
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_STATE_TEXT_1, &text));
    EXPECT_EQ(text.length, 99u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_STATE_TEXT_1, nullptr));
    // The one request is the failed query above, so the start made through StartQuiet left none in
    // the log.
    EXPECT_EQ(peer.Requests().size(), 1u) << "a null record is refused before any request";
}

// ---- remain value ----

TEST_F(DeviceInfo, RemainIsReadFromWhateverTheDeviceAnswers) {
    struct Case {
        const char* answer;
        bool ok;
        uint32_t remain;
    };
    // Only text that is not JSON fails; a missing or non-numeric Remain succeeds with 0. Numbers
    // drop their fraction and keep the low 32 bits: -1 gives 0xFFFFFFFF and 4294967296, which is
    // 2^32, gives 0. 1e300 exceeds every 64-bit integer and must give 0xFFFFFFFF, the low half of
    // the largest int64_t.
    const Case cases[] = {
        {"{\"Size\":10,\"Remain\":7}", true, 7},
        {"{\"Remain\":7.9}", true, 7},
        {"{\"Size\":10}", true, 0},
        {"{\"Remain\":\"7\"}", true, 0},
        {"{\"Remain\":-1}", true, 0xFFFFFFFF},
        {"{\"Remain\":1e300}", true, 0xFFFFFFFF},
        {"{\"Remain\":4294967296}", true, 0},
        {"Remain=7", false, 0},
        {"", false, 0},
    };
    // The script refers to this variable, so it is declared before the peer and outlives it. Being
    // atomic, it can be changed between queries whichever thread runs the script.
    std::atomic<const char*> answer{nullptr};
    FakeDevice peer(fakes, [&answer](const SentPacket& packet) -> std::vector<Bytes> {
        return {ResponseTo(packet, 1, std::string(answer.load()))};
    });
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    for (const Case& c : cases) {
        answer = c.answer;
        // Marker for the failing rows, which must leave the caller's value untouched.
        uint32_t remain = 12345;
        EXPECT_EQ(device.GetReference(0, YCAN_REF_CHANNEL_REMAIN, &remain), c.ok) << c.answer;
        EXPECT_EQ(remain, c.ok ? c.remain : 12345u) << c.answer;
    }
    uint32_t remain = 0;
    // Type 48 has two CAN channels, 0 and 1, so 2 is the first number out of range.
    EXPECT_FALSE(device.GetReference(2, YCAN_REF_CHANNEL_REMAIN, &remain)) << "a channel the model lacks";
}

TEST_F(DeviceInfo, AnswerWithoutZeroByteOrWithTextAfterItIsReadToItsEnd) {
    std::atomic<int> form{0};
    FakeDevice peer(fakes, [&form](const SentPacket& packet) -> std::vector<Bytes> {
        const std::string json = "{\"Remain\":3}";
        if (form.load() == 0) {
            // The false leaves off the closing zero byte, so the end of the body has to end the
            // text.
            return {ResponseTo(packet, 1, test::TextBytes(json, false))};
        }
        Bytes body = test::TextBytes(json);
        // These bytes follow the zero byte and would spoil the JSON if they were parsed with it,
        // so reading must stop at the zero.
        body.insert(body.end(), {'{', 'x'});
        return {ResponseTo(packet, 1, body)};
    });
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    for (int f : {0, 1}) {
        form = f;
        uint32_t remain = 0;
        EXPECT_TRUE(device.GetReference(0, YCAN_REF_CHANNEL_REMAIN, &remain)) << f;
        EXPECT_EQ(remain, 3u);
    }
}

// ---- reports the device pushes ----

Bytes BusUsagePacket(uint8_t channel, uint32_t frames) {
    // One report is 24 bytes, big-endian: begin and end time in 8 each, the channel, a zero byte,
    // the usage in 2 and the frame count in 4.
    Bytes item;
    test::PutBE(item, 100, 8);
    test::PutBE(item, 200, 8);
    item.push_back(channel);
    item.push_back(0);
    test::PutBE(item, 5000, 2);
    test::PutBE(item, frames, 4);
    return Packet(0x03, 0, item);
}

TEST_F(DeviceInfo, EachBusUsageReportIsHandedOutOnce) {
    FakeDevice peer(fakes, {});
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    tagYCANBusUsage usage{};
    EXPECT_FALSE(device.GetReference(1, YCAN_REF_BUS_USAGE, &usage)) << "no report yet";
    ASSERT_TRUE(peer.Deliver(BusUsagePacket(1, 77)));
    // The poll that succeeds is also the one that takes the report and fills usage, so the values
    // are checked from it and the next read must fail.
    ASSERT_TRUE(test::WaitUntil([&] { return device.GetReference(1, YCAN_REF_BUS_USAGE, &usage); }, test::kWaitLimit,
                                "the report"));
    EXPECT_EQ(usage.beginTime, 100u);
    EXPECT_EQ(usage.endTime, 200u);
    EXPECT_EQ(usage.channel, 1);
    EXPECT_EQ(usage.busUsage, 5000);
    EXPECT_EQ(usage.frameCount, 77u);
    EXPECT_FALSE(device.GetReference(1, YCAN_REF_BUS_USAGE, &usage)) << "handed out already";
    EXPECT_FALSE(device.GetReference(2, YCAN_REF_BUS_USAGE, &usage)) << "a channel the model lacks";
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_BUS_USAGE, nullptr));
}

Bytes GpsPacket(int items) {
    Bytes payload;
    // An item is 32 bytes, one 8-byte value and six of 4. All but the zero word and the index
    // carry their top bit. 1700000000123456 taken as microseconds since 1970 falls in November
    // 2023, the year the read test expects.
    for (int i = 0; i < items; ++i) {
        test::PutBE(payload, 0x8000000000000000ull + 1700000000123456ull, 8);
        test::PutBE(payload, 0x80000000u | 12000000u, 4);
        test::PutBE(payload, 0x80000000u | 48000000u, 4);
        test::PutBE(payload, 0x80000000u | 555, 4);
        test::PutBE(payload, 0, 4);
        test::PutBE(payload, 0x80000000u | 1100, 4);
        test::PutBE(payload, static_cast<uint64_t>(i), 4);
    }
    return Packet(0x05, 0, payload);
}

TEST_F(DeviceInfo, GpsReadTakesAtMostCountAndWaitsOnlyAsAsked) {
    FakeDevice peer(fakes, {});
    Device device(48, 0, 0, fakes.Environment());
    StartQuiet(device);
    tagYCANGpsData records[4];
    // One record more than the count of 3 used below, filled with 0xCC, so a write past the count
    // changes the year 0xCCCC of records[3].
    std::memset(records, 0xCC, sizeof records);
    // The 99 stands in the field for the number read, so the 0 checked below must be written by
    // the call. An empty queue is no failure: the call returns true with nothing read.
    tagYCANGpsRead read{records, 3, 99, 0, {}};

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_GPS_READ, &read));
    EXPECT_EQ(read.read, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "no wait";

    // 25 ms rounds up to three polls of 10 ms; the lower bound of 20 ms leaves room for timer
    // slack.
    read.waitTime = 25;
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_GPS_READ, &read));
    EXPECT_EQ(read.read, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms) << "three polls of 10 ms";

    ASSERT_TRUE(peer.Deliver(GpsPacket(5)));
    // With -1 the call must not come back empty, although the packet was only just delivered and
    // may still be in decoding.
    read.waitTime = -1;
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_GPS_READ, &read));
    EXPECT_GE(read.read, 1u);
    uint32_t total = read.read;
    read.waitTime = 0;
    while (total < 3) {
        ASSERT_TRUE(device.GetReference(0, YCAN_REF_GPS_READ, &read));
        total += read.read;
    }
    EXPECT_EQ(total, 3u) << "count 3 in one read takes three";
    EXPECT_EQ(records[0].year, 2023);
    EXPECT_EQ(records[0].gpsFlags, 0x1Fu & ~0x08u);
    EXPECT_FLOAT_EQ(records[0].height, 100.0f);
    EXPECT_EQ(records[3].year, 0xCCCC) << "nothing beyond count";
    uint32_t left = 0;
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_GPS_COUNT, &left));
    // Five items were delivered and three taken.
    EXPECT_EQ(left, 2u);

    tagYCANGpsRead none{nullptr, 3, 99, 0, {}};
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_GPS_READ, &none));
    // Two records are still waiting, yet without an array to fill the count read is 0.
    EXPECT_EQ(none.read, 0u);
}

// ---- TCP server clients ----

class ServerClients : public ::testing::Test {
protected:
    // Devices given this environment serve on a real TcpServer the fixture can see.
    DeviceEnvironment Servers() {
        DeviceEnvironment environment;
        // The factory captures the fixture, which outlives the Device of a test body.
        environment.makeService = [this](const ServiceSettings& settings) -> std::unique_ptr<IService> {
            auto server = std::make_unique<TcpServer>(settings.srcPort, 100);
            // The Device owns the server through the returned unique_ptr. This plain pointer only
            // lets the test look at it and is valid while the Device keeps that service.
            server_ = server.get();
            return server;
        };
        return environment;
    }

    uint32_t ClientCount(Device& device) {
        // The 99 shows that the call writes a count even when no service exists. EXPECT_TRUE is
        // used because gtest's ASSERT macros cannot be used in a function that returns a value.
        uint32_t count = 99;
        EXPECT_TRUE(device.GetReference(0, YCAN_REF_CLIENT_COUNT, &count));
        return count;
    }

    std::atomic<TcpServer*> server_{nullptr};
};

TEST_F(ServerClients, CountListAndDisconnect) {
    Device device(48, 0, 0, Servers());
    EXPECT_EQ(ClientCount(device), 0u) << "before any start";
    uint32_t server = 1;
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &server));
    ASSERT_TRUE(device.StartCAN(0));
    // The device was given port 0, so the system picks a free one at the start and the test has to
    // ask for it. server_ is null until StartCAN has run the factory.
    const uint16_t port = server_.load()->LocalPort();
    ASSERT_NE(port, 0);

    cc_socket_t client = cc_socket_empty();
    ASSERT_EQ(cc_socket_init(&client, true), 0);
    ASSERT_EQ(cc_socket_connect(&client, "127.0.0.1", port), 0);
    // A connect can complete before the server has accepted the connection, so the count is polled
    // until it leaves 0 and only then compared with 1.
    EXPECT_TRUE(test::WaitUntil([&] { return ClientCount(device) != 0; }, test::kWaitLimit, "the client"));
    ASSERT_EQ(ClientCount(device), 1u);

    tagYCANClientInfo info{};
    info.index = 0;
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));
    EXPECT_STREQ(info.address, "127.0.0.1");
    EXPECT_NE(info.port, 0u);
    info.index = 1;
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));
    info.index = -1;
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));

    // Two lookups have failed since the last good one, so the entry is fetched again to have a
    // valid handle for closing.
    info.index = 0;
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));
    tagYCANClientInfo wrong = info;
    // No client has this handle. The refusal must also leave the real client connected, which the
    // successful close after it confirms.
    wrong.handle = info.handle + 1000;
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &wrong));
    EXPECT_TRUE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &info));
    // The count is read once, without polling: the client must be off the list by the time the
    // close returns.
    EXPECT_EQ(ClientCount(device), 0u);
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &info)) << "gone already";
    cc_socket_close(&client);
    ASSERT_TRUE(device.ResetCAN(0));
}

TEST_F(ServerClients, ClientCodesNeedATcpServer) {
    test::FakeServiceScope fakes;  // a client-mode device on a fake transport
    // A client-mode start asks for the identity, so the peer answers it and the start need not
    // wait for a timeout.
    test::FakeDevice peer(fakes, test::WithIdentity());
    Device device(48, 0, 0, fakes.Environment());
    ASSERT_TRUE(device.StartCAN(0));
    // Without a server the count still succeeds, with 0, whereas looking up or closing a client
    // fails.
    EXPECT_EQ(ClientCount(device), 0u);
    tagYCANClientInfo info{};
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &info));
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, nullptr));
}

// A server-mode device whose transport is not a server: the client codes find no
// client list and answer none, also where the work mode alone would let them act.
TEST_F(ServerClients, ServerModeOnAServiceWithoutClientsAnswersNone) {
    test::FakeServiceScope fakes;
    Device device(48, 0, 0, fakes.Environment());
    uint32_t server = 1;
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &server));
    ASSERT_TRUE(device.StartCAN(0));
    EXPECT_EQ(ClientCount(device), 0u);
    tagYCANClientInfo info{};
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));
    info.handle = 0;
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &info));
    ASSERT_TRUE(device.ResetCAN(0));
}

// The client codes go to whatever service is running: a fake one that offers a
// client list is counted, listed and asked to close a client like the real server.
class ListingService final : public test::FakeService {
public:
    using FakeService::FakeService;
    size_t GetClientCount() override { return clients_.size(); }
    std::optional<cc_socket_t> GetClient(int index) override {
        if (index < 0 || static_cast<size_t>(index) >= clients_.size()) {
            return std::nullopt;
        }
        // Returns a copy, so the caller's entry stays usable after CloseClient has erased the
        // original.
        return clients_[static_cast<size_t>(index)];
    }
    int CloseClient(int32_t handle) override {
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (it->fd == handle) {
                // Erasing invalidates the iterator, so the function returns at once instead of
                // going on to the loop's increment.
                clients_.erase(it);
                return 1;
            }
        }
        return 0;
    }

private:
    // The first member, 41 or 42, is what the device passes on as the client's handle.
    std::vector<cc_socket_t> clients_{{41, "127.1.2.3", 5001}, {42, "127.1.2.4", 5002}};
};

TEST_F(ServerClients, CodesAskTheRunningService) {
    // Held by both the test and the factory, so each service the factory makes writes to the same
    // log.
    auto log = std::make_shared<test::FakeServiceLog>();
    DeviceEnvironment listing;
    listing.makeService = [log](const ServiceSettings&) -> std::unique_ptr<IService> {
        return std::make_unique<ListingService>(log);
    };
    Device device(48, 0, 0, listing);
    uint32_t server = 1;
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &server));
    ASSERT_TRUE(device.StartCAN(0));
    EXPECT_EQ(ClientCount(device), 2u);

    tagYCANClientInfo info{};
    info.index = 1;
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));
    EXPECT_STREQ(info.address, "127.1.2.4");
    EXPECT_EQ(info.port, 5002u);
    EXPECT_EQ(info.handle, 42u);
    info.index = 2;
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_CLIENT_INFO, &info));

    // Handle 41 belongs to the client at index 0, while info still has index 2 from the failed
    // lookup: closing goes by the handle, not the index.
    info.handle = 41;
    EXPECT_TRUE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &info));
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &info)) << "closed already";
    EXPECT_EQ(ClientCount(device), 1u);

    // Changes the mode while the service keeps running. Client 42 is still listed and would be
    // found, so the refusal below comes from the mode alone, and the count goes on answering 1.
    uint32_t clientMode = 0;
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &clientMode));
    info.handle = 42;
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_CLOSE_CLIENT, &info)) << "closing needs server work mode";
    EXPECT_EQ(ClientCount(device), 1u);
    ASSERT_TRUE(device.ResetCAN(0));
}

}  // namespace
}  // namespace ternlink
