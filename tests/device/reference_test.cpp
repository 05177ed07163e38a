// The reference-code settings channel of a device that is not started.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "support/log_capture.h"

namespace ternlink {
namespace {

using test::LogCapture;

TEST(Reference, ConnectionSettingsRoundTripWithTheirLogLines) {
    LogCapture logs;
    Device device(48, 0, 1234);

    char ip[] = "127.0.0.1";
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_DEST_IP, ip));
    char readIp[32];
    std::memset(readIp, 'x', sizeof readIp);
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_DEST_IP, readIp));
    EXPECT_STREQ(readIp, "127.0.0.1");
    EXPECT_EQ(logs.Count("Device::SetReference<"), 1u);
    EXPECT_EQ(logs.Count(" : Set dest ip:127.0.0.1\n"), 1u);

    uint32_t wide = 0xFFFFFFFF;
    ASSERT_TRUE(device.GetReference(0, YCAN_REF_SRC_PORT, &wide));
    EXPECT_EQ(wide, 1234u) << "the local port given at open";

    struct Case {
        uint32_t code;
        uint16_t value;
        const char* line;
    };
    for (const Case& c : {Case{YCAN_REF_DEST_PORT, 0x1F90, " : Set dest port:8080\n"},
                          Case{YCAN_REF_SRC_PORT, 5000, " : Set src port:5000\n"}}) {
        uint16_t value = c.value;
        ASSERT_TRUE(device.SetReference(0, c.code, &value));
        wide = 0xFFFFFFFF;
        ASSERT_TRUE(device.GetReference(0, c.code, &wide));
        EXPECT_EQ(wide, c.value) << "the 16-bit setting reads back as 32 bits";
        EXPECT_EQ(logs.Count(c.line), 1u) << c.line;
    }
}

TEST(Reference, WorkModeLogsServerOnlyForOne) {
    LogCapture logs;
    Device device(48, 0, 0);
    for (uint32_t mode : {1u, 2u, 0u}) {
        ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &mode));
        uint32_t read = 99;
        ASSERT_TRUE(device.GetReference(0, YCAN_REF_WORK_MODE, &read));
        EXPECT_EQ(read, mode);
    }
    EXPECT_EQ(logs.Count(" : Set work mode:Server\n"), 1u);
    EXPECT_EQ(logs.Count(" : Set work mode:Client\n"), 2u);
}

TEST(Reference, SwitchesReadBackAsZeroOrOne) {
    Device device(48, 0, 0);
    struct Case {
        uint32_t setCode, getCode, value, expected;
    };
    constexpr uint32_t kSetMerge = YCAN_REF_SET_RECV_MERGE, kGetMerge = YCAN_REF_GET_RECV_MERGE;
    constexpr uint32_t kSetEcho = YCAN_REF_SET_TX_ECHO_ALL, kGetEcho = YCAN_REF_GET_TX_ECHO_ALL;
    constexpr uint32_t kLoopback = YCAN_REF_MULTICAST_LOOPBACK;
    for (const Case& c :
         {Case{kSetMerge, kGetMerge, 7, 1}, Case{kSetMerge, kGetMerge, 0, 0}, Case{kSetEcho, kGetEcho, 2, 1},
          Case{kSetEcho, kGetEcho, 0, 0}, Case{kLoopback, kLoopback, 0, 0}, Case{kLoopback, kLoopback, 5, 5}}) {
        uint32_t value = c.value;
        ASSERT_TRUE(device.SetReference(0, c.setCode, &value));
        uint32_t read = 99;
        ASSERT_TRUE(device.GetReference(0, c.getCode, &read));
        EXPECT_EQ(read, c.expected) << "set " << c.setCode << " = " << c.value;
    }
}

TEST(Reference, BadCodesNullDataAndChannels) {
    Device device(48, 0, 0);
    uint32_t value = 0;
    // Codes that read or write through data fail on null before anything happens.
    for (uint32_t code : {YCAN_REF_DEST_IP, YCAN_REF_DEST_PORT, YCAN_REF_SRC_PORT, YCAN_REF_WORK_MODE,
                          YCAN_REF_MULTICAST_LOOPBACK, YCAN_REF_SET_TX_ECHO_ALL, YCAN_REF_SET_RECV_MERGE}) {
        EXPECT_FALSE(device.SetReference(0, code, nullptr)) << code;
    }
    for (uint32_t code : {YCAN_REF_DEST_IP, YCAN_REF_DEST_PORT, YCAN_REF_SRC_PORT, YCAN_REF_WORK_MODE,
                          YCAN_REF_MULTICAST_LOOPBACK, YCAN_REF_GET_RECV_MERGE, YCAN_REF_GET_TX_ECHO_ALL}) {
        EXPECT_FALSE(device.GetReference(0, code, nullptr)) << code;
    }
    // Unknown and out-of-range codes.
    for (uint32_t code : {3u, 8u, 13u, 48u, 1000u}) {
        EXPECT_FALSE(device.SetReference(0, code, &value)) << code;
    }
    for (uint32_t code : {3u, 7u, 8u, 43u, 46u, 47u, 999u, 1001u}) {
        EXPECT_FALSE(device.GetReference(0, code, &value)) << code;
    }
    // Code 9 reads nothing.
    EXPECT_TRUE(device.SetReference(0, YCAN_REF_NOTHING, nullptr));
    EXPECT_TRUE(device.GetReference(0, YCAN_REF_NOTHING, nullptr));
    // Set code 30 with a channel beyond the model sends nothing and succeeds.
    EXPECT_TRUE(device.SetReference(2, YCAN_REF_CHANNEL_COMMAND, nullptr));
    // Get code 27 always fails after zeroing the word at offset 8.
    uint8_t record[12];
    std::memset(record, 0xAB, sizeof record);
    EXPECT_FALSE(device.GetReference(0, YCAN_REF_CODE_27, record));
    EXPECT_EQ(record[8] | record[9] | record[10] | record[11], 0);
    EXPECT_EQ(record[7], 0xAB);
    std::memset(record, 0xAB, sizeof record);
    EXPECT_FALSE(device.GetReference(2, YCAN_REF_CODE_27, record));
    EXPECT_EQ(record[8], 0xAB) << "channel check first";
    // Code 39: nothing queued.
    value = 99;
    EXPECT_TRUE(device.GetReference(0, YCAN_REF_GPS_COUNT, &value));
    EXPECT_EQ(value, 0u);
}

// The destination address is a dotted IPv4 address or empty: anything else is refused
// with a log line and the previous value is kept, so get code 0 never writes more than
// 16 bytes into the caller's buffer.
TEST(Reference, DestinationAddressIsBounded) {
    Device device(48, 0, 0);
    char kept[] = "127.100.200.201";  // 15 characters, the longest accepted
    ASSERT_TRUE(device.SetReference(0, YCAN_REF_DEST_IP, kept));

    const std::string refused[] = {
        std::string(16, '1'),   // one past the limit
        std::string(31, '7'),   // what a connect would cut
        std::string(119, 'a'),  // long enough to overrun any buffer
        "1.2.3",
        "1.2.3.4.",
        "1.2.3.256",
        "1..3.4",
        "a.b.c.d",
        "1.2.3.4 ",
        "0001.2.3.4",
    };
    for (const std::string& text : refused) {
        LogCapture log;
        std::vector<char> data(text.begin(), text.end());
        data.push_back('\0');
        EXPECT_FALSE(device.SetReference(0, YCAN_REF_DEST_IP, data.data())) << text;
        EXPECT_EQ(log.Count("[ERR] Device::SetReference<"), 1u) << text;
        char out[48];
        std::memset(out, 'x', sizeof out);
        ASSERT_TRUE(device.GetReference(0, YCAN_REF_DEST_IP, out));
        EXPECT_STREQ(out, kept) << "previous value kept after " << text;
        EXPECT_EQ(out[16], 'x') << "at most 16 bytes written";
    }

    // A text without a terminator within 16 bytes is refused without reading on.
    char unterminated[16];
    std::memset(unterminated, '1', sizeof unterminated);
    EXPECT_FALSE(device.SetReference(0, YCAN_REF_DEST_IP, unterminated));

    for (const char* accepted : {"0.0.0.0", "255.255.255.255", "127.1.2.3", ""}) {
        std::string text = accepted;
        EXPECT_TRUE(device.SetReference(0, YCAN_REF_DEST_IP, text.data())) << accepted;
        char out[16];
        ASSERT_TRUE(device.GetReference(0, YCAN_REF_DEST_IP, out));
        EXPECT_STREQ(out, accepted);
    }
}

}  // namespace
}  // namespace ternlink
