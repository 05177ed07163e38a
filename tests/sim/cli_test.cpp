// The command line of ternlink-sim: what each option sets, and what is refused.
#include <gtest/gtest.h>

#include <functional>

#include "sim_cli.h"

namespace ternlink::sim {
namespace {

// One command line, without the program name, and the checks to run on the options parsed from it.
struct GoodCase {
    std::vector<std::string> args;
    std::function<void(const CliOptions&)> check;
};

// Values may follow an option as the next word or after an equals sign; the second case uses the
// latter. The case with --help also shows that the unknown option after it does not cause a
// refusal.
TEST(SimCommandLine, AcceptedSettings) {
    const GoodCase cases[] = {
        {{"--tcp-listen", "127.0.0.1:0", "--port-file", "p", "--duration", "2.5"},
         [](const CliOptions& o) {
             // Port 0 is accepted for listening, where the system picks a free port; the same port
             // is refused for --tcp-connect in the next test.
             EXPECT_EQ(o.config.mode, SimMode::kTcpListen);
             EXPECT_EQ(o.config.local, (Endpoint{"127.0.0.1", 0}));
             EXPECT_EQ(o.portFile, "p");
             // Seconds on the command line become whole milliseconds: 2.5 gives 2500.
             EXPECT_EQ(o.durationMs, 2500u);
             EXPECT_FALSE(o.traffic);
         }},
        {{"--tcp-connect=127.0.0.2:4000", "--reconnect-ms=50", "--no-echo"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.config.mode, SimMode::kTcpConnect);
             EXPECT_EQ(o.config.remote, (Endpoint{"127.0.0.2", 4000}));
             EXPECT_EQ(o.config.reconnectMs, 50u);
             EXPECT_FALSE(o.config.echo);
         }},
        {{"--udp", "127.0.0.1:9000", "--peer", "127.0.0.1:9001"},
         [](const CliOptions& o) {
             EXPECT_EQ(o.config.mode, SimMode::kUdp);
             EXPECT_EQ(o.config.remote, (Endpoint{"127.0.0.1", 9001}));
         }},
        {{"--multicast", "239.1.2.3:9001", "--udp", "0.0.0.0:9000"},
         [](const CliOptions& o) {
             // --multicast decides the mode although --udp is given as well and comes later. The
             // group becomes the remote end, and --udp only supplies the local address.
             EXPECT_EQ(o.config.mode, SimMode::kMulticast);
             EXPECT_EQ(o.config.remote, (Endpoint{"239.1.2.3", 9001}));
             EXPECT_EQ(o.config.local.port, 9000);
         }},
        {{"--tcp-listen", "127.0.0.1:0", "--traffic", "can,error,keep-alive", "--channels", "0,2", "--count", "7",
          "--rate", "12.5", "--items", "4", "--compress", "--echo-request"},
         [](const CliOptions& o) {
             // A failed ASSERT inside the lambda leaves just the lambda, which is enough to keep
             // the lines below from reading through an empty traffic setting. The loop then goes
             // on with the next case.
             ASSERT_TRUE(o.traffic);
             // The comma list keeps the order in which it was written.
             EXPECT_EQ(o.traffic->kinds,
                       (std::vector<TrafficKind>{TrafficKind::kCan, TrafficKind::kError, TrafficKind::kKeepAlive}));
             EXPECT_EQ(o.traffic->channels, (std::vector<uint8_t>{0, 2}));
             EXPECT_EQ(o.traffic->count, 7u);
             EXPECT_DOUBLE_EQ(o.traffic->packetsPerSecond, 12.5);
             EXPECT_EQ(o.traffic->itemsPerPacket, 4u);
             EXPECT_TRUE(o.traffic->compress);
             EXPECT_TRUE(o.traffic->askEcho);
         }},
        {{"--tcp-listen", "127.0.0.1:0", "--model", "Box", "--state-text", "2=hot", "--uds-delay-ms", "300",
          "--auth-key", "00112233445566778899AABBCCDDEEFF", "--remain", "9", "--compact-auto-send"},
         [](const CliOptions& o) {
             // Parsing alone does not touch a device model; the settings take effect through
             // ApplyModelOptions. Starting from a default model lets the checks tell changed
             // fields from untouched ones, such as the serial number.
             DeviceModel model;
             ApplyModelOptions(o, model);
             EXPECT_EQ(model.identity.model, "Box");
             EXPECT_EQ(model.identity.sn, DeviceIdentity{}.sn);
             // State numbers on the command line start at 1, so "2=hot" lands at index 1.
             EXPECT_EQ(model.stateTexts[1], "hot");
             EXPECT_EQ(model.uds.delayMs, 300u);
             // 32 hex digits make 16 key bytes; the last pair, FF, must be at index 15.
             EXPECT_EQ(model.authKey[15], 0xFF);
             // --remain names no channel, yet its value has to reach channel 3.
             EXPECT_EQ(model.canChannels[3].remain, 9u);
             EXPECT_TRUE(model.compactAutoSendListing);
         }},
        {{"--tcp-listen", "127.0.0.1:0", "--traffic", "bus-off"},
         [](const CliOptions& o) {
             ASSERT_TRUE(o.traffic);
             EXPECT_EQ(o.traffic->count, 0u) << "runs until stopped";
             // Zero means no limit for both count and duration, so neither ends the traffic.
             EXPECT_EQ(o.traffic->durationMs, 0u);
         }},
        {{"--tcp-connect", "127.0.0.1:5", "--drop-after", "100", "--drop-after-seconds", "1.5", "--bad-check", "10",
          "--garbage", "7", "--split", "3,10", "--split-pause-ms", "20", "--stall", "0.5:200"},
         [](const CliOptions& o) {
             // The two drop options are separate: one is a plain number kept with the faults, the
             // other is in seconds and is stored as milliseconds, 1.5 giving 1500.
             EXPECT_EQ(o.faults.dropAfter, 100u);
             EXPECT_EQ(o.dropAfterMs, 1500u);
             EXPECT_EQ(o.faults.damageEvery, 10u);
             EXPECT_EQ(o.faults.garbageEvery, 7u);
             // The option gives only the interval, 7. The bytes to insert are filled in by the
             // parser, so the test asks only that there are some.
             EXPECT_FALSE(o.faults.garbage.empty());
             EXPECT_EQ(o.faults.splitAt, (std::vector<size_t>{3, 10}));
             EXPECT_EQ(o.faults.splitPauseMs, 20u);
             // The two halves of --stall use different units: 0.5 is in seconds and becomes 500
             // ms, while 200 is already in milliseconds.
             EXPECT_EQ(o.stallEveryMs, 500u);
             EXPECT_EQ(o.stallMs, 200u);
         }},
        {{"--tcp-listen", "127.0.0.1:0", "--traffic", "can", "--compress", "--bad-inflate", "5"},
         [](const CliOptions& o) { EXPECT_EQ(o.traffic->badInflateEvery, 5u); }},
        {{"--help", "--bogus"}, [](const CliOptions& o) { EXPECT_TRUE(o.help); }},
        {{"--version"}, [](const CliOptions& o) { EXPECT_TRUE(o.version); }},
    };
    for (const GoodCase& c : cases) {
        CliOptions options;
        std::string error;
        // Stops the whole test at the first refusal, since the checks would otherwise run on
        // half-filled options. args[0] may be read because no case in this table is empty.
        ASSERT_TRUE(ParseCommandLine(c.args, &options, &error)) << c.args[0] << ": " << error;
        c.check(options);
    }
}

TEST(SimCommandLine, RefusedSettings) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--tcp-listen"},
        {"--tcp-listen", "localhost:80"},
        {"--tcp-listen", "127.0.0.1:70000"},
        {"--tcp-listen", "127.0.0.1:0", "--tcp-connect", "127.0.0.1:1"},
        {"--tcp-listen", "127.0.0.1:0", "--traffic", "can", "--bad-inflate", "2"},  // nothing compressed
        {"--udp", "127.0.0.1:0", "--drop-after", "3"},                              // no connection to drop
        {"--tcp-listen", "127.0.0.1:0", "--split", "0"},
        {"--tcp-listen", "127.0.0.1:0", "--split-pause-ms", "5"},
        {"--tcp-listen", "127.0.0.1:0", "--stall", "5"},
        {"--tcp-listen", "127.0.0.1:0", "--bad-check", "0"},
        {"--tcp-listen", "127.0.0.1:0", "--count", "5"},  // no traffic kinds
        {"--tcp-listen", "127.0.0.1:0", "--traffic", "can,frames", "--count", "1"},
        {"--tcp-listen", "127.0.0.1:0", "--auth-key", "0011"},
        {"--tcp-listen", "127.0.0.1:0", "--compress=yes"},
        {"--tcp-listen", "127.0.0.1:0", "--peer", "127.0.0.1:1"},
        {"--tcp-connect", "127.0.0.1:0"},
        {"--tcp-connect", "127.0.0.1:5", "--port-file", "p"},
        {"--multicast", "127.0.0.1:5"},
        {"--udp", "127.0.0.1:0", "--duration", "-1"},
        {"--udp", "127.0.0.1:0", "--duration", "1e300"},
        {"--tcp-listen", "127.0.0.1:0", "--traffic", "can", "--count", "2", "--rate", "1e-300"},
        {"--tcp-listen", "127.0.0.1:0", "--traffic", "can", "--count", "2", "--rate", "inf"},
        {"--tcp-listen", "127.0.0.1:0", "--traffic", "can", "--count", "99999999999"},
        {"--tcp-listen", "127.0.0.1:0", "--reconnect-ms", "-1"},
        {"--udp", "127.0.0.1:0", "--state-text", "5=x"},
        {"--udp", "127.0.0.1:0", "--unknown"},
    };
    for (const auto& args : cases) {
        CliOptions options;
        std::string error;
        // The whole line is joined for the failure message because the first case has no words, so
        // args[0] would be out of range.
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_FALSE(ParseCommandLine(args, &options, &error)) << joined;
        // A refusal must also explain itself: false with an empty message fails the test.
        EXPECT_FALSE(error.empty()) << joined;
    }
}

TEST(SimCommandLine, UsageNamesEveryModeAndExample) {
    const std::string usage = UsageText();
    // These are plain substring searches. The entries that include a value, such as "--drop-after
    // 100", make sure the worked examples stay in the text, not just the option names.
    for (const char* name : {"--tcp-listen", "--tcp-connect", "--udp", "--multicast", "--port-file", "--duration",
                             "--count", "--traffic", "--drop-after", "--bad-check", "--garbage", "--split", "--stall",
                             "--bad-inflate", "--version", "--drop-after 100", "--bad-inflate 5"}) {
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    }
    // Runs over the table of traffic kinds itself, so a kind added there fails this test until the
    // usage text names it.
    for (const TrafficKindInfo& kind : kTrafficKinds) EXPECT_NE(usage.find(kind.name), std::string::npos) << kind.name;
}

}  // namespace
}  // namespace ternlink::sim
