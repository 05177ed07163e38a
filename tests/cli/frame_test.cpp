// The frame syntax of send and of log lines, the dump columns, filters, the frame
// generator and the range checks of numbers, on values alone.
#include "frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "generator.h"
#include "lin.h"
#include "numbers.h"

namespace ternlink::cli {
namespace {

// Tests the text forms, filters, generator and number checks of a command-line tool without
// opening a device. Many tests walk a table of cases in one loop, with the failing row named by a
// trace or message, and frames are often written and read back so that both directions must agree.
// Data builds the starting frames: classic, with a standard identifier, on channel 0; tests then
// set flags on the result. The bytes given must fit the frame's data array, as they are copied
// without a check.
Frame Data(uint32_t id, std::vector<uint8_t> bytes) {
    Frame f;
    f.id = id;
    f.len = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data.begin());
    return f;
}

// A round trip from text to fields and back. The written form is normalised: hex digits turn upper
// case, dots between bytes go and r3 becomes R3, while leading zeros of the identifier stay.
TEST(FrameText, ParsesEverySendFormAndWritesItBack) {
    struct Case {
        const char* text;
        const char* written;  // what FrameText gives back
        uint32_t id;
        // After ## a single digit carries the FD flags: bit 0 is brs and bit 1 is esi, so 1 sets
        // brs, 2 sets esi and 3 sets both.
        bool extended, remote, fd, brs, esi;
        unsigned len;
        std::vector<uint8_t> head;  // the first data bytes
    };
    // The count of identifier digits picks the kind, not the value: 123 and 00000123 are both
    // 0x123, but the second is extended. A digit after R is the requested length and brings no
    // data bytes.
    const Case cases[] = {
        {"123#DEADBEEF", "123#DEADBEEF", 0x123, false, false, false, false, false, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"123#", "123#", 0x123, false, false, false, false, false, 0, {}},
        {"7FF#de.ad.be.ef", "7FF#DEADBEEF", 0x7FF, false, false, false, false, false, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"000#0011223344556677", "000#0011223344556677", 0, false, false, false, false, false, 8, {0x00, 0x11}},
        {"12345678#11", "12345678#11", 0x12345678, true, false, false, false, false, 1, {0x11}},
        {"00000123#", "00000123#", 0x123, true, false, false, false, false, 0, {}},
        {"1FFFFFFF#AA", "1FFFFFFF#AA", 0x1FFFFFFF, true, false, false, false, false, 1, {0xAA}},
        {"123#R", "123#R", 0x123, false, true, false, false, false, 0, {}},
        {"123#r3", "123#R3", 0x123, false, true, false, false, false, 3, {}},
        {"12345678#R8", "12345678#R8", 0x12345678, true, true, false, false, false, 8, {}},
        {"123##0", "123##0", 0x123, false, false, true, false, false, 0, {}},
        {"123##1DEADBEEF", "123##1DEADBEEF", 0x123, false, false, true, true, false, 4, {0xDE, 0xAD}},
        {"123##2AA", "123##2AA", 0x123, false, false, true, false, true, 1, {0xAA}},
        {"1ABCDEF0##3"
         "00112233445566778899AABB",
         "1ABCDEF0##300112233445566778899AABB",
         0x1ABCDEF0,
         true,
         false,
         true,
         true,
         true,
         12,
         {0x00, 0x11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Frame f;
        std::string error;
        ASSERT_TRUE(ParseFrameText(c.text, &f, &error)) << error;
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.extended, c.extended);
        EXPECT_EQ(f.remote, c.remote);
        EXPECT_EQ(f.fd, c.fd);
        EXPECT_EQ(f.brs, c.brs);
        EXPECT_EQ(f.esi, c.esi);
        EXPECT_EQ(f.len, c.len);
        // Compares only as many bytes as head lists; an empty head compares none, and the length
        // check above covers the rest.
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), f.data.begin()));
        EXPECT_EQ(FrameText(f), c.written);
    }
    // 64 data bytes, the largest CAN FD frame.
    Frame f;
    std::string error;
    // 128 hex digits are 64 bytes. Byte 63 is read below to show that the last one arrives too.
    ASSERT_TRUE(ParseFrameText("123##1" + std::string(128, 'A'), &f, &error)) << error;
    EXPECT_EQ(f.len, 64);
    EXPECT_EQ(f.data[63], 0xAA);
}

// Each message is a fragment looked for inside the full error text, so wording around it may
// change as long as the bad part is still named.
TEST(FrameText, RefusesBadFramesNamingTheBadPart) {
    struct Case {
        std::string text;
        const char* message;
    };
    // The rows sit just past a limit where there is one: 800 is one above 7FF, 20000000 one above
    // 1FFFFFFF, and 130 digits are 65 bytes. With an odd number of digits the last one is left as
    // half a byte, hence 'E'. Nine bytes fit an FD frame but are not among its lengths.
    const Case cases[] = {
        {"123", "no '#'"},
        {"12#00", "bad identifier '12'"},
        {"1234#00", "bad identifier '1234'"},
        {"12G#00", "bad identifier '12G'"},
        {"800#00", "identifier '800' in '800#00' is out of range (at most 7FF)"},
        {"20000000#00", "out of range (at most 1FFFFFFF)"},
        {"123#DEADBEE", "bad data byte 'E'"},
        {"123#DEADBEEG", "bad data byte 'EG'"},
        {"123#001122334455667788", "more than 8 data bytes"},
        {"123#R9", "bad remote frame"},
        {"123#RR", "bad remote frame"},
        {"123##", "one hex flags digit"},
        {"123##X00", "one hex flags digit"},
        {"123##1001122334455667788", "9 data bytes; a CAN FD frame has 0-8, 12, 16, 20, 24, 32, 48 or 64"},
        {"123##1" + std::string(130, '0'), "more than 64 data bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Frame f;
        std::string error;
        EXPECT_FALSE(ParseFrameText(c.text, &f, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(LogLine, WritesAndReadsBackFramesAndErrorFrames) {
    Frame classic = Data(0x123, {0xDE, 0xAD, 0xBE, 0xEF});
    Frame fd = Data(0x1ABCDEF0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // Data leaves the identifier standard, so a 29-bit value needs extended set by hand.
    fd.extended = fd.fd = fd.brs = true;
    fd.channel = 1;
    Frame remote = Data(0x7FF, {});
    remote.remote = true;
    // The braces hold type, sub-type, node state, receive errors and transmit errors. In the log
    // line the counters come last and swapped: 20 is 14 in byte 6, and 10 is 0A in byte 7.
    Frame error = ErrorFrame(3, 0, {1, 3, 1, 10, 20});

    struct Case {
        Frame frame;
        uint64_t timeUs;
        const char* line;
    };
    // Microseconds split into ten digits of seconds and six of fraction, both padded with zeros: 5
    // becomes 0000000000.000005.
    const Case cases[] = {
        {classic, 1700000000000100, "(1700000000.000100) can0 123#DEADBEEF"},
        {fd, 1700000000999999, "(1700000000.999999) can1 1ABCDEF0##10102030405060708090A0B0C"},
        {remote, 5, "(0000000000.000005) can0 7FF#R"},
        {error, 1700000001000000, "(1700000001.000000) can3 20000288#000000080013140A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(LogLine(c.timeUs, c.frame), c.line);
        LogEntry e;
        std::string why;
        // The line ending is added to show that lines from files with either kind of ending parse
        // alike.
        ASSERT_TRUE(ParseLogLine(std::string(c.line) + "\r\n", &e, &why)) << why;
        EXPECT_EQ(e.timeUs, c.timeUs);
        EXPECT_EQ(e.channelName, "can" + std::to_string(c.frame.channel));
        EXPECT_EQ(e.frame, c.frame);
    }
    // Fewer fraction digits are tenths, hundredths...; other interface names are kept.
    LogEntry e;
    std::string why;
    ASSERT_TRUE(ParseLogLine("(12.5) vcan0 123#00", &e, &why)) << why;
    EXPECT_EQ(e.timeUs, 12500000u);
    EXPECT_EQ(e.channelName, "vcan0");
    // The last two guard the seconds: 10000000000 has eleven digits, one more than a log line is
    // written with, and 18446744073709551616 is 2^64, which would wrap to 0 if it were not
    // refused.
    for (const char* bad : {"123#00", "(12) can0 123#00", "(1.x) can0 123#00", "(1.0) can0", "(1.0) can0 1234#00",
                            "(10000000000.0) can0 123#00", "(18446744073709551616.0) can0 123#00"}) {
        EXPECT_FALSE(ParseLogLine(bad, &e, &why)) << bad;
    }
    // The largest time stamp a log line can be written with; fraction digits past the
    // sixth are ignored.
    ASSERT_TRUE(ParseLogLine("(9999999999.9999999999999999) can0 123#00", &e, &why)) << why;
    // The extra digits are cut, not rounded: rounding up would give 10000000000.000000, a time the
    // reader refuses.
    EXPECT_EQ(e.timeUs, 9'999'999'999'999'999u);
}

// ParseWhole takes bare decimal digits up to and including max; signs, blanks, exponents and the
// empty text are refused. The value one above UINT64_MAX must be refused too, not wrapped to 0.
TEST(Numbers, WholeNumbersAndGapsStayWithinTheirRanges) {
    constexpr uint64_t kMax = UINT64_MAX;
    const struct {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } wholes[] = {
        {"0", 10, true, 0},
        {"10", 10, true, 10},
        {"11", 10, false, 0},
        {"7", 5, false, 0},
        {"18446744073709551615", kMax, true, kMax},
        {"18446744073709551616", kMax, false, 0},
        {"99999999999999999999999", kMax, false, 0},
        {"-1", kMax, false, 0},
        {"+1", kMax, false, 0},
        {" 1", kMax, false, 0},
        {"1e3", kMax, false, 0},
        {"", kMax, false, 0},
    };
    for (const auto& c : wholes) {
        // A marker value: a refused text must leave the caller's variable as it was, so 12345 has
        // to survive.
        uint64_t value = 12345;
        EXPECT_EQ(ParseWhole(c.text, c.max, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both ends of the range are allowed; 86400000 ms is one day.
    for (double fine : {0.0, 0.001, 86'400'000.0}) {
        EXPECT_EQ(CheckGapMs("-g", fine), "") << fine;
    }
    // NaN compares false with everything, so a test for "below 0 or above the limit" alone would
    // let it through.
    for (double hostile : {-0.5, 86'400'000.5, 1e300, inf, -inf, nan}) {
        // rfind from position 0 gives 0 only when the text starts with this wording; whatever
        // follows it is left open.
        EXPECT_EQ(CheckGapMs("-g", hostile).rfind("-g: the gap is a number of milliseconds from 0 to 86400000", 0), 0u)
            << hostile;
    }
}

// The shared error-frame vectors: every report maps to the listed classes, data bytes
// and words, and a frame read back from a log line reads the same.
TEST(ErrorFrames, EveryReportOfTheVectorTableMapsAsListed) {
    std::ifstream in(TERNLINK_VECTORS_DIR "/error_frames.txt");
    ASSERT_TRUE(in) << "cannot read " TERNLINK_VECTORS_DIR "/error_frames.txt";
    std::string line;
    // A set, so repeated rows count once and the final size tells how many combinations were
    // covered.
    std::set<unsigned> grid;  // (type, sub-type, node state) of the rows
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        SCOPED_TRACE(line);
        std::istringstream fields(line);
        unsigned type = 0, sub = 0, state = 0, rx = 0, tx = 0, classes = 0;
        char bar = 0;
        // A row reads: type, sub-type, state, both counters, a bar, the classes, a bar, eight data
        // bytes, a bar, the words. The counters are decimal; std::hex stays in force after it is
        // set, so the classes and the data bytes are hex.
        fields >> type >> sub >> state >> rx >> tx >> bar >> std::hex >> classes >> bar;
        std::array<uint8_t, 8> data{};
        for (uint8_t& b : data) {
            // Read into an unsigned because extracting into a uint8_t would take one character
            // instead of a number.
            unsigned v = 0;
            fields >> v;
            b = static_cast<uint8_t>(v);
        }
        // std::ws drops the blanks before the words, and getline then takes the rest with its
        // inner spaces. A field that fails to parse stops all later reads, so words stays empty
        // and the next check catches any malformed row.
        fields >> bar >> std::ws;
        std::string words;
        std::getline(fields, words);
        ASSERT_TRUE(fields.eof() && !words.empty()) << "malformed row";
        const ErrorReport report{static_cast<uint8_t>(type), static_cast<uint8_t>(sub), static_cast<uint8_t>(state),
                                 static_cast<uint8_t>(rx), static_cast<uint8_t>(tx)};
        const SocketCanError e = MapErrorReport(report);
        EXPECT_EQ(e.classes, classes);
        EXPECT_EQ(e.data, data);
        EXPECT_EQ(e.text, words);
        const Frame f = ErrorFrame(2, 0, report);
        LogEntry back;
        std::string why;
        ASSERT_TRUE(ParseLogLine(LogLine(0, f), &back, &why)) << why;
        // The log line holds only the identifier and data bytes, so the words must be recoverable
        // from those alone.
        EXPECT_EQ(DescribeError(back.frame), words);
        // The key is unique because sub-type and state stay below 10: type 1, sub-type 3, state 1
        // gives 131. Rows outside these ranges are still checked but do not count towards the 180
        // combinations.
        if (type < 4 && sub < 9 && state < 5) grid.insert(type * 100 + sub * 10 + state);
    }
    EXPECT_EQ(grid.size(), 4u * 9u * 5u) << "every type, sub-type and node state has a row";
}

// A LIN identifier goes up to 3F and is written with a different width in each form: one or two
// digits when sent, two in the dump columns and three in the log line.
TEST(LinFrames, SendSyntaxDumpColumnsAndLogLines) {
    struct Case {
        const char* text;
        const char* columns;
        const char* logLine;
    };
    const Case cases[] = {
        {"12#0102", "  lin1  12   [2]  01 02", "(0000000001.000000) lin1 012#0102"},
        {"3F#", "  lin1  3F   [0]", "(0000000001.000000) lin1 03F#"},
        {"0#0102030405060708", "  lin1  00   [8]  01 02 03 04 05 06 07 08",
         "(0000000001.000000) lin1 000#0102030405060708"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Frame f;
        std::string why;
        ASSERT_TRUE(ParseLinFrameText(c.text, &f, &why)) << why;
        // The send text names no channel, so it is set after parsing.
        f.channel = 1;
        // The extra columns are asked for here, yet a LIN line shows no direction or flags, unlike
        // a CAN line.
        EXPECT_EQ(DumpColumns(f, 4, true), c.columns);
        EXPECT_EQ(LogLine(1000000, f), c.logLine);
        // The log line is one a SocketCAN log reader takes: interface lin1, a 3-digit id.
        LogEntry e;
        ASSERT_TRUE(ParseLogLine(c.logLine, &e, &why)) << why;
        EXPECT_EQ(e.channelName, "lin1");
        EXPECT_EQ(e.frame.id, f.id);
        EXPECT_EQ(e.frame.len, f.len);
    }
    // 40 is one above the largest identifier, 12#010 ends in half a byte and the long row has nine
    // data bytes. Each error must quote the whole text given.
    for (const char* bad : {"40#01", "123#01", "#01", "12", "12#010", "12#010203040506070809", "1G#00"}) {
        Frame f;
        std::string why;
        EXPECT_FALSE(ParseLinFrameText(bad, &f, &why)) << bad;
        EXPECT_NE(why.find(bad), std::string::npos) << why;
    }

    // An error report, received: the columns name its bits; the log line is an error frame of the LIN channel.
    tagYCANDataObj obj{};
    obj.dataType = YCAN_DATA_LIN_ERROR;
    obj.channel = 2;
    obj.payload.lin.err.pid = 0x12;
    obj.payload.lin.err.dataLength = 2;
    obj.payload.lin.err.data[0] = 0xAA;
    obj.payload.lin.err.data[1] = 0xBB;
    obj.payload.lin.err.errorBits = 0x04;
    Frame error;
    ASSERT_TRUE(LinFrameFromObject(obj, &error));
    EXPECT_EQ(DumpColumns(error, 4, false), "  lin2  12   [2]  AA BB   LINERROR: error bits 0x04");
    // The last three bytes carry the report: error bits 04, identifier 12 and length 02. The
    // received bytes AA BB appear in the dump columns only.
    EXPECT_EQ(LogLine(0, error), "(0000000000.000000) lin2 20000088#0000000000041202");
    obj.dataType = YCAN_DATA_CAN;
    // Only dataType has changed since the call that succeeded, so it alone decides the refusal.
    EXPECT_FALSE(LinFrameFromObject(obj, &error));

    // Dump selects LIN channels by name only.
    ChannelSelection any;
    ChannelSelection lin2;
    std::string why;
    ASSERT_TRUE(ParseChannelSelection("any", &any, &why) && ParseChannelSelection("lin2", &lin2, &why)) << why;
    error.channel = 2;
    EXPECT_FALSE(SelectionAccepts(any, error));
    EXPECT_TRUE(SelectionAccepts(lin2, error));
    EXPECT_FALSE(ParseChannelSelection("lin4", &lin2, &why));
    EXPECT_NE(why.find("lin0 to lin3"), std::string::npos) << why;
}

// An FD length has two digits and one blank less before it, so the closing brackets line up with
// those of classic frames. The width pads the channel name on the left, and the extra columns show
// direction, brs and esi, with a dash for a flag that is not set.
TEST(DumpColumns, LineUpAsTheSocketCanDumpDoes) {
    Frame ext = Data(0x12345678, {0x11});
    ext.extended = true;
    Frame fd = Data(0x123, {1, 2, 3, 4, 5, 6, 7, 8});
    fd.fd = fd.brs = true;
    fd.channel = 1;
    Frame remote = Data(0x123, {});
    remote.remote = true;
    // For a remote frame this is the requested length: it shows in the brackets, with no data
    // bytes after it.
    remote.len = 2;
    Frame echo = Data(0x7FF, {});
    echo.echo = true;
    // Copied from fd with brs cleared, so the B and E columns are each seen set without the other.
    Frame esi = fd;
    esi.esi = true;
    esi.brs = false;
    struct Case {
        Frame frame;
        int width;
        bool extra;
        const char* line;
    };
    const Case cases[] = {
        {Data(0x123, {0xDE, 0xAD, 0xBE, 0xEF}), 4, false, "  can0  123   [4]  DE AD BE EF"},
        {ext, 4, false, "  can0  12345678   [1]  11"},
        {fd, 4, false, "  can1  123  [08]  01 02 03 04 05 06 07 08"},
        {remote, 4, false, "  can0  123   [2]  remote request"},
        {echo, 5, false, "   can0  7FF   [0]"},
        {echo, 4, true, "  can0  TX - -  7FF   [0]"},
        {fd, 4, true, "  can1  RX B -  123  [08]  01 02 03 04 05 06 07 08"},
        {esi, 4, true, "  can1  RX - E  123  [08]  01 02 03 04 05 06 07 08"},
        {ErrorFrame(0, 0, {1, 3, 1, 10, 20}), 4, false,
         "  can0  20000288   [8]  00 00 00 08 00 13 14 0A   ERRORFRAME: bus error: CRC error, rx errors 10, tx "
         "errors 20"},
    };
    for (const Case& c : cases) EXPECT_EQ(DumpColumns(c.frame, c.width, c.extra), c.line);
}

TEST(TimeText, FormatsEachKind) {
    EXPECT_EQ(TimeText(TimeFormat::kAbsolute, 1700000000000100), "(1700000000.000100)");
    EXPECT_EQ(TimeText(TimeFormat::kDelta, 1500000), "(001.500000)");
    EXPECT_EQ(TimeText(TimeFormat::kZero, 12), "(000.000012)");
    EXPECT_EQ(TimeText(TimeFormat::kNone, 12), "");
    const std::string date = TimeText(TimeFormat::kDate, 1700000000000100);
    // Only the length and the microseconds are compared, so the check holds whatever time zone the
    // date is written in.
    ASSERT_EQ(date.size(), std::string("(2023-11-14 22:13:20.000100)").size()) << date;
    EXPECT_EQ(date.substr(date.size() - 8), ".000100)");
}

TEST(ChannelSelection, SelectsChannelsAndFiltersFrames) {
    Frame std123 = Data(0x123, {1});
    Frame std124 = Data(0x124, {1});
    Frame ext123 = Data(0x123, {1});
    ext123.extended = true;
    Frame remote123 = Data(0x123, {});
    remote123.remote = true;
    Frame onCan1 = std123;
    onCan1.channel = 1;
    const Frame error = ErrorFrame(0, 0, {1, 1, 4, 255, 255});  // classes 0x2C8

    // An item id:mask accepts a frame when both agree in the mask's bits, and ~ turns that round.
    // Several identifier filters accept a frame if one of them does. They leave error frames
    // alone, which only a # item selects by class bits.
    struct Case {
        const char* plan;
        std::vector<bool> accepts;  // std123, std124, ext123, remote123, onCan1, error
    };
    // Mask 7FF ignores the frame kind, so extended and remote 123 pass; C00007FF also compares the
    // two top bits, so they fail, and the eight-digit 00000123 asks for an extended frame. For
    // errors, 2C8 & 40 is not 0 and passes, while 2C8 & 100 is 0 and fails.
    const Case cases[] = {
        {"can0", {true, true, true, true, false, true}},
        {"any", {true, true, true, true, true, true}},
        {"can0,can1", {true, true, true, true, true, true}},
        {"can1", {false, false, false, false, true, false}},
        {"can0,123:7FF", {true, false, true, true, false, true}},
        {"can0,123:C00007FF", {true, false, false, false, false, true}},
        {"can0,00000123:C00007FF", {false, false, true, false, false, true}},
        {"can0,123~7FF", {false, true, false, false, false, true}},
        {"can0,123:7FF,124:7FF", {true, true, true, true, false, true}},
        {"any,#0", {true, true, true, true, true, false}},
        {"any,#40", {true, true, true, true, true, true}},
        {"any,#100", {true, true, true, true, true, false}},
    };
    // The order must match that of the accepts lists, as both are read with the same index.
    const Frame frames[] = {std123, std124, ext123, remote123, onCan1, error};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        ChannelSelection plan;
        std::string why;
        ASSERT_TRUE(ParseChannelSelection(c.plan, &plan, &why)) << why;
        for (size_t i = 0; i < std::size(frames); ++i) EXPECT_EQ(SelectionAccepts(plan, frames[i]), c.accepts[i]) << i;
    }
    struct Bad {
        const char* plan;
        const char* message;
    };
    // A name that does not begin like a channel is taken for a filter, hence the message for
    // vcan0. A valid filter without a channel is refused, and a trailing comma leaves an empty
    // item.
    const Bad bad[] = {
        {"can32", "bad channel 'can32'"}, {"vcan0", "bad filter 'vcan0'"},   {"can0,12G:7FF", "bad filter '12G:7FF'"},
        {"123:7FF", "no channel"},        {"can0,#xyz", "bad error filter"}, {"can0,", "bad channel ''"},
    };
    for (const Bad& b : bad) {
        ChannelSelection plan;
        std::string why;
        EXPECT_FALSE(ParseChannelSelection(b.plan, &plan, &why)) << b.plan;
        EXPECT_NE(why.find(b.message), std::string::npos) << b.plan << ": " << why;
    }
}

// The sequence number needs four data bytes, so random and counting lengths must stay at 4 or
// more. Running to 300 passes 255, where a number kept in one byte would start again at 0.
TEST(Generator, SequenceCountsUpInEveryMode) {
    for (const char* len : {"r", "i", "4", "8"}) {
        SCOPED_TRACE(len);
        GenPlan plan;
        plan.sequence = true;
        plan.lenMode = len;
        Generator g;
        std::string why;
        ASSERT_TRUE(g.Init(plan, &why)) << why;
        for (uint32_t i = 0; i < 300; ++i) {
            const Frame f = g.Next();
            uint32_t seq = 0;
            ASSERT_TRUE(GetSequence(f, &seq));
            ASSERT_EQ(seq, i);
            ASSERT_GE(f.len, 4);
            ASSERT_LE(f.len, 8);
        }
    }
}

TEST(Generator, ModesGiveTheFramesAsked) {
    // CAN FD lengths, counting up through the valid ones.
    GenPlan fd;
    fd.fd = true;
    fd.brs = true;
    fd.lenMode = "i";
    fd.idMode = "i";
    Generator g;
    std::string why;
    ASSERT_TRUE(g.Init(fd, &why)) << why;
    std::vector<unsigned> lengths;
    // There are 16 valid FD lengths, so the 17th frame shows the count returning to 0 while the
    // identifier goes on to 16.
    for (int i = 0; i < 17; ++i) {
        const Frame f = g.Next();
        EXPECT_TRUE(f.fd && f.brs);
        EXPECT_EQ(f.id, static_cast<uint32_t>(i));
        lengths.push_back(f.len);
    }
    EXPECT_EQ(lengths, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64, 0}));

    // A fixed identifier above 7FF is extended; fixed data sets the length.
    GenPlan fixed;
    // The value makes this extended, not its digit count: six digits are accepted here, and the
    // written form pads them to eight.
    fixed.idMode = "1ABCDE";
    fixed.dataMode = "DEADBEEF";
    // The generator is used again, so Init must drop the earlier plan; the single # in the text
    // below shows that FD is off.
    ASSERT_TRUE(g.Init(fixed, &why)) << why;
    Frame f = g.Next();
    EXPECT_TRUE(f.extended);
    EXPECT_EQ(f.id, 0x1ABCDEu);
    EXPECT_EQ(FrameText(f), "001ABCDE#DEADBEEF");

    // Counting data: the frame number, little-endian; random identifiers stay 11-bit.
    GenPlan counting;
    counting.dataMode = "i";
    counting.lenMode = "8";
    ASSERT_TRUE(g.Init(counting, &why)) << why;
    std::set<uint32_t> ids;
    // 300 frames take the count past one byte: frame 256 has 0 in the first byte and 1 in the
    // second.
    for (int i = 0; i < 300; ++i) {
        f = g.Next();
        EXPECT_EQ(f.data[0], static_cast<uint8_t>(i));
        EXPECT_EQ(f.data[1], static_cast<uint8_t>(i >> 8));
        EXPECT_LE(f.id, 0x7FFu);
        ids.insert(f.id);
    }
    // Even draws of 300 from 2048 identifiers give about 280 different ones, so 100 leaves ample
    // room for chance.
    EXPECT_GT(ids.size(), 100u);
}

TEST(Generator, RefusesPlansItCannotMake) {
    struct Case {
        GenPlan plan;
        const char* message;
    };
    // Builds a plan from the defaults with the given change applied, so a row states only the
    // fields that matter to its refusal.
    auto with = [](auto change) {
        GenPlan s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {with([](GenPlan& s) { s.idMode = "xyz"; }), "-I: 'xyz'"},
        {with([](GenPlan& s) { s.idMode = "20000000"; }), "-I: '20000000'"},
        {with([](GenPlan& s) { s.lenMode = "9"; }), "-L: '9'"},
        {with([](GenPlan& s) {
             // FD allows longer frames but has no length of 9, so this is refused as well, now
             // with the FD lengths in the message.
             s.lenMode = "9";
             s.fd = true;
         }),
         "-L: '9' is not r, i or a length of 0-8, 12"},
        {with([](GenPlan& s) {
             // Two bytes cannot hold the four-byte sequence number.
             s.lenMode = "2";
             s.sequence = true;
         }),
         "of at least 4 (--seq)"},
        {with([](GenPlan& s) { s.dataMode = "ABC"; }), "-D: 'ABC'"},
        {with([](GenPlan& s) { s.dataMode = "001122334455667788"; }), "-D: '001122334455667788'"},
        {with([](GenPlan& s) {
             // A remote frame carries no data, so there is no place for a sequence number.
             s.remote = true;
             s.sequence = true;
         }),
         "--seq"},
        {with([](GenPlan& s) {
             // The bit rate switch belongs to CAN FD, which has no remote frames.
             s.remote = true;
             s.brs = true;
         }),
         "-R"},
    };
    for (const Case& c : cases) {
        Generator g;
        std::string why;
        EXPECT_FALSE(g.Init(c.plan, &why)) << c.message;
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
}

}  // namespace
}  // namespace ternlink::cli
