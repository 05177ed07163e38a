// The ternlink program run as a user runs it, against the device simulator on
// loopback (or against a second ternlink as the device), checked by what reaches the
// simulator, by its output and exit codes, and by other readers of its logs.
#include "program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "device_sim.h"
#include "sim_codec.h"
#include "ternlink_version.h"

namespace ternlink::test {
namespace {

using namespace std::chrono_literals;
using sim::BuildFramePacket;
using sim::DeviceSim;
using sim::FrameItem;

// The macro comes from the build, so the tests run the program that was just built. Program passes
// this string both as the file to spawn and as argv[0], so test arguments start with the command,
// never with the program name.
const std::string kTernlink = TERNLINK_CLI_BINARY;

// Time-outs are generous: the suite also runs under the sanitizers on small machines.
constexpr auto kExit = 60s;

std::string Port(uint16_t port) { return std::to_string(port); }

// Takes the first list by value and appends to that copy, so shared lists such as client in the
// exit code tests stay unchanged. The calls nest to keep the order the command line uses: the
// command with its own options, the device options, then channels and frames.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A simulator the program reaches as a TCP client, unless the test sets it up otherwise.
std::unique_ptr<DeviceSim> StartSim(sim::SimConfig config = {}) {
    auto s = std::make_unique<DeviceSim>(config);
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. A failed start is thus reported while the test goes on with the
    // simulator object.
    EXPECT_TRUE(s->Start(&error)) << error;
    return s;
}

// The port is read back from the simulator, so it has to be started before this is called.
// StartSim sees to that.
std::vector<std::string> ClientArgs(const DeviceSim& s) {
    return {"--host", "127.0.0.1", "--port", Port(s.LocalEndpoint().port)};
}

// Builds a frame with its time stamp left alone; KnownStream fills that in afterwards. The copy
// has no bounds check, so the data has to fit the frame's array; the longest payload used here is
// 64 bytes. The length is taken from the data and need not be given.
FrameItem Item(uint8_t channel, uint32_t id, uint16_t flags, std::vector<uint8_t> data) {
    FrameItem f;
    f.channel = channel;
    f.id = id;
    f.flags = flags;
    f.len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    return f;
}

// Gives 00 01 02 and so on, so a shifted, swapped or missing byte shows up in a comparison. Values
// would wrap after 255; the longest use here is 64 bytes.
std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// Every frame the simulator received in CAN and CAN FD packets, in arrival order.
std::vector<FrameItem> ReceivedFrames(const DeviceSim& s) {
    // Flattens the packets, so a test does not depend on how the sender grouped its frames. Other
    // packet types are passed over. The list is rebuilt from the recording on each call, which is
    // what lets WaitForFrames poll it.
    std::vector<FrameItem> out;
    for (const sim::RecordedPacket& r : s.Received()) {
        if (r.packet.type == sim::PACKET_TYPE_CAN || r.packet.type == sim::PACKET_TYPE_CANFD) {
            out.insert(out.end(), r.packet.frames.begin(), r.packet.frames.end());
        }
    }
    return out;
}

::testing::AssertionResult WaitForFrames(const DeviceSim& s, size_t n) {
    // Succeeds as soon as at least n frames are there, so a test that needs an exact number has to
    // check the size again afterwards.
    return WaitUntil([&] { return ReceivedFrames(s).size() >= n; }, 30s,
                     std::to_string(n) + " frames at the simulator");
}

// Reading word by word drops leading and trailing blanks and turns each run of blanks into one
// space, so "  can0  123   [4]" becomes "can0 123 [4]". Converter output can then be compared
// without depending on column widths.
std::string Squeeze(const std::string& line) {
    std::string out;
    std::stringstream s(line);
    std::string word;
    while (s >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

// ---------------------------------------------------------------- send

struct Expected {
    const char* text;
    uint32_t id;
    // Read off the table below: 0x0040 goes with eight-digit identifiers, 0x0020 with R, 0x0010
    // with ## and 0x0100 with the flag digit 1 after ##. The 64-byte frame has an eight-digit
    // identifier and ##1, hence 0x0040 + 0x0010 + 0x0100 = 0x0150.
    uint16_t flags;  // without the transmit-type bits
    std::vector<uint8_t> data;
};

const Expected kSendForms[] = {
    {"123#DEADBEEF", 0x123, 0x0000, {0xDE, 0xAD, 0xBE, 0xEF}},
    {"000#", 0x000, 0x0000, {}},
    {"7FF#11.22.33", 0x7FF, 0x0000, {0x11, 0x22, 0x33}},
    {"12345678#0001020304050607", 0x12345678, 0x0040, Counting(8)},
    {"123#R", 0x123, 0x0020, {}},
    {"1ABCDEF0#R", 0x1ABCDEF0, 0x0060, {}},
    {"1AB##0AABB", 0x1AB, 0x0010, {0xAA, 0xBB}},
    {"1AB##1000102030405060708090A0B", 0x1AB, 0x0110, Counting(12)},
    {"1FFFFFFF##1"
     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
     "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F",
     0x1FFFFFFF, 0x0150, Counting(64)},
    {"321#55", 0x321, 0x0000, {0x55}},
};

// Compares what arrived with kSendForms, entry by entry. extraFlags are bits expected on top of
// the table's own, such as the echo request that --echo adds. An ASSERT in here leaves this helper
// but not the calling test.
void ExpectSendForms(const DeviceSim& s, uint8_t channel, uint16_t extraFlags) {
    ASSERT_TRUE(WaitForFrames(s, std::size(kSendForms)));
    const std::vector<FrameItem> got = ReceivedFrames(s);
    // The wait is content with more frames than asked for, so this catches a frame sent twice. It
    // also keeps the index i within the table in the loop below.
    ASSERT_EQ(got.size(), std::size(kSendForms));
    for (size_t i = 0; i < got.size(); ++i) {
        const Expected& e = kSendForms[i];
        SCOPED_TRACE(e.text);
        EXPECT_EQ(got[i].channel, channel);
        EXPECT_EQ(got[i].id, e.id);
        // The transmit-type bits are masked off because the table does not state them. The
        // remaining bits have to match exactly, so a stray flag fails as well as a missing one.
        EXPECT_EQ(got[i].flags & ~sim::kFlagTxTypeMask, e.flags | extraFlags);
        // Has to hold before the bytes are compared: std::equal walks the expected data, and the
        // length check ties that range to what the frame says it carries.
        ASSERT_EQ(got[i].len, e.data.size());
        EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), got[i].data.begin()));
    }
}

std::vector<std::string> SendFormArgs() {
    std::vector<std::string> v;
    for (const Expected& e : kSendForms) v.push_back(e.text);
    return v;
}

// Who opens the link, seen from the program: kClient connects to the simulator, kServer listens
// and lets the simulator connect, kUdp has no connection and needs a port on both sides.
enum class Link { kClient, kServer, kUdp };

class SendOverLink : public ::testing::TestWithParam<Link> {};

TEST_P(SendOverLink, EveryFrameFormReachesTheDeviceAsWritten) {
    ScratchDir dir;
    sim::SimConfig config;
    std::vector<std::string> device;
    // Picked before either side starts, because in server mode the same number goes into the
    // simulator's configuration and onto the command line. TCP and UDP ports are separate spaces,
    // so the port is looked for with the socket type that will use it. The client case leaves it
    // unused.
    const uint16_t local = FreePort(GetParam() == Link::kUdp ? SOCK_DGRAM : SOCK_STREAM);
    switch (GetParam()) {
        case Link::kClient:
            break;
        case Link::kServer:
            config.mode = sim::SimMode::kTcpConnect;
            config.remote = {"127.0.0.1", local};
            // The simulator is started first and has nothing to connect to until the program
            // listens. The long connect time-out leaves room for that on a slow machine.
            device = {"--mode", "server", "--local-port", Port(local), "--connect-timeout", "30000"};
            break;
        case Link::kUdp:
            config.mode = sim::SimMode::kUdp;
            // UDP is chosen through the model: the default model 48 refuses --mode udp, as the
            // exit code tests check, and model 49 works without a --mode option.
            device = {"--model", "49", "--local-port", Port(local)};
            break;
    }
    auto s = StartSim(config);
    // A listening program is found by the simulator and needs no address. In the UDP case both
    // apply: the program's own port and the simulator's address.
    if (GetParam() != Link::kServer) device = Join(device, ClientArgs(*s));
    // The channel comes after the options and the frames after the channel. All forms go out in
    // one run, so their order on the command line is also the order expected at the simulator.
    Program send(dir, "send", kTernlink, Join(Join({"send"}, device), Join({"can1"}, SendFormArgs())));
    EXPECT_EQ(send.Wait(kExit), 0) << send.Err();
    ExpectSendForms(*s, 1, 0);
}

// GoogleTest accepts only letters, digits and underscores in these names; they let one link type
// be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Links, SendOverLink, ::testing::Values(Link::kClient, Link::kServer, Link::kUdp),
                         [](const auto& info) {
                             return std::string(info.param == Link::kClient   ? "TcpClient"
                                                : info.param == Link::kServer ? "TcpServer"
                                                                              : "Udp");
                         });

TEST(Send, EchoWaitsForTheDevicesEchoesAndPrintsThem) {
    ScratchDir dir;
    auto s = StartSim();
    Program send(dir, "send", kTernlink,
                 Join(Join({"send", "--echo"}, ClientArgs(*s)), Join({"can1"}, SendFormArgs())));
    EXPECT_EQ(send.Wait(kExit), 0) << send.Err();
    // The same frames as without --echo, each with the echo request bit added. The device has to
    // see that bit, since the echoes printed below are its answer to it.
    ExpectSendForms(*s, 1, sim::kFlagEchoRequest);
    const std::vector<std::string> lines = Lines(send.Out());
    ASSERT_EQ(lines.size(), std::size(kSendForms)) << send.Out();
    // Echoes are shown as TX. The length tells the frame kind: one digit in the brackets for
    // classic CAN, two for CAN FD, so two bytes of CAN FD print as [02]. The B in the last line
    // marks the bit-rate switch asked for by ##1.
    EXPECT_EQ(lines[0], "  can1  TX - -  123   [4]  DE AD BE EF");
    EXPECT_EQ(lines[4], "  can1  TX - -  123   [0]  remote request");
    EXPECT_EQ(lines[6], "  can1  TX - -  1AB  [02]  AA BB");
    EXPECT_EQ(lines[7], "  can1  TX B -  1AB  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B");

    // A device that does not echo: the program says so and fails.
    sim::SimConfig silent;
    // With echoes off the frame is still sent, but no answer comes. The program then has to give
    // up after its --echo-timeout and end with 1, the code for device failures, not 2, which
    // stands for bad usage.
    silent.echo = false;
    auto quiet = StartSim(silent);
    Program lonely(dir, "lonely", kTernlink,
                   Join(Join({"send", "--echo", "--echo-timeout", "300"}, ClientArgs(*quiet)), {"can0", "123#00"}));
    EXPECT_EQ(lonely.Wait(kExit), 1);
    EXPECT_NE(lonely.Err().find("1 of 1 echoes did not arrive within 300 ms"), std::string::npos) << lonely.Err();
}

TEST(Send, BitRatesGoToTheDeviceAsTimings) {
    ScratchDir dir;
    auto s = StartSim();
    Program send(
        dir, "send", kTernlink,
        Join(Join({"send", "--bitrate", "500000", "--data-bitrate", "2000000"}, ClientArgs(*s)), {"can1", "123#00"}));
    EXPECT_EQ(send.Wait(kExit), 0) << send.Err();
    // Read from the simulator's model after the program has ended, so the configuration has been
    // delivered by then. WithModel hands the model to the function and returns the function's
    // result.
    const std::string config = s->WithModel([](sim::DeviceModel& m) { return m.lastConfig(); });
    // A bit lasts 1 + TSEG1 + TSEG2 quanta of BRP clock periods. Nominal: 1 + 31 + 8 = 40 quanta,
    // times 2, times 500000 gives 40 MHz. Data: 1 + 15 + 4 = 20 quanta, times 1, times 2000000
    // gives 40 MHz again. Both sample at 80 percent of the bit. The text names CAN1 alone, as the
    // run uses can1 alone.
    EXPECT_EQ(config,
              "{\"CAN\":{\"CAN1\":{\"DataBaud\":{\"TSEG1\":15,\"TSEG2\":4,\"SJW\":4,\"BRP\":1},"
              "\"NominalBaud\":{\"TSEG1\":31,\"TSEG2\":8,\"SJW\":8,\"BRP\":2}}}}");
    EXPECT_TRUE(WaitForFrames(*s, 1));
}

// ---------------------------------------------------------------- dump

// A known stream, 250 us apart in device time: classic, extended, remote, CAN FD with
// bit-rate switch and with ESI, an error frame, an echo and a bus-off error frame.
std::vector<sim::Bytes> KnownStream() {
    // Split into three groups because CAN and CAN FD frames travel in different packet types. The
    // groups are sent in this order, so a frame's position over all three is its index in
    // kKnownLogFrames and in the filter cases: 0 to 3 here, 4 and 5 in fd, 6 to 8 in last.
    std::vector<FrameItem> first = {
        Item(0, 0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF}),
        Item(0, 0x12345678, sim::kFlagExtended, Counting(8)),
        Item(1, 0x7FF, sim::kFlagRemote, {}),
        Item(0, 0x1ABCDE, sim::kFlagRemote | sim::kFlagExtended, {}),
    };
    std::vector<FrameItem> fd = {
        Item(1, 0x100, sim::kFlagFd | sim::kFlagBrs, Counting(12)),
        Item(0, 0x101, sim::kFlagFd | sim::kFlagEsi, Counting(64)),
    };
    // The last two bytes of an error frame are the receive and transmit error counters, in that
    // order: 10 and 20 here come out of dump as "rx errors 10, tx errors 20".
    std::vector<FrameItem> last = {
        Item(0, 0, sim::kFlagError, {0xE1, 0x04, 0x00, 10, 20}),
        Item(1, 0x321, sim::kFlagEcho, {0x55}),
        Item(0, 0, sim::kFlagError, {0xE1, 0x01, 0x00, 0, 255}),
    };
    // Microseconds of device time. Frame i gets 5000000 + 250 * i, so the last one, index 8, is
    // stamped 5002000.
    uint64_t t = 5000000;
    // Loops over pointers so that the stamps land in the vectors themselves. One counter runs
    // through all groups, which keeps the spacing even across packet borders, and the packets are
    // built only after the stamps are set.
    for (auto* group : {&first, &fd, &last}) {
        for (FrameItem& f : *group) {
            f.timestamp = t;
            t += 250;
        }
    }
    return {BuildFramePacket(sim::PACKET_TYPE_CAN, first), BuildFramePacket(sim::PACKET_TYPE_CANFD, fd),
            BuildFramePacket(sim::PACKET_TYPE_CAN, last)};
}
// The sum of the groups above, 4 + 2 + 3. It is the default count at which dump ends, so a frame
// added to the stream has to be counted here too.
constexpr size_t kKnownFrames = 9;

// Runs dump with the arguments, to end after count frames, while the simulator sends
// the known stream once.
std::unique_ptr<Program> DumpKnownStream(const ScratchDir& dir, const std::string& name,
                                         const std::vector<std::string>& args, size_t count = kKnownFrames) {
    // The simulator lives as long as this call, and dump is waited for before it goes away. The
    // returned Program has therefore ended and its output is complete; its files are in dir, which
    // has to outlive it.
    auto s = StartSim();
    auto dump = std::make_unique<Program>(
        dir, name, kTernlink, Join(Join({"dump", "-n", std::to_string(count), "-T", "30000"}, ClientArgs(*s)), args));
    // The stream is sent once, so the program must be receiving and connected before the first
    // packet, or early frames would be lost and the count never reached. In that case -T ends the
    // dump after 30 s without a frame.
    EXPECT_TRUE(dump->WaitForError("receiving on")) << dump->Err();
    EXPECT_TRUE(s->WaitForConnectionCount(1, 30s));
    // A dump that ends early may close the link before the last packets are sent.
    for (const sim::Bytes& packet : KnownStream()) s->SendPacket(packet);
    // The count is of frames that pass the selection, not of frames sent, so callers with filters
    // pass the number they expect to see.
    EXPECT_EQ(dump->Wait(kExit), 0) << dump->Err();
    return dump;
}

// One # starts classic data, ## starts CAN FD with a digit of flags: 1 for bit-rate switch, 2 for
// the error state indicator. Extended identifiers have eight digits, zeros included. Error frames
// use SocketCAN's 0x20000000 bit; 0x2C8 is 0x288 plus 0x40 for bus-off. Their last two bytes are
// the transmit and then the receive counter, so 10 and 20 become 140A.
const char* const kKnownLogFrames[] = {
    "can0 123#DEADBEEF",
    "can0 12345678#0001020304050607",
    "can1 7FF#R",
    "can0 001ABCDE#R",
    "can1 100##1000102030405060708090A0B",
    "can0 101##2000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F"
    "303132333435363738393A3B3C3D3E3F",
    "can0 20000288#000000080013140A",
    "can1 321#55",
    "can0 200002C8#000001000011FFFF",
};

TEST(Dump, DefaultColumnsWithRelativeTimesAndMarks) {
    ScratchDir dir;
    auto dump = DumpKnownStream(dir, "dump", {"-t", "z", "-x", "any"});
    // With -t z times count from the first frame, so index 6 shows 6 * 250 us = 0.001500. B and E
    // mark bit-rate switch and error state indicator, and the echo at index 7 is shown as TX while
    // received frames are RX.
    const std::vector<std::string> expected = {
        " (000.000000)  can0  RX - -  123   [4]  DE AD BE EF",
        " (000.000250)  can0  RX - -  12345678   [8]  00 01 02 03 04 05 06 07",
        " (000.000500)  can1  RX - -  7FF   [0]  remote request",
        " (000.000750)  can0  RX - -  001ABCDE   [0]  remote request",
        " (000.001000)  can1  RX B -  100  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B",
        " (000.001250)  can0  RX - E  101  [64]  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 "
        "17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F 30 31 32 33 34 35 36 37 38 39 3A "
        "3B 3C 3D 3E 3F",
        " (000.001500)  can0  RX - -  20000288   [8]  00 00 00 08 00 13 14 0A   ERRORFRAME: bus error: CRC error, rx "
        "errors 10, tx errors 20",
        " (000.001750)  can1  TX - -  321   [1]  55",
        " (000.002000)  can0  RX - -  200002C8   [8]  00 00 01 00 00 11 FF FF   ERRORFRAME: bus error: bit error, "
        "bus-off, rx errors 255, tx errors 255",
    };
    EXPECT_EQ(Lines(dump->Out()), expected);
    EXPECT_NE(dump->Err().find("9 frames shown (2 error frames)"), std::string::npos) << dump->Err();
}

// Error frames have their own selection. An identifier filter does not hold them back, as the
// second case shows with 6 and 8; a # mask decides which error classes pass, and #0 lets none
// through.
TEST(Dump, FiltersAndChannelsSelectFrames) {
    struct Case {
        std::vector<std::string> selections;
        std::vector<size_t> shown;  // indexes into the known stream
    };
    // A filter id:mask passes a frame when its identifier and id agree in the mask's bits; ~ turns
    // that round. 0x321 & 0xF00 is 0x300, so index 7 passes 300:F00. 0x101 & 0x7F0 is 0x100, so
    // 100~7F0 drops index 5, while 0x123 gives 0x120 and stays. #40 keeps 0x2C8, which has that
    // bit, and drops 0x288, which has not.
    const Case cases[] = {
        {{"can1"}, {2, 4, 7}},
        {{"can0,123:7FF", "can1,300:F00"}, {0, 6, 7, 8}},
        {{"any,#0"}, {0, 1, 2, 3, 4, 5, 7}},
        {{"can0,100~7F0,#40"}, {0, 1, 3, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selections[0]);
        ScratchDir dir;
        auto dump = DumpKnownStream(dir, "dump", Join({"-L"}, c.selections), c.shown.size());
        std::vector<std::string> got;
        // Cuts off the time, which differs from run to run, by skipping the closing bracket and
        // the blank after it. What is left starts with the channel, as in kKnownLogFrames.
        for (const std::string& line : Lines(dump->Out())) got.push_back(line.substr(line.find(')') + 2));
        std::vector<std::string> expected;
        for (size_t i : c.shown) expected.push_back(kKnownLogFrames[i]);
        EXPECT_EQ(got, expected);
    }
}

// One log is checked against four readers: the fixed columns here, log2asc, log2long and
// python-can. The times parsed in the first part are used again for the python-can comparison at
// the end.
TEST(Dump, LogLinesOfAKnownStreamReadTheSameByEveryReader) {
    ScratchDir dir;
    auto dump = DumpKnownStream(dir, "dump", {"-L", "can0,can1"});
    const std::vector<std::string> lines = Lines(dump->Out());
    ASSERT_EQ(lines.size(), kKnownFrames) << dump->Out();
    std::vector<uint64_t> times;
    for (size_t i = 0; i < lines.size(); ++i) {
        // "(" ten digits "." six digits ") " then the frame
        const std::string& l = lines[i];
        ASSERT_TRUE(l.size() > 21 && l[0] == '(' && l[11] == '.' && l[18] == ')' && l[19] == ' ') << l;
        // The first character that is no digit, looked for from position 1, has to be the point at
        // 11, which proves ten digits of seconds. The next check does the same for the six digits
        // between 12 and 18.
        ASSERT_EQ(l.find_first_not_of("0123456789", 1), 11u) << l;
        ASSERT_EQ(l.find_first_not_of("0123456789", 12), 18u) << l;
        EXPECT_EQ(l.substr(20), kKnownLogFrames[i]);
        // Kept as whole microseconds, so the spacing can be compared exactly: "1000.000250" would
        // give 1000000250. A double holding today's seconds could not promise that.
        times.push_back(std::stoull(l.substr(1, 10)) * 1000000 + std::stoull(l.substr(12, 6)));
    }
    // Absolute times: near the host's clock, spaced as the device's time stamps are.
    const auto nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The device stamps start at 5 s, so this shows that dump moved them onto the host's clock.
    // The difference is signed before its absolute value is taken, because the stamp may lie on
    // either side of now. Two minutes leave room for slow machines.
    EXPECT_LT(std::llabs(static_cast<long long>(times[0]) - nowUs), 120LL * 1000000);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 250u);
    // The name follows from Program, which writes standard output to its name plus ".out". The log
    // read by the tools is thus the very output checked above.
    const std::string log = dir.File("dump.out");

    // The SocketCAN tools' converters, which need no CAN interface.
    Program asc(dir, "asc", "/usr/bin/log2asc", {"-I", log, "can0", "can1"});
    ASSERT_EQ(asc.Wait(kExit), 0) << asc.Err();
    std::vector<std::string> ascBody;
    for (const std::string& line : Lines(asc.Out())) {
        const std::string s = Squeeze(line);
        // Keeps the lines that start with a time and leaves out the header, whose lines start with
        // words. The cast matters because isdigit is undefined for negative values, which a plain
        // char can have.
        if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) ascBody.push_back(s);
    }
    const std::vector<std::string> ascExpected = {
        "0.000000 1 123 Rx d 4 DE AD BE EF",
        "0.000250 1 12345678x Rx d 8 00 01 02 03 04 05 06 07",
        "0.000500 2 7FF Rx r 0",
        "0.000750 1 1ABCDEx Rx r 0",
        "0.001000 CANFD 2 Rx 100 1 0 9 12 00 01 02 03 04 05 06 07 08 09 0A 0B",
        "0.001250 CANFD 1 Rx 101 0 1 f 64 00 01 02 03",
        "0.001500 1 ErrorFrame",
        "0.001750 2 321 Rx d 1 55",
        "0.002000 1 ErrorFrame",
    };
    ASSERT_EQ(ascBody.size(), ascExpected.size()) << asc.Out();
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the expected text. Whatever the tool adds after it is left open, which is why the 64-byte
    // frame is listed with its first four bytes.
    for (size_t i = 0; i < ascBody.size(); ++i) EXPECT_EQ(ascBody[i].rfind(ascExpected[i], 0), 0u) << ascBody[i];

    // This tool reads the log from standard input, so it is passed as the input file and not as an
    // argument.
    Program longForm(dir, "long", "/usr/bin/log2long", {}, log);
    ASSERT_EQ(longForm.Wait(kExit), 0) << longForm.Err();
    const std::vector<std::string> longLines = Lines(longForm.Out());
    const std::vector<std::string> longExpected = {
        "can0 123 [4] DE AD BE EF",
        "can0 12345678 [8] 00 01 02 03 04 05 06 07",
        "can1 7FF [0] remote request",
        "can0 001ABCDE [0] remote request",
        "can1 100 [12] 00 01 02 03 04 05 06 07 08 09 0A 0B",
        "can0 101 [64] 00 01 02 03",
        "can0 20000288 [8] 00 00 00 08 00 13 14 0A ERRORFRAME",
        "can1 321 [1] 55",
        "can0 200002C8 [8] 00 00 01 00 00 11 FF FF ERRORFRAME",
    };
    ASSERT_EQ(longLines.size(), longExpected.size()) << longForm.Out();
    for (size_t i = 0; i < longLines.size(); ++i) {
        const std::string s = Squeeze(longLines[i]);
        EXPECT_EQ(s.substr(s.find(')') + 2).rfind(longExpected[i], 0), 0u) << s;
    }

    // python-can's reader of the same format.
    const std::string script = dir.File("read.py");
    WriteFile(script,
              "import sys, can\n"
              "for m in can.CanutilsLogReader(sys.argv[1]):\n"
              "    print(m.channel, '%X' % m.arbitration_id, int(m.is_extended_id), int(m.is_remote_frame),\n"
              "          int(m.is_error_frame), int(m.is_fd), int(m.bitrate_switch), int(m.error_state_indicator),\n"
              "          m.dlc, m.data.hex().upper()[:8], '%.6f' % m.timestamp)\n");
    Program python(dir, "python", "/usr/bin/python3", {script, log});
    ASSERT_EQ(python.Wait(kExit), 0) << python.Err();
    const std::vector<std::string> pyLines = Lines(python.Out());
    // channel id extended remote error fd brs esi dlc data, then the time
    const std::vector<std::string> pyExpected = {
        "can0 123 0 0 0 0 0 0 4 DEADBEEF",
        "can0 12345678 1 0 0 0 0 0 8 00010203",
        "can1 7FF 0 1 0 0 0 0 0 ",
        "can0 1ABCDE 1 1 0 0 0 0 0 ",
        "can1 100 0 0 0 1 1 0 12 00010203",
        "can0 101 0 0 0 1 0 1 64 00010203",
        "None 0 1 0 1 0 0 0 0 ",
        "can1 321 0 0 0 0 0 0 1 55",
        "None 0 1 0 1 0 0 0 0 ",
    };
    ASSERT_EQ(pyLines.size(), pyExpected.size()) << python.Out();
    for (size_t i = 0; i < pyLines.size(); ++i) {
        EXPECT_EQ(pyLines[i].rfind(pyExpected[i], 0), 0u) << pyLines[i];
        // The time is the last field, so it is what follows the last blank, whether or not the
        // data field is empty.
        const double seconds = std::stod(pyLines[i].substr(pyLines[i].rfind(' ') + 1));
        // A double near today's seconds since 1970 has steps of about 0.24 us, and the script
        // prints six decimals, so the reader's time can be slightly off. 2 us covers that and is
        // far below the 250 us between frames.
        EXPECT_NEAR(seconds, static_cast<double>(times[i]) / 1e6, 2e-6) << pyLines[i];
    }
}

// Passes once the library has its run-time counters; until then dump says so.
TEST(Dump, SummaryShowsTheLibrarysCounters) {
    ScratchDir dir;
    auto dump = DumpKnownStream(dir, "dump", {"any"});
    const std::string err = dump->Err();
    // A skip returns from the test, so the line with the counters is checked just when the library
    // delivers them.
    if (err.find("ternlink dump: counters unavailable") != std::string::npos) {
        GTEST_SKIP() << "the library has no run-time counters yet";
    }
    EXPECT_NE(err.find("ternlink dump: counters: received 9, dropped at the queue cap 0, damage: 0 bytes skipped, "
                       "0 bad check bytes, 0 failed inflates"),
              std::string::npos)
        << err;
}

TEST(Dump, GeneratedSequenceOfHundredThousandFramesArrivesWhole) {
    // A second ternlink stands in for the device: dump listens as the library's TCP
    // server, gen connects to it as a client.
    ScratchDir dir;
    // Chosen up front because both programs need it: dump to listen on and gen to connect to.
    const std::string port = Port(FreePort());
    Program dump(
        dir, "dump", kTernlink,
        {"dump", "--mode", "server", "--local-port", port, "-n", "100000", "-T", "20000", "--check-seq", "-L", "can0"});
    // gen may start only when dump is listening, or its connection would be refused.
    ASSERT_TRUE(dump.WaitForError("receiving on")) << dump.Err();
    const auto start = std::chrono::steady_clock::now();
    // The same letter means different things: -L 8 gives gen a payload length of 8 bytes, while
    // dump's -L asks for log lines. A gap of 0 sends without pauses, so this is also a load test.
    Program gen(dir, "gen", kTernlink,
                {"gen", "--host", "127.0.0.1", "--port", port, "-g", "0", "-n", "100000", "--seq", "-L", "8", "can0"});
    EXPECT_EQ(gen.Wait(kExit), 0) << gen.Err();
    EXPECT_EQ(dump.Wait(kExit), 0) << dump.Err();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(dump.Err().find("check-seq: can0 CAN: 100000 frames, sequence 0 to 99999, 0 lost, 0 out of order"),
              std::string::npos)
        << dump.Err();
    // The duration goes into the test report and is not checked, as it depends on the machine.
    RecordProperty("seconds", std::to_string(seconds));
    const std::vector<std::string> lines = Lines(dump.Out());
    ASSERT_EQ(lines.size(), 100000u);
    EXPECT_NE(lines.back().find(" can0 "), std::string::npos);
    // The sequence starts at 0, so frame 100000 carries 99999, which is 0x1869F. It is written
    // with the high byte first at the start of the data, hence 0001869F right after the #.
    EXPECT_NE(lines.back().find("#0001869F"), std::string::npos) << lines.back();
}

TEST(Dump, CheckSeqFailsWhenFramesAreMissing) {
    ScratchDir dir;
    auto s = StartSim();
    Program dump(dir, "dump", kTernlink, Join(Join({"dump", "-T", "3000", "--check-seq"}, ClientArgs(*s)), {"can0"}));
    ASSERT_TRUE(dump.WaitForError("receiving on")) << dump.Err();
    ASSERT_TRUE(s->WaitForConnectionCount(1, 30s));
    std::vector<FrameItem> items;
    // The jump from 2 to 5 counts 3 and 4 as lost. The 4 that arrives after 6 counts as out of
    // order and is not taken off the lost ones, so the result is 2 lost and 1 out of order over 0
    // to 6.
    for (uint32_t seq : {0u, 1u, 2u, 5u, 6u, 4u}) {
        // The first four bytes are the sequence number, high byte first. The fifth is payload and
        // must not disturb the check.
        items.push_back(Item(0, 0x100, 0, {0, 0, 0, static_cast<uint8_t>(seq), 0xAA}));
    }
    EXPECT_TRUE(s->SendPacket(BuildFramePacket(sim::PACKET_TYPE_CAN, items)));
    // Without -n the dump ends through -T, 3 s after the last frame, which is otherwise a normal
    // end. The 1 comes from the failed sequence check.
    EXPECT_EQ(dump.Wait(kExit), 1) << dump.Err();
    EXPECT_NE(dump.Err().find("can0 CAN: 6 frames, sequence 0 to 6, 2 lost, 1 out of order"), std::string::npos)
        << dump.Err();
    EXPECT_NE(dump.Err().find("check-seq: frames were lost or out of order"), std::string::npos);
}

TEST(Dump, CtrlCEndsWithTheSummary) {
    ScratchDir dir;
    auto s = StartSim();
    Program dump(dir, "dump", kTernlink, Join(Join({"dump"}, ClientArgs(*s)), {"any"}));
    ASSERT_TRUE(dump.WaitForError("receiving on")) << dump.Err();
    // Sent after the program has reported that it is receiving. A SIGINT with its default action
    // would kill it, and Wait would then give -1 instead of the 0 expected here.
    dump.Interrupt();
    EXPECT_EQ(dump.Wait(kExit), 0) << dump.Err();
    EXPECT_NE(dump.Err().find("0 frames shown (0 error frames)"), std::string::npos) << dump.Err();
}

// Frames the filters drop do not keep -T from ending the dump.
TEST(Dump, IdleTimeCountsOnlyFramesThatPassTheFilters) {
    ScratchDir dir;
    auto s = StartSim();
    sim::TrafficPlan plan;  // identifier 0x100 on can0, until stopped
    // A packet every 10 ms, far more often than the 300 ms of -T. If dropped frames restarted the
    // idle time, the dump would still be running when Wait gives up.
    plan.packetsPerSecond = 100;
    ASSERT_TRUE(s->StartTraffic(plan));
    Program dump(dir, "dump", kTernlink, Join(Join({"dump", "-T", "300"}, ClientArgs(*s)), {"can0,7FF:7FF"}));
    EXPECT_EQ(dump.Wait(kExit), 0) << dump.Err();
    EXPECT_NE(dump.Err().find("0 frames shown"), std::string::npos) << dump.Err();
    // Shows that traffic really flowed, so the dump did not end just because the bus was silent.
    EXPECT_GT(s->TrafficPacketsSent(), 0u);
    s->StopTraffic();
}

// A link that drops and comes back is told on standard error, and so is why the
// reconnects fail meanwhile.
TEST(Dump, SaysWhenTheLinkDropsAndComesBack) {
    ScratchDir dir;
    auto s = StartSim();
    Program dump(dir, "dump", kTernlink, Join(Join({"dump", "-n", "2"}, ClientArgs(*s)), {"can0"}));
    ASSERT_TRUE(s->WaitForConnectionCount(1, 30s));
    const FrameItem frame = Item(0, 0x123, 0, {1});
    ASSERT_TRUE(s->SendPacket(BuildFramePacket(sim::PACKET_TYPE_CAN, {&frame, 1})));
    // The first frame has to be printed before the link is cut, so that it counts towards -n 2 and
    // the dump then needs exactly one more after the reconnect.
    ASSERT_TRUE(WaitUntil([&] { return Lines(dump.Out()).size() == 1; }, 30s, "the first frame"));
    // Not listening makes the reconnects fail with a refusal. Both messages are waited for before
    // listening starts again, since a quick restart could let the first reconnect succeed and no
    // refusal would be reported.
    ASSERT_TRUE(s->StopListening());
    EXPECT_TRUE(dump.WaitForError("the link to 127.0.0.1:" + Port(s->LocalEndpoint().port) + " dropped"));
    EXPECT_TRUE(dump.WaitForError(": Connection refused")) << dump.Err();
    ASSERT_TRUE(s->RestartListening());
    // The count includes the first connection, so 2 means that the program has come back. Sending
    // before that would lose the frame that ends the dump.
    ASSERT_TRUE(s->WaitForConnectionCount(2, 30s));
    ASSERT_TRUE(s->SendPacket(BuildFramePacket(sim::PACKET_TYPE_CAN, {&frame, 1})));
    EXPECT_EQ(dump.Wait(kExit), 0) << dump.Err();
    EXPECT_NE(dump.Err().find(" is back"), std::string::npos) << dump.Err();
}

// ---------------------------------------------------------------- gen

TEST(Gen, SummaryAtTheEndAndOnCtrlC) {
    ScratchDir dir;
    auto s = StartSim();
    Program one(dir, "one", kTernlink, Join(Join({"gen", "-n", "1"}, ClientArgs(*s)), {"can0"}));
    EXPECT_EQ(one.Wait(kExit), 0) << one.Err();
    // Checks the singular as well: one frame is reported as "1 frame", not "1 frames".
    EXPECT_NE(one.Err().find("ternlink gen: sent 1 frame in "), std::string::npos) << one.Err();
    EXPECT_NE(one.Err().find(" frames/s)"), std::string::npos) << one.Err();

    Program endless(dir, "endless", kTernlink, Join(Join({"gen", "-g", "10"}, ClientArgs(*s)), {"can0"}));
    // The first run sent a single frame, so at least two of these three come from the endless one.
    // It is therefore past its start-up and sending when it gets the signal.
    ASSERT_TRUE(WaitForFrames(*s, 3));
    endless.Interrupt();
    EXPECT_EQ(endless.Wait(kExit), 0) << endless.Err();
    EXPECT_NE(endless.Err().find("ternlink gen: sent "), std::string::npos) << endless.Err();
}

// ---------------------------------------------------------------- replay

TEST(Replay, ReproducesTheFramesAndTheirSpacingOnTheMappedChannel) {
    ScratchDir dir;
    const std::string log = dir.File("run.log");
    WriteFile(log,
              "(1000.000000) can1 123#01\n"
              "(1000.050000) can1 12345678#02\n"
              "(1000.100000) can0 7FF#03\n"  // not mapped: not sent
              "(1000.100000) can1 100##1AABB\n"
              "(1000.150000) can1 321#R\n"
              "(1000.150000) can1 20000288#000000080013140A\n"  // error frames are not sent
              "(1000.200000) can1 001#05\n");
    auto s = StartSim();
    // The mapping reads target=source: frames logged on can1 go out on can0, and the log's own
    // can0 line is left out. Of the seven lines five are sent, and -l 2 plays them twice, which
    // makes the ten frames expected.
    Program replay(dir, "replay", kTernlink,
                   Join(Join({"replay", "-I", log, "-l", "2"}, ClientArgs(*s)), {"can0=can1"}));
    EXPECT_EQ(replay.Wait(kExit), 0) << replay.Err();
    ASSERT_TRUE(WaitForFrames(*s, 10));
    const std::vector<FrameItem> got = ReceivedFrames(*s);
    ASSERT_EQ(got.size(), 10u);
    const uint32_t ids[] = {0x123, 0x12345678, 0x100, 0x321, 0x001};
    const uint16_t flags[] = {0, sim::kFlagExtended, sim::kFlagFd | sim::kFlagBrs, sim::kFlagRemote, 0};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].channel, 0);
        // The second pass repeats the first, so the frame at index 7 is compared with entry 2 of
        // the tables.
        EXPECT_EQ(got[i].id, ids[i % 5]);
        EXPECT_EQ(got[i].flags & ~sim::kFlagTxTypeMask, flags[i % 5]);
        // The library stamps each frame with its send time in microseconds.
        if (i != 0) {
            EXPECT_GE(got[i].timestamp, got[i - 1].timestamp);
        }
    }
    // Each pass keeps the log's 200 ms from its first frame to its last, so the two
    // passes span at least about 400 ms; frames sent as fast as possible would span
    // next to nothing. Only a lower bound: a loaded machine may send late, never early.
    EXPECT_GE(got.back().timestamp - got.front().timestamp, 300000u);
    // Index 2 is 100##1AABB: the 1 is the flag digit and not data, so two bytes remain.
    EXPECT_EQ(got[2].len, 2);
    EXPECT_EQ(got[2].data[1], 0xBB);
}

TEST(Replay, ReadsStandardInputAndStopsAtTheCount) {
    ScratchDir dir;
    const std::string log = dir.File("in.log");
    WriteFile(log, "(1.0) can0 123#01\n(1.0) can0 123#02\n(1.0) can1 123#03\n");
    auto s = StartSim();
    // Without -I the log is read from standard input, which Program opens from the file given
    // last. No mapping is given, so frames keep their own channels.
    Program replay(dir, "replay", kTernlink, Join(Join({"replay", "-n", "2", "-v"}, ClientArgs(*s)), {}), log);
    EXPECT_EQ(replay.Wait(kExit), 0) << replay.Err();
    ASSERT_TRUE(WaitForFrames(*s, 2));
    // The wait above ends at the second frame. The pause gives a third one, which -n 2 must hold
    // back, time to arrive and be noticed.
    std::this_thread::sleep_for(200ms);
    const std::vector<FrameItem> got = ReceivedFrames(*s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data[0], 2);
    // With -v each line sent is printed as it stands in the log: "(1.0)" keeps its single decimal.
    EXPECT_EQ(Lines(replay.Out()), (std::vector<std::string>{"(1.0) can0 123#01", "(1.0) can0 123#02"}));
}

// ---------------------------------------------------------------- info

// ---------------------------------------------------------------- LIN

TEST(Lin, SendPublishesTheDataAndDumpShowsFramesAndErrors) {
    ScratchDir dir;
    auto s = StartSim();
    const std::vector<std::string> device = Join({"--model", "64"}, ClientArgs(*s));
    // Model 64 has LIN channels. "12#0102" carries data to publish, while "3F#" is a header
    // without data, and the two are told apart below by asking the simulator's model.
    Program send(dir, "send", kTernlink, Join(Join({"send"}, device), {"lin1", "12#0102", "3F#"}));
    EXPECT_EQ(send.Wait(kExit), 0) << send.Err();
    // The data went to the device's publish table of identifier 12; the bare header published nothing.
    sim::LinItem header;
    header.channel = 1;
    header.pid = 0x12;
    // Plays the bus master: asks the device model what it would answer to a header with this
    // identifier. An empty result means that nothing is published for it, so has_value is asserted
    // before the answer is read.
    const auto answer = s->WithModel([&](sim::DeviceModel& m) { return m.AnswerLinHeader(header); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->len, 2);
    EXPECT_EQ(answer->data[0], 0x01);
    EXPECT_EQ(answer->data[1], 0x02);
    header.pid = 0x3F;
    EXPECT_FALSE(s->WithModel([&](sim::DeviceModel& m) { return m.AnswerLinHeader(header); }).has_value());

    // Left at the default model 48 on purpose. Channel and model are checked before connecting, so
    // this run adds no connection, and the count of 2 further down relies on that.
    Program wrong(dir, "wrong", kTernlink, Join(Join({"send"}, ClientArgs(*s)), {"lin0", "12#01"}));
    EXPECT_EQ(wrong.Wait(kExit), 2);
    EXPECT_NE(wrong.Err().find("model 48 has no LIN channels"), std::string::npos) << wrong.Err();

    Program dump(dir, "dump", kTernlink, Join(Join({"dump", "-L", "-n", "2", "-T", "30000"}, device), {"lin1"}));
    ASSERT_TRUE(dump.WaitForError("receiving on lin1")) << dump.Err();
    ASSERT_TRUE(s->WaitForConnectionCount(2, 30s));  // send, then dump; the refused send never connected
    sim::LinItem frame;
    frame.channel = 1;
    frame.pid = 0x21;
    frame.len = 2;
    frame.data = {0xCA, 0xFE};
    sim::LinItem error = frame;
    // An error item with code 0x08. In the log it turns into an error frame whose last three bytes
    // are the code, the identifier 0x21 and the length 2, so its line ends in 082102 and the data
    // CA FE is not shown.
    error.flags = sim::kLinFlagError | (0x08 << sim::kLinErrorShift);
    const sim::LinItem items[] = {frame, error};
    EXPECT_TRUE(s->SendPacket(sim::BuildLinPacket(items)));
    EXPECT_EQ(dump.Wait(kExit), 0) << dump.Err();
    const std::vector<std::string> lines = Lines(dump.Out());
    ASSERT_EQ(lines.size(), 2u) << dump.Out();
    EXPECT_NE(lines[0].find(") lin1 021#CAFE"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(") lin1 20000088#0000000000082102"), std::string::npos) << lines[1];
}

TEST(Info, ShowsIdentityStateChannelsAndBusUsage) {
    ScratchDir dir;
    auto s = StartSim();
    // Set before the program starts, so its questions already meet these values. stateTexts counts
    // from 0 and the output from 1: index 1 is printed as state 2, and state 1 keeps its default.
    // The firmware text V2.3.12 is expected back as 0xA30C, with 3 in the second digit and 12 as
    // 0x0C at the end.
    s->WithModel([](sim::DeviceModel& m) {
        m.identity.model = "Bench Device";
        m.identity.sn = "SN-42";
        m.identity.firmware = "V2.3.12";
        m.stateTexts[1] = "{\"Bus\":\"ok\"}";
        m.canChannels[0].remain = 77;
        m.canChannels[1].remain = 78;
        return 0;
    });
    Program info(dir, "info", kTernlink, Join({"info", "--bus-wait", "30000"}, ClientArgs(*s)));
    ASSERT_TRUE(s->WaitForConnectionCount(1, 30s));
    for (uint8_t ch = 0; ch < 2; ++ch) {
        // 1234 + ch is an int, and braces do not allow it to shrink to 16 bits silently, hence the
        // cast. The channels get 1234 and 1235, so a mix-up between them would show in the output.
        const sim::BusUsageItem report{1000000, 2000000, ch, 0, static_cast<uint16_t>(1234 + ch), 56};
        // Sent until the program has its answers and stops waiting for reports.
        EXPECT_TRUE(s->SendPacket(sim::BuildBusUsagePacket({&report, 1})));
    }
    EXPECT_EQ(info.Wait(kExit), 0) << info.Err();
    const std::string out = info.Out();
    // Each text ends with its line break, so the value has to end there too: "CAN channels: 2"
    // would not match 20. The order of the lines is not checked.
    for (const char* line :
         {"model: Bench Device (model 48 TERNLINK-A2-TCP, index 0)\n", "serial number: SN-42\n",
          "hardware: V1.00.00 (0x9000)\n", "firmware: V2.03.12 (0xA30C)\n", "CAN channels: 2\n", "LIN channels: 0\n",
          "state 1: {\"Type\":1,\"State\":\"OK\"}\n", "state 2: {\"Bus\":\"ok\"}\n",
          "can0: remain 77, bus usage 1234 with 56 frames in 1000000 us\n",
          "can1: remain 78, bus usage 1235 with 56 frames in 1000000 us\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    EXPECT_TRUE(out.find("counters unavailable\n") != std::string::npos ||
                out.find("counters: can1: rx CAN") != std::string::npos)
        << out;
    // Applies when the transmit counters are printed: zero failures means that the program did not
    // try to send before the link was up.
    if (out.find("counters: tx") != std::string::npos) {
        EXPECT_NE(out.find(" bytes (0 failed)"), std::string::npos) << "nothing asked before the start: " << out;
    }
}

// ---------------------------------------------------------------- exit codes

TEST(ExitCodes, BadUsageIsTwoWithAMessageNamingTheBadPart) {
    // No device is needed at this port. A failed connection ends with 1, so the 2 expected below
    // shows that the arguments were refused before any connection was tried.
    const std::vector<std::string> client = {"--host", "127.0.0.1", "--port", "9"};
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The frame cases sit at the edges of the format. DEADBEE leaves a lone half byte E, 1234 has
    // neither three nor eight digits, and 800 has three but exceeds 7FF. Nine bytes is no CAN FD
    // length, since the step after 8 is 12.
    const Case cases[] = {
        {{}, "A subcommand is required"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {Join(Join({"send"}, client), {"can0", "123#DEADBEE"}), "bad data byte 'E'"},
        {Join(Join({"send"}, client), {"can0", "1234#00"}), "bad identifier '1234'"},
        {Join(Join({"send"}, client), {"can0", "800#00"}), "identifier '800'"},
        {Join(Join({"send"}, client), {"can0", "123##1001122334455667788"}), "9 data bytes"},
        {Join(Join({"send"}, client), {"can0", "123#R9"}), "bad remote frame '123#R9'"},
        {Join(Join({"send"}, client), {"vcan0", "123#00"}), "bad channel 'vcan0'"},
        {Join(Join({"send"}, client), {"can2", "123#00"}), "can2: model 48 TERNLINK-A2-TCP has 2 CAN channels"},
        {Join(Join({"send"}, client), {"can0"}), "frames"},
        {Join(Join({"send", "--bogus"}, client), {"can0", "123#00"}), "--bogus"},
        {Join(Join({"send", "--model", "99"}, client), {"can0", "123#00"}), "--model: 99 is not a known model"},
        {Join(Join({"send", "--mode", "udp"}, client), {"can0", "123#00"}), "--mode udp: model 48"},
        {Join(Join({"send", "--model", "49", "--mode", "client"}, client), {"can0", "123#00"}), "--mode: model 49"},
        {Join(Join({"send", "--mode", "tcp"}, client), {"can0", "123#00"}), "--mode"},
        {Join(Join({"send", "--bitrate", "333333"}, client), {"can0", "123#00"}), "--bitrate: 333333"},
        {Join(Join({"send", "--data-bitrate", "3000000"}, client), {"can0", "123#00"}), "--data-bitrate: 3000000"},
        {Join(Join({"send", "--port", "70000"}, {"--host", "127.0.0.1"}), {"can0", "123#00"}), "--port"},
        {{"send", "can0", "123#00"}, "--host and --port"},
        {{"send", "--mode", "server", "can0", "123#00"}, "--local-port"},
        {Join(Join({"dump"}, client), {"can0,12G:7FF"}), "bad filter '12G:7FF'"},
        {Join(Join({"dump"}, client), {"can40"}), "bad channel 'can40'"},
        {Join(Join({"dump", "-t", "q"}, client), {"can0"}), "-t"},
        {Join(Join({"gen", "-L", "9"}, client), {"can0"}), "-L: '9'"},
        {Join(Join({"gen", "-I", "xyz"}, client), {"can0"}), "-I: 'xyz'"},
        {Join(Join({"gen", "--seq", "-R"}, client), {"can0"}), "--seq"},
        {Join(Join({"gen", "-g", "-5"}, client), {"can0"}), "-g"},
        {Join(Join({"replay", "-I", "/nonexistent/log"}, client), {}), "cannot read '/nonexistent/log'"},
        {Join(Join({"replay", "-l", "0", "-I", "/dev/null"}, client), {}), "-l: '0'"},
        {Join(Join({"replay", "-I", "/dev/null"}, client), {"can0:can1"}), "bad mapping 'can0:can1'"},
    };
    ScratchDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Program p(dir, "p" + std::to_string(n++), kTernlink, c.args);
        EXPECT_EQ(p.Wait(kExit), 2) << p.Err();
        const std::string err = p.Err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Exactly one line break: the message is a single line, with no usage text after it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // A bad line of a log names its number.
    const std::string log = dir.File("bad.log");
    // The first line is valid and must not be blamed. The last frame has half a byte of data.
    WriteFile(log, "(1.0) can0 123#00\n(1.0) can0 123#0\n");
    Program p(dir, "badlog", kTernlink, Join(Join({"replay", "-I", log}, client), {}));
    EXPECT_EQ(p.Wait(kExit), 2);
    EXPECT_NE(p.Err().find("line 2: bad frame '123#0'"), std::string::npos) << p.Err();
}

// Numbers beyond what the program's clocks can add, from the command line or from a
// log, are refused with their range before any arithmetic sees them. Under the
// undefined-behaviour sanitizer an overflow would end the program instead.
TEST(ExitCodes, HostileNumbersAreRefusedWithTheirRange) {
    const std::vector<std::string> client = {"--host", "127.0.0.1", "--port", "9"};
    const char* oneFrame = "(1.0) can0 123#00\n";
    // Shared by the -g cases of replay and gen, so both commands have to give the same wording. 24
    // * 3600 * 1000 gives the 86400000 ms of a day.
    const std::string gap = "-g: the gap is a number of milliseconds from 0 to 86400000 (a day)";
    struct Case {
        std::vector<std::string> args;  // the command first; the device options follow it
        const char* log;                // given with -I; nullptr: none
        std::string message;
    };
    // Values sit just past a limit or far beyond it: 18446744073709551616 is 2^64 and 4294967296
    // is 2^32, each one too many for its type, and -1 would wrap to a huge unsigned number. nan
    // compares false with both ends of a range, so a plain test for too small or too large lets it
    // through. 9999999999 s is a valid stamp, but past the span of 3153600000 s, 100 years of 365
    // days.
    const Case cases[] = {
        {{"replay"},
         "(10000000000000.0) can0 123#00\n",
         "line 1: time stamp '10000000000000.0' is past 9999999999 seconds"},
        {{"replay"},
         "(1.0) can0 123#00\n(12345678901234567890123.0) can0 123#00\n",
         "line 2: time stamp '12345678901234567890123.0' is past"},
        {{"replay"},
         "(0.0) can0 123#00\n(9999999999.0) can0 123#00\n",
         "line 2: the frame comes 9999999999 s after the first one; a log replayed spans at most 3153600000 s"},
        {{"replay", "-t", "-g", "inf"}, oneFrame, gap},
        {{"replay", "-t", "-g", "1e300"}, oneFrame, gap},
        {{"replay", "-t", "-g", "nan"}, oneFrame, gap},
        {{"replay", "-l", "99999999999999999999999"}, oneFrame, "-l: '99999999999999999999999' is not a number"},
        {{"replay", "-n", "-1"}, oneFrame, "-n: '-1' is not a number of frames from 0 to 18446744073709551615"},
        {{"gen", "-g", "inf", "can0"}, nullptr, gap},
        {{"gen", "-g", "1e300", "can0"}, nullptr, gap},
        {{"gen", "-n", "18446744073709551616", "can0"}, nullptr, "-n: '18446744073709551616' is not a number"},
        {{"dump", "-n", "-1", "can0"}, nullptr, "-n: '-1' is not a number"},
        {{"dump", "-T", "4294967296", "can0"}, nullptr, "-T"},
        {{"send", "--echo-timeout", "-1", "can0", "123#00"}, nullptr, "--echo-timeout"},
        {{"info", "--bus-wait", "99999999999"}, nullptr, "--bus-wait"},
        {{"send", "--index", "4294967296", "can0", "123#00"}, nullptr, "--index"},
    };
    ScratchDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string name = "hostile" + std::to_string(n++);
        std::vector<std::string> args = {c.args[0]};
        // Puts the device options between the command and the rest, so that channels and frames
        // stay behind the options. args therefore must not be empty.
        args = Join(Join(args, client), std::vector<std::string>(c.args.begin() + 1, c.args.end()));
        if (c.log != nullptr) {
            WriteFile(dir.File(name + ".log"), c.log);
            args = Join(args, {"-I", dir.File(name + ".log")});
        }
        Program p(dir, name, kTernlink, args);
        EXPECT_EQ(p.Wait(kExit), 2) << p.Err();
        const std::string err = p.Err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(ExitCodes, DeviceFailureIsOneWithTheReason) {
    ScratchDir dir;
    // A port that was free a moment ago has no listener, so connecting is refused at once. The
    // server cases use the same number to listen on, where nobody connects.
    const std::string closed = Port(FreePort());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"send", "--host", "127.0.0.1", "--port", closed, "can0", "123#00"},
         "cannot connect to 127.0.0.1:" + closed + ": Connection refused"},
        {{"dump", "--host", "127.0.0.1", "--port", closed, "can0"},
         "cannot connect to 127.0.0.1:" + closed + ": Connection refused"},
        {{"info", "--host", "127.0.0.1", "--port", closed},
         "cannot connect to 127.0.0.1:" + closed + ": Connection refused"},
        {{"send", "--mode", "server", "--local-port", closed, "--connect-timeout", "200", "can0", "123#00"},
         "no device connected to port " + closed + " within 200 ms"},
        {{"dump", "--mode", "server", "--local-port", closed, "--connect-timeout", "200", "can0"},
         "no device connected to port " + closed + " within 200 ms"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Program p(dir, "p" + std::to_string(n++), kTernlink, c.args);
        // 1 stands for a failure of the device or the link, as against 2 for bad usage: these
        // command lines are all valid.
        EXPECT_EQ(p.Wait(kExit), 1) << p.Err();
        EXPECT_NE(p.Err().find(c.message), std::string::npos) << p.Err();
    }
}

TEST(ExitCodes, HelpIsZeroForEveryCommandAndShowsWhatItNeeds) {
    ScratchDir dir;
    for (const char* command : {"dump", "send", "gen", "info", "replay"}) {
        Program p(dir, command, kTernlink, {command, "--help"});
        EXPECT_EQ(p.Wait(kExit), 0) << command;
        EXPECT_NE(p.Out().find("--host"), std::string::npos) << p.Out();
        EXPECT_NE(p.Out().find(std::string("ternlink ") + command + " --host"), std::string::npos)
            << "its own examples: " << p.Out();
        // The per-command help has to stay free of the model table. The check after the loop finds
        // the same name in the top-level help, so this one cannot pass merely because the name has
        // changed.
        EXPECT_EQ(p.Out().find("TERNLINK-A2-UDP"), std::string::npos) << "the model table is ternlink --help's";
    }
    Program top(dir, "top", kTernlink, {"--help"});
    EXPECT_EQ(top.Wait(kExit), 0);
    EXPECT_NE(top.Out().find("TERNLINK-A2-UDP"), std::string::npos) << top.Out();
    Program version(dir, "version", kTernlink, {"--version"});
    EXPECT_EQ(version.Wait(kExit), 0);
    // The macro has to be a string literal, since it is joined with its neighbours at compile
    // time. The whole output is compared, so nothing else may be printed.
    EXPECT_EQ(version.Out(), "ternlink " TERNLINK_VERSION_STRING "\n");
}

}  // namespace
}  // namespace ternlink::test
