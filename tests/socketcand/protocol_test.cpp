// The gateway's text protocol on values alone: a client's stream cut into elements
// however it is split between reads, identifiers, and the lines written for frames.
#include "protocol.h"

#include <gtest/gtest.h>

namespace ternlink::cli::socketcand {
namespace {

using Kind = Element::Kind;

// One reader serves every piece, so an element cut by a piece boundary can only come out whole if
// the reader keeps its state between Feed calls. The piece size must not be zero, or i would never
// advance.
std::vector<Element> FeedInPieces(const std::string& stream, size_t piece) {
    ElementReader reader;
    std::vector<Element> out;
    for (size_t i = 0; i < stream.size(); i += piece) {
        const size_t n = std::min(piece, stream.size() - i);
        reader.Feed(reinterpret_cast<const uint8_t*>(stream.data() + i), n, &out);
    }
    return out;
}

TEST(SocketcandProtocol, ElementsAreTheSameHoweverTheStreamIsSplit) {
    // The line break after the first element yields nothing, while the loose words before "send"
    // yield one kStray. In "< a < b >" the second "<" ends the first element as kUnclosed and
    // starts the command "b".
    const std::string stream =
        "< hi >\r\n<open can0>  junk more < send 1 0 >< x \xff y >< " + std::string(300, 'a') + " >< a < b >< >";
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::kCommand, "hi"},       {Kind::kCommand, "open can0"}, {Kind::kStray, ""},
        {Kind::kCommand, "send 1 0"}, {Kind::kNotAscii, ""},         {Kind::kTooLong, ""},
        {Kind::kUnclosed, ""},        {Kind::kCommand, "b"},         {Kind::kCommand, ""},
    };
    // The full size hands over everything in one Feed call; size 1 puts a boundary between all
    // neighbouring bytes.
    for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{7}}) {
        SCOPED_TRACE(piece);
        const std::vector<Element> got = FeedInPieces(stream, piece);
        // A fatal check, because the loop below indexes expected by got's size.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, expected[i].first) << i;
            EXPECT_EQ(got[i].text, expected[i].second) << i;
        }
    }
}

TEST(SocketcandProtocol, IdentifiersAreExtendedByTheirDigitsOrTheirValue) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t id;
        bool extended;
    };
    // "800" has three digits but exceeds 0x7FF, so its value makes it extended; "00000001" is
    // extended by its eight digits although its value is 1. "20000000" is one past the largest
    // accepted value.
    const Case cases[] = {
        {"7FF", true, 0x7FF, false},
        {"1", true, 0x1, false},
        {"800", true, 0x800, true},
        {"00000001", true, 0x1, true},
        {"1fffffff", true, 0x1FFFFFFF, true},
        {"20000000", false, 0, false},
        {"123456789", false, 0, false},
        {"", false, 0, false},
        {"12G", false, 0, false},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        bool extended = false;
        EXPECT_EQ(ParseId(c.text, &id, &extended), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.text;
            EXPECT_EQ(extended, c.extended) << c.text;
        }
    }
}

TEST(SocketcandProtocol, FrameLinesOfEveryKind) {
    // The copy has no bounds check, so data must fit in f.data.
    auto frame = [](uint32_t id, bool extended, std::vector<uint8_t> data) {
        Frame f;
        f.id = id;
        f.extended = extended;
        f.len = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), f.data.begin());
        return f;
    };
    Frame remote = frame(0x12, false, {});
    remote.remote = true;
    // A remote frame carries a length without data, and its line shows this 4 where data bytes
    // would stand.
    remote.len = 4;
    // The last two values, 10 and 20, end the expected line in swapped order, as 14 and 0A.
    const Frame error = ErrorFrame(0, 0, {1, 3, 1, 10, 20});
    // Microseconds: the last six digits become the fraction, zero-padded, so 5 prints as 0.000005.
    const uint64_t t = 1700000000000100;
    EXPECT_EQ(FrameLine(frame(0x123, false, {0xDE, 0xAD}), t), "< frame 123 1700000000.000100 DEAD >");
    EXPECT_EQ(FrameLine(frame(0x1, true, {0x0F}), t), "< frame 00000001 1700000000.000100 0F >");
    EXPECT_EQ(FrameLine(frame(0x0, false, {}), 5), "< frame 000 0.000005  >");
    EXPECT_EQ(FrameLine(remote, t), "< rtr 012 1700000000.000100 4 >");
    EXPECT_EQ(FrameLine(error, t), "< error 00000288 1700000000.000100 000000080013140A >");
}

}  // namespace
}  // namespace ternlink::cli::socketcand
