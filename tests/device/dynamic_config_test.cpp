// Dynamic configuration: keys stored as property paths, the JSON text built from them
// with the bit-timing objects, and the request that carries it.
#include "device/config/dynamic_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "device/requests/json_body.h"
#include "device/service_fixture.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::FakeDevice;
using test::ResponseTo;
using test::SentPacket;

// An empty piece is kept when a separator follows it, at the start as well as in the middle, but
// nothing is added after a final separator. So ".a" gives two pieces, "a.b." also gives two rather
// than three, and the empty text gives none.
TEST(DynamicConfigText, SplitStringKeepsInnerEmptyPiecesOnly) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"", {}},
        {"DevName", {"DevName"}},
        {"CAN.CAN0.Enable", {"CAN", "CAN0", "Enable"}},
        {"a..b", {"a", "", "b"}},
        {"a.b.", {"a", "b"}},
        {".a", {"", "a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitString(c.text, "."), c.pieces) << c.text;
    }
}

// The reader is lenient: it skips leading blanks, takes a sign, stops at the first character that
// is not a digit and clamps to the int range. "0x10" is therefore 0, because reading ends at the
// x. Refusing such text is a separate step, covered by RefusedSettingsLeaveThePendingOnesAlone.
TEST(DynamicConfigText, ValuesReadAsDecimalIntegers) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {{"500000", 500000},
                          {"  42x", 42},
                          {"-7", -7},
                          {"+5", 5},
                          {"abc", 0},
                          {"", 0},
                          {"0x10", 0},
                          {"99999999999", INT_MAX},
                          {"-99999999999", INT_MIN}};
    for (const Case& c : cases) {
        EXPECT_EQ(ReadDecimal(c.text), c.value) << c.text;
    }
}

// Uses a fresh parent for each call, so the text holds just this one timing object. The check is
// EXPECT_TRUE because the ASSERT macros return without a value and cannot be used in a function
// that returns a string.
std::string TimingOf(const char* name, const char* value) {
    JsonPtr parent(cJSON_CreateObject());
    EXPECT_TRUE(AddBaudTiming(name, value, parent.get()));
    return PrintJson(parent.get(), false);
}

TEST(DynamicConfigText, EveryTimingRowGivesItsBitRateFromTheClock) {
    const struct {
        const char* name;
        std::vector<int> rates;
    } tables[] = {
        {"NominalBaud", {1000000, 800000, 500000, 250000, 125000, 100000, 50000}},
        {"DataBaud", {5000000, 4000000, 2000000, 1000000, 800000, 500000, 250000, 125000, 100000}},
    };
    for (const auto& table : tables) {
        for (int rate : table.rates) {
            JsonPtr parent(cJSON_CreateObject());
            ASSERT_TRUE(AddBaudTiming(table.name, std::to_string(rate), parent.get()));
            const cJSON* timing = cJSON_GetObjectItemCaseSensitive(parent.get(), table.name);
            const int64_t tseg1 = JsonNumber(timing, "TSEG1");
            const int64_t tseg2 = JsonNumber(timing, "TSEG2");
            const int64_t brp = JsonNumber(timing, "BRP");
            // Stops the test before a zero BRP can reach the division below.
            ASSERT_GT(brp, 0) << table.name << " " << rate;
            // Bit rate = 40 MHz / (BRP * (1 + TSEG1 + TSEG2)). For nominal 500000 that is 40000000
            // / (2 * (1 + 31 + 8)) = 40000000 / 80.
            EXPECT_EQ(40000000 / (brp * (1 + tseg1 + tseg2)), rate) << table.name;
            EXPECT_EQ(JsonNumber(timing, "SJW"), tseg2) << table.name << " " << rate;
        }
    }
    EXPECT_EQ(TimingOf("NominalBaud", "500000"), "{\"NominalBaud\":{\"TSEG1\":31,\"TSEG2\":8,\"SJW\":8,\"BRP\":2}}");
    EXPECT_EQ(TimingOf("NominalBaud", "800000"), "{\"NominalBaud\":{\"TSEG1\":19,\"TSEG2\":5,\"SJW\":5,\"BRP\":2}}");
    // A known name with a rate outside its table still returns true, which TimingOf checks, and
    // adds an empty object. Only the printed text shows that no row matched.
    EXPECT_EQ(TimingOf("DataBaud", "3000000"), "{\"DataBaud\":{}}");
    JsonPtr parent(cJSON_CreateObject());
    // A name without a timing table returns false and leaves the parent untouched.
    EXPECT_FALSE(AddBaudTiming("Enable", "1", parent.get()));
    EXPECT_EQ(PrintJson(parent.get(), false), "{}");
}

// A property record: the key in its 64-byte field, then the value text.
class Property {
public:
    // The buffer starts zeroed, so a key shorter than 64 bytes is zero-padded, while one of 64 or
    // more fills the field with no terminator. The value starts at offset 64 whatever the key's
    // length and keeps its own terminating zero.
    Property(const std::string& key, const std::string& value) : bytes_(64 + value.size() + 1, 0) {
        std::memcpy(bytes_.data(), key.data(), std::min<size_t>(key.size(), 64));
        std::memcpy(bytes_.data() + 64, value.c_str(), value.size() + 1);
    }
    void* data() { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

// Runs a real Device against a scripted peer. Set stores settings through SetReference, Apply
// makes the device send them as one request, the peer answers with the current result code, and
// LastRequest reads back what was sent.
class DynamicConfigService : public test::ServiceTest {
protected:
    // The peer is installed before the device starts, so it sees whatever is sent from the first
    // packet on. The script runs on the peer's own thread and loads result anew for each packet.
    void SetUp() override {
        peer = std::make_unique<FakeDevice>(fakes, [this](const SentPacket& packet) -> std::vector<Bytes> {
            return {ResponseTo(packet, result.load(), Bytes{})};
        });
        StartQuiet(device);
    }
    // Destroying the peer unhooks it from the log and joins its thread, so the script can no
    // longer touch this fixture when its members are destroyed.
    void TearDown() override { peer.reset(); }

    // The record is gone when Set returns, yet a later Apply still sends its contents, so the
    // device must take what it needs during the call.
    void Set(const std::string& key, const std::string& value, uint32_t channel = 0) {
        Property property(key, value);
        EXPECT_TRUE(device.SetReference(channel, YCAN_REF_DYNAMIC_CFG, property.data())) << key;
    }
    bool Apply(int32_t flag = 0, uint32_t channel = 0) {
        return device.SetReference(channel, YCAN_REF_APPLY_DYNAMIC_CFG, &flag);
    }
    // With no request sent, the default packet has command 0 and an empty body, so a comparison
    // fails instead of back() being called on an empty vector.
    SentPacket LastRequest() {
        const auto requests = peer->Requests();
        return requests.empty() ? SentPacket{} : requests.back();
    }

    // Written by the test and read on the peer's thread, hence atomic. 1 makes Apply succeed, 0
    // makes it fail.
    std::atomic<uint8_t> result{1};
    std::unique_ptr<FakeDevice> peer;
    Device device{57, 0, 0, fakes.Environment()};  // eight CAN channels
};

TEST_F(DynamicConfigService, EnableAndNominalBaudOfOneChannel) {
    Set("CAN0_ENABLE", "1");
    Set("CAN0_NOMINALBAUD", "500000");
    ASSERT_TRUE(Apply());
    const SentPacket request = LastRequest();
    EXPECT_EQ(request.Command(), 6);
    const std::string text =
        "{\"CAN\":{\"CAN0\":{\"Enable\":1,\"NominalBaud\":{\"TSEG1\":31,\"TSEG2\":8,\"SJW\":8,\"BRP\":2}}}}";
    EXPECT_EQ(request.BodyText(), text) << "no terminating zero";
    EXPECT_EQ(logs.Count("Device::ApplyDynamicCfg<"), 1u);
    EXPECT_EQ(logs.Count(" : reqParam = " + text + "\n"), 1u);
}

// The settings arrive mixed, but the text comes out with CAN0 before CAN1 and BufSize before
// Interval, so call order does not decide the layout. Blanks around " 64 " are accepted. The key
// containing DEVNAME yields only a top-level DevName with its value as text, and no CAN2 entry.
TEST_F(DynamicConfigService, TwoChannelsWithTheirOwnObjects) {
    Set("CAN1_BUSRATIO_PERIOD", "500");
    Set("CAN0_SNDCFG_INTERVAL", "10");
    Set("CAN1_BUSRATIO_ENABLE", "1");
    Set("CAN1_DATABAUD", "2000000");
    Set("CAN0_SNDCFG_BUFSIZE", " 64 ");
    Set("MY_DEVNAME_CAN2_ENABLE", "box 7");
    ASSERT_TRUE(Apply(1));
    const SentPacket request = LastRequest();
    EXPECT_EQ(request.Command(), 12) << "a flag other than 0";
    EXPECT_EQ(request.BodyText(),
              "{\"CAN\":{\"CAN0\":{\"SndCfg\":{\"BufSize\":64,\"Interval\":10}},"
              "\"CAN1\":{\"BusRatio\":{\"Enable\":1,\"Period\":500},"
              "\"DataBaud\":{\"TSEG1\":15,\"TSEG2\":4,\"SJW\":4,\"BRP\":1}}},\"DevName\":\"box 7\"}");
}

// A key is searched for known parts, so extra text around them is ignored and one key naming two
// channels sets both. Each successful Apply empties the stored settings, so every case starts
// clean.
TEST_F(DynamicConfigService, KeyMatching) {
    struct Case {
        const char* key;
        const char* body;
    };
    const Case cases[] = {
        {"CAN3_SNDCFG_INTERVAL", "{\"CAN\":{\"CAN3\":{\"SndCfg\":{\"Interval\":5}}}}"},
        {"CAN1_BUSRATIO_ENABLE", "{\"CAN\":{\"CAN1\":{\"BusRatio\":{\"Enable\":5}}}}"},
        {"CAN2_TXATTEMPTS", "{\"CAN\":{\"CAN2\":{\"TxAttempts\":5}}}"},
        {"X_CAN4_USERES_Y", "{\"CAN\":{\"CAN4\":{\"UseRes\":5}}}"},
        {"CAN0_MODE+CAN7_MODE", "{\"CAN\":{\"CAN0\":{\"Mode\":5},\"CAN7\":{\"Mode\":5}}}"},
        {"CAN5_CLK_BUT_NO_SUCH_ROW", "{\"CAN\":{\"CAN5\":{\"Clk\":5}}}"},
    };
    for (const Case& c : cases) {
        Set(c.key, "5");
        ASSERT_TRUE(Apply());
        EXPECT_EQ(LastRequest().BodyText(), c.body) << c.key;
    }
}

// Settings the device could not use are refused with the reason in the debugger
// output; what was stored before stays as it was.
TEST_F(DynamicConfigService, RefusedSettingsLeaveThePendingOnesAlone) {
    struct Case {
        const char* key;
        const char* value;
        const char* why;
    };
    // Channels run from 0 to 7, so CAN8 is unknown. 5000000 is a data rate only and is refused as
    // a nominal one. The number check is stricter than ReadDecimal, which would read "500k" as 500
    // and clamp 99999999999.
    const Case cases[] = {
        {"can0_enable", "1", "unknown key can0_enable"},
        {"CAN8_ENABLE", "1", "unknown key CAN8_ENABLE"},
        {"CAN0ENABLE", "1", "unknown key CAN0ENABLE"},
        {"CAN0_NOMINALBAUD", "333333", "\"333333\" is not a nominal bit rate"},
        {"CAN0_NOMINALBAUD", "500k", "\"500k\" is not a decimal number"},
        {"CAN0_NOMINALBAUD", "5000000", "\"5000000\" is not a nominal bit rate"},
        {"CAN0_DATABAUD", "3000000", "\"3000000\" is not a data bit rate"},
        {"CAN0_ENABLE", "yes", "\"yes\" is not a decimal number"},
        {"CAN0_SNDCFG_BUFSIZE", "", "\"\" is not a decimal number"},
        {"CAN0_ENABLE", "1 2", "\"1 2\" is not a decimal number"},
        {"CAN0_SNDCFG_INTERVAL", "99999999999", "\"99999999999\" is not a decimal number"},
        // The second channel's setting is refused, so the first one is not stored either.
        {"CAN0_ENABLE+CAN1_NOMINALBAUD", "1", "\"1\" is not a nominal bit rate"},
    };
    // A valid setting stored first. The body after the loop must hold exactly this one, which
    // shows that no refused case added to or erased the pending settings.
    Set("CAN2_ENABLE", "1");
    for (const Case& c : cases) {
        // Cleared per case so that the counts of 1 below belong to this refusal alone.
        logs.Clear();
        Property property(c.key, c.value);
        EXPECT_FALSE(device.SetReference(0, YCAN_REF_DYNAMIC_CFG, property.data())) << c.key << " = " << c.value;
        EXPECT_EQ(logs.Count(std::string(c.why)), 1u) << c.key << " = " << c.value;
        EXPECT_EQ(logs.Count("nothing stored"), 1u) << c.key << " = " << c.value;
    }
    ASSERT_TRUE(Apply());
    EXPECT_EQ(LastRequest().BodyText(), "{\"CAN\":{\"CAN2\":{\"Enable\":1}}}");
}

TEST_F(DynamicConfigService, EveryBitRateTheHeaderNamesIsAccepted) {
    const int nominal[] = {YCAN_NOMINAL_BAUD_1M,   YCAN_NOMINAL_BAUD_800K, YCAN_NOMINAL_BAUD_500K,
                           YCAN_NOMINAL_BAUD_250K, YCAN_NOMINAL_BAUD_125K, YCAN_NOMINAL_BAUD_100K,
                           YCAN_NOMINAL_BAUD_50K};
    const int data[] = {YCAN_DATA_BAUD_5M,   YCAN_DATA_BAUD_4M,   YCAN_DATA_BAUD_2M,
                        YCAN_DATA_BAUD_1M,   YCAN_DATA_BAUD_800K, YCAN_DATA_BAUD_500K,
                        YCAN_DATA_BAUD_250K, YCAN_DATA_BAUD_125K, YCAN_DATA_BAUD_100K};
    // A rate without a table row would give an empty timing object, so finding TSEG1 proves a
    // match. Apply empties the stored settings, so the TSEG1 found belongs to the rate just set. A
    // failed ASSERT leaves only this lambda, and the loops go on.
    auto check = [&](const char* suffix, int rate) {
        Set(std::string("CAN3") + suffix, std::to_string(rate));
        ASSERT_TRUE(Apply());
        EXPECT_NE(LastRequest().BodyText().find("\"TSEG1\":"), std::string::npos) << suffix << " " << rate;
    };
    for (int rate : nominal) {
        check(YCAN_CFG_NOMINAL_BAUD, rate);
    }
    for (int rate : data) {
        check(YCAN_CFG_DATA_BAUD, rate);
    }
}

TEST_F(DynamicConfigService, StoredSettingsUntilAnApplyOnAValidChannel) {
    Set("CAN0_TYPE", "1");
    Set("CAN0_TYPE", "2");
    Set("CAN1_TYPE", "3", /*channel=*/8);  // beyond the model: accepted, not stored
    // Channel 8 is one past the last, so the apply fails without sending anything and CAN0_TYPE
    // stays pending.
    EXPECT_FALSE(Apply(0, 8));
    EXPECT_TRUE(peer->Requests().empty());
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_DYNAMIC_CFG, nullptr));
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_APPLY_DYNAMIC_CFG, nullptr));

    result = 0;
    // Settings stored through channel 0 go out through channel 7, so the pending set is shared by
    // the whole device. It is emptied even though the device refuses the request.
    EXPECT_FALSE(Apply(0, 7)) << "refused by the device";
    EXPECT_EQ(LastRequest().BodyText(), "{\"CAN\":{\"CAN0\":{\"Type\":2}}}")
        << "the second value, from any valid channel";
    result = 1;
    ASSERT_TRUE(Apply());
    EXPECT_EQ(LastRequest().BodyText(), "{}") << "the settings went with the first apply";
}

TEST_F(DynamicConfigService, KeyWithoutTerminatorEndsWithItsField) {
    std::string key = "CAN6_ENABLE";
    // Eleven characters plus 53 of padding fill the field exactly, so the value "1" follows with
    // no zero between. The trailing Z characters do not hinder the match, as with other extra text
    // around a key.
    key.resize(64, 'Z');
    Set(key, "1");
    ASSERT_TRUE(Apply());
    EXPECT_EQ(LastRequest().BodyText(), "{\"CAN\":{\"CAN6\":{\"Enable\":1}}}");
}

}  // namespace
}  // namespace ternlink
