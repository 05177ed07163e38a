/*
 * Follows frames from packet bytes to the structures handed on. The first tests decode packets,
 * plain or zlib-compressed, into vectors of CAN or CAN FD items and check counts, refusals and
 * logged errors. The next ones convert single items into receive records, data objects or classic
 * items, partly by comparing raw memory, which fixes field offsets and little-endian storage. The
 * last test decodes into used vectors, because callers may pass the same vector again.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "protocol/packet_util.h"
#include "test_support.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::Compress;
using test::Frame;
using test::Hex;
using test::LogCapture;

// One CAN item: time stamp 0102030405060708, id 123, flags 0040, channel 1, len 8.
const char* const kCanItem = "01 02 03 04 05 06 07 08  00 00 01 23  00 40  01  08  11 12 13 14 15 16 17 18";

// The packet is spelled out byte by byte, so the field positions are checked without the Frame
// helper. The last two head bytes give the payload length, 0x0018 = 24, which is one item; 26 is
// the XOR of the bytes before it.
TEST(GetPacketDataCAN, DecodesBigEndianFieldsOfAHandWrittenPacket) {
    const Bytes packet =
        Hex("55 00 00 00 00 18"
            "01 02 03 04 05 06 07 08 00 00 01 23 00 40 01 08 11 12 13 14 15 16 17 18"
            "26");
    std::vector<_tagPacketDataCAN> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataCAN(packet, items), 1);
    // Has to be an ASSERT, because the lines below index items[0].
    ASSERT_EQ(items.size(), 1u);
    const _tagPacketDataCAN& item = items[0];
    EXPECT_EQ(item.timestamp, 0x0102030405060708ULL);
    EXPECT_EQ(item.id, 0x123u);
    EXPECT_EQ(item.flags, 0x0040);
    EXPECT_EQ(item.channel, 1);
    EXPECT_EQ(item.len, 8);
    EXPECT_EQ(Bytes(item.data, item.data + 8), Hex("11 12 13 14 15 16 17 18"));
}

// The count is the payload length divided by the item size of 24, rounded down: 48 and 50 both
// give 2, and a 2-byte payload gives 0.
TEST(GetPacketDataCAN, ATrailingPartialItemIsIgnored) {
    const Bytes two = test::Concat({Hex(kCanItem), Hex(kCanItem)});
    std::vector<_tagPacketDataCAN> items;
    EXPECT_EQ(CPacketUtil::GetPacketDataCAN(Frame(0, 0, two), items), 2);                                // 48
    EXPECT_EQ(CPacketUtil::GetPacketDataCAN(Frame(0, 0, test::Concat({two, Hex("EE FF")})), items), 2);  // 50
    EXPECT_EQ(items.size(), 2u);
    // The vector still holds two items from the call before; a valid packet without a whole item
    // must empty it.
    EXPECT_EQ(CPacketUtil::GetPacketDataCAN(Frame(0, 0, Hex("EE FF")), items), 0);
    EXPECT_TRUE(items.empty());
    // data() of such a vector may be null, so decoding zero items must cope with that.
    std::vector<_tagPacketDataCAN> fresh;  // no storage yet
    EXPECT_EQ(CPacketUtil::GetPacketDataCAN(Frame(0, 0, Hex("EE FF")), fresh), 0);
}

// An item is 16 header bytes plus 64 data bytes, 80 in all. The length byte 0x0C comes out as 12,
// unconverted, and data[63] is filled although it lies beyond that length.
TEST(GetPacketDataCANFD, DecodesSixtyFourDataBytes) {
    Bytes item = Hex("00 00 00 00 00 00 00 10  00 12 34 56  03 14  02  0C");
    for (int i = 0; i < 64; ++i) {
        item.push_back(static_cast<uint8_t>(0xA1 + i));
    }
    std::vector<_tagPacketDataCANFD> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataCANFD(Frame(1, 0, item), items), 1);
    EXPECT_EQ(items[0].timestamp, 0x10u);
    EXPECT_EQ(items[0].id, 0x123456u);
    EXPECT_EQ(items[0].flags, 0x0314);
    EXPECT_EQ(items[0].channel, 2);
    EXPECT_EQ(items[0].len, 12);
    EXPECT_EQ(items[0].data[0], 0xA1);
    EXPECT_EQ(items[0].data[63], static_cast<uint8_t>(0xA1 + 63));
}

TEST(GetPacketDataCAN, RefusesOtherTypesAndInvalidHeads) {
    // One element each, so that a decoder that cleared or resized its vector on a refusal would be
    // noticed.
    std::vector<_tagPacketDataCAN> can(1);
    std::vector<_tagPacketDataCANFD> fd(1);
    const struct {
        const char* what;
        // The call is wrapped in a function because the two decoders take different vector types;
        // the lambdas refer to can and fd above.
        std::function<int()> decode;
        std::vector<std::string> log;
    } cases[] = {
        {"a CAN FD packet to the CAN decoder",
         [&] { return CPacketUtil::GetPacketDataCAN(Frame(1, 0, Bytes(80, 0)), can); },
         {"[ERR] CPacketUtil::GetPacketDataCAN<#> : GetPacketFrameType CAN Mismatch!\n"}},
        {"a CAN packet to the CAN FD decoder",
         [&] { return CPacketUtil::GetPacketDataCANFD(Frame(0, 0, Bytes(24, 0)), fd); },
         {"[ERR] CPacketUtil::GetPacketDataCANFD<#> : GetPacketFrameType CANFD Mismatch!\n"}},
        {"an invalid head",
         [&] { return CPacketUtil::GetPacketDataCAN(Hex("55 00 00 00 00 00 55"), can); },
         {"[ERR] CPacketUtil::IsValidPacketHead<#> : Invalid Head PktType:0, PktLen:0 size:7\n",
          "[ERR] CPacketUtil::GetPacketDataCAN<#> : GetPacketFrameType CAN Mismatch!\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, opened before the decoder runs. The invalid head logs two
        // lines, since the head check reports first and the type comparison then fails too.
        LogCapture log;
        EXPECT_EQ(c.decode(), 0);
        EXPECT_EQ(log.MaskedLines(), c.log);
    }
    // A refused packet leaves the old items in place, unlike a failed inflation, which empties the
    // vector.
    EXPECT_EQ(can.size(), 1u);  // untouched on a mismatch
    EXPECT_EQ(fd.size(), 1u);
}

TEST(GetPacketDataCAN, TakesOnlyTheItemsWhoseBytesArePresent) {
    // A packet built elsewhere whose announced length runs past its end.
    Bytes packet = Frame(0, 0, test::Concat({Hex(kCanItem), Hex(kCanItem)}));
    // Keeps the 6 head bytes and 34 of the 48 announced payload bytes: one item of 24 and 10 bytes
    // of the next. The cut also removes the check byte, and the decoder still returns the whole
    // item.
    packet.resize(6 + 24 + 10);
    std::vector<_tagPacketDataCAN> items;
    EXPECT_EQ(CPacketUtil::GetPacketDataCAN(packet, items), 1);
}

// Joins copies of kCanItem whose ids run from 0x100 upwards. Just the low id byte changes, so ids
// repeat once count goes above 256.
Bytes CanItems(size_t count) {
    Bytes raw;
    for (size_t i = 0; i < count; ++i) {
        Bytes item = Hex(kCanItem);
        item[11] = static_cast<uint8_t>(i);  // low byte of the id
        raw.insert(raw.end(), item.begin(), item.end());
    }
    return raw;
}

TEST(GetPacketDataCAN, InflatesACompressedPayload) {
    std::vector<_tagPacketDataCAN> items;
    // Bit 0 of the parameter marks the payload as compressed. The count comes from the inflated
    // size, 2400 / 24 = 100.
    ASSERT_EQ(CPacketUtil::GetPacketDataCAN(Frame(0, 0x01, Compress(CanItems(100))), items), 100);
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id, 0x100u + i);
        EXPECT_EQ(items[i].timestamp, 0x0102030405060708ULL);
    }
}

// 800000 / 24 is 33333 with 8 bytes left over, which are dropped. The zeros compress well enough
// for the packet's 16-bit length field.
TEST(GetPacketDataCAN, InflatesUpToExactlyTheLimit) {
    std::vector<_tagPacketDataCAN> items;
    const Bytes raw(800000, 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataCAN(Frame(0, 0x01, Compress(raw)), items), 33333);
}

// A payload that cannot be inflated, with the zlib return code that must appear in the log.
struct InflateFailure {
    const char* name;
    Bytes payload;
    int code;
};

TEST(GetPacketDataCAN, ReportsZlibsCodeWhenInflationFails) {
    Bytes badHeader = Compress(CanItems(10));
    // The low four bits of a zlib stream's first byte name the method, 8 for deflate. Flipping bit
    // 0 makes that 9 and also breaks the header's checksum.
    badHeader[0] ^= 0x01;
    Bytes truncated = Compress(CanItems(10));
    // Input that ends early gives -3 (Z_DATA_ERROR), because uncompress keeps -5 (Z_BUF_ERROR) for
    // an output buffer that is too small, as in the first case.
    truncated.resize(truncated.size() / 2);
    const InflateFailure cases[] = {
        {"over the 800,000-byte limit", Compress(Bytes(800001, 0)), -5},
        {"damaged header", badHeader, -3},
        {"truncated stream", truncated, -3},
        {"not zlib at all", Hex("00 01 02 03 04 05"), -3},
    };
    for (const InflateFailure& c : cases) {
        // Starts with four items, so that the empty() check proves the failure cleared them.
        std::vector<_tagPacketDataCAN> items(4);
        LogCapture log;
        EXPECT_EQ(CPacketUtil::GetPacketDataCAN(Frame(0, 0x01, c.payload), items), 0) << c.name;
        EXPECT_TRUE(items.empty()) << c.name;
        EXPECT_EQ(log.MaskedLines(),
                  (std::vector<std::string>{"[ERR] CPacketUtil::GetPacketDataCAN<#> : uncompress packet "
                                            "data failed ret:(" +
                                            std::to_string(c.code) + ")\n"}))
            << c.name;
    }
}

TEST(GetPacketDataCANFD, InflatesAndReportsFailuresLikeCAN) {
    Bytes raw;
    for (int i = 0; i < 10; ++i) {
        Bytes item(80, 0);
        // Bytes 8 to 11 are the id and bytes 12 and 13 the flags, both big-endian, so these two
        // lines set the low bytes.
        item[11] = static_cast<uint8_t>(i);
        item[13] = 0x10;
        raw.insert(raw.end(), item.begin(), item.end());
    }
    std::vector<_tagPacketDataCANFD> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataCANFD(Frame(1, 0x01, Compress(raw)), items), 10);
    EXPECT_EQ(items[9].id, 9u);
    EXPECT_EQ(items[9].flags, 0x0010);
    LogCapture log;
    // 800080 is 10001 items of 80 bytes, one more than the limit of 800000 allows.
    EXPECT_EQ(CPacketUtil::GetPacketDataCANFD(Frame(1, 0x01, Compress(Bytes(800080, 0))), items), 0);
    EXPECT_EQ(log.MaskedLines(),
              (std::vector<std::string>{
                  "[ERR] CPacketUtil::GetPacketDataCANFD<#> : uncompress packet data failed ret:(-5)\n"}));
}

// The time stamp and data bytes all differ from their neighbours, so a swapped or shifted byte
// shows in the memory comparisons below.
_tagPacketDataCAN CanItem(uint32_t id, uint16_t flags) {
    _tagPacketDataCAN item{};
    item.timestamp = 0x1122334455667788ULL;
    item.id = id;
    item.flags = flags;
    item.channel = 3;
    item.len = 8;
    for (int i = 0; i < 8; ++i) {
        item.data[i] = static_cast<uint8_t>(0x10 + i);
    }
    return item;
}

struct IdCase {
    uint32_t id;
    uint16_t flags;
    uint32_t word;
};

// Flag 0x40 becomes bit 31 of the word, 0x20 bit 30 and 0x80 bit 29, above a 29-bit id. For id
// 0x123 with flags 0x00C0 that is 0x80000000 + 0x20000000 + 0x123 = 0xA0000123.
TEST(ToReceiveRecord, BuildsTheIdentifierWordFromTheFlags) {
    const IdCase cases[] = {
        {0x123, 0x0000, 0x00000123},      {0x123, 0x0040, 0x80000123},    {0x123, 0x0020, 0x40000123},
        {0x123, 0x00C0, 0xA0000123},      {0x1ABCDE, 0x0060, 0xC01ABCDE},  // remote, extended
        {0x1FFFFFFF, 0x00E0, 0xFFFFFFFF},
    };
    for (const IdCase& c : cases) {
        tagYCANRxFrame rx;
        CPacketUtil::ToReceiveRecord(CanItem(c.id, c.flags), rx);
        EXPECT_EQ(rx.frame.id, c.word) << std::hex << c.flags;
        tagYCANDataObj obj;
        // ToDataObj turns an item with the error bit into an error object, which has no identifier
        // word to compare.
        if ((c.flags & 0x80) == 0) {
            ASSERT_TRUE(CPacketUtil::ToDataObj(CanItem(c.id, c.flags), obj));
            EXPECT_EQ(obj.payload.can.frame.id, c.word);
        }
    }
}

TEST(ToReceiveRecord, FillsTheClassicRecordAndMarksEchoes) {
    tagYCANRxFrame rx;
    // The fill shows whether the two zero bytes after the flags are really written.
    std::memset(&rx, 0xAA, sizeof rx);
    CPacketUtil::ToReceiveRecord(CanItem(0x7FF, 0x000F), rx);  // echo bit plus bits that must not show
    uint8_t raw[sizeof rx];
    std::memcpy(raw, &rx, sizeof rx);
    // Of the flags 0x000F just the echo bit 0x0004 has an effect, giving 0x20 in the frame flags.
    // The id and the time stamp are in little-endian order, and the time stamp comes last.
    EXPECT_EQ(Bytes(raw, raw + 24),
              Hex("FF 07 00 00  08  20  00 00  10 11 12 13 14 15 16 17  88 77 66 55 44 33 22 11"));
}

// Flag 0x0100 maps to 0x01, 0x0200 to 0x02 and 0x0004 to 0x20, so 0x0314 gives 0x23. The 0x0010
// bit leaves no trace here.
TEST(ToReceiveRecord, CanFdFlagsCarryBitRateSwitchErrorStateAndEcho) {
    _tagPacketDataCANFD item{};
    item.id = 0x55;
    item.len = 64;
    item.data[63] = 0x99;
    struct {
        uint16_t flags;
        uint8_t frameFlags;
    } cases[] = {{0x0310, 0x03}, {0x0110, 0x01}, {0x0210, 0x02}, {0x0314, 0x23}, {0x0010, 0x00}};
    for (const auto& c : cases) {
        item.flags = c.flags;
        tagYCANRxFrameFD rx;
        CPacketUtil::ToReceiveRecord(item, rx);
        EXPECT_EQ(rx.frame.flags, c.frameFlags) << std::hex << c.flags;
        EXPECT_EQ(rx.frame.data[63], 0x99);
    }
}

// Unlike in the receive record, the time stamp comes before the frame, and the echo is bit 9 of
// the object's own flags while the flags byte inside the frame stays 0.
TEST(ToDataObj, FrameObjectsHaveTheirFieldsAtTheRecordsOffsets) {
    tagYCANDataObj obj;
    ASSERT_TRUE(CPacketUtil::ToDataObj(CanItem(0x123, 0x0044), obj));  // extended, echo
    uint8_t raw[sizeof obj];
    std::memcpy(raw, &obj, sizeof obj);
    EXPECT_EQ(Bytes(raw, raw + 40), Hex("01 03 00 00 00 00 00 00"     // data type, channel
                                        "88 77 66 55 44 33 22 11"     // time stamp
                                        "00 02 00 00  00 00 00 00"    // frame flags: bit 9 echo
                                        "23 01 00 80  08 00 00 00"    // id word, length, flags, delay
                                        "10 11 12 13 14 15 16 17"));  // data
    // The object has room for 64 data bytes. A classic frame fills 8 of them, and the remainder
    // must read as zero.
    EXPECT_EQ(Bytes(raw + 40, raw + 100), Bytes(60, 0));
}

TEST(ToDataObj, CanFdObjectsCarryTheFdBitAndFrameFlags) {
    _tagPacketDataCANFD item{};
    item.flags = 0x0310;
    item.len = 64;
    item.data[63] = 0x42;
    tagYCANDataObj obj;
    ASSERT_TRUE(CPacketUtil::ToDataObj(item, obj));
    // The item's 0x0010 bit ends up here as bit 0, while 0x0300 goes to the flags inside the frame
    // as 0x03.
    EXPECT_EQ(obj.payload.can.frameFlags, 0x001u);
    EXPECT_EQ(obj.payload.can.frame.flags, 0x03);
    EXPECT_EQ(obj.payload.can.frame.length, 64);
    EXPECT_EQ(obj.payload.can.frame.data[63], 0x42);
}

// The error bit decides the kind of object before the frame type does: flags 0x0090 also carry the
// FD bit, yet an error object results.
TEST(ToDataObj, ErrorFramesBecomeErrorObjects) {
    _tagPacketDataCAN item = CanItem(0, 0x0080);
    item.len = 5;
    item.data[0] = 0xE2;
    tagYCANDataObj obj;
    ASSERT_TRUE(CPacketUtil::ToDataObj(item, obj));
    EXPECT_EQ(obj.dataType, YCAN_DATA_CAN_ERROR);
    _tagPacketDataCANFD fd{};
    fd.flags = 0x0090;
    fd.len = 1;
    fd.data[0] = 0xE2;
    ASSERT_TRUE(CPacketUtil::ToDataObj(fd, obj));
    EXPECT_EQ(obj.dataType, YCAN_DATA_CAN_ERROR);
}

TEST(CanFdToCan, KeepsTheHeaderAndTheFirstEightDataBytes) {
    _tagPacketDataCANFD fd{};
    fd.timestamp = 77;
    fd.id = 0x321;
    fd.flags = 0x0008;
    fd.channel = 4;
    fd.len = 6;
    for (int i = 0; i < 64; ++i) {
        fd.data[i] = static_cast<uint8_t>(i + 1);
    }
    _tagPacketDataCAN can;
    CPacketUtil::CanFdToCan(fd, can);
    // Time stamp, id, flags, channel and length take 8 + 4 + 2 + 1 + 1 = 16 bytes and are laid out
    // alike in both item types. The length stays 6 although eight data bytes are copied.
    EXPECT_EQ(std::memcmp(&can, &fd, 16), 0);
    EXPECT_EQ(Bytes(can.data, can.data + 8), Hex("01 02 03 04 05 06 07 08"));
}

// Decoders write every field of every item into the caller's vector, which they size
// but do not clear first. Decoding into a vector that held more items, all bytes 0xEE,
// and into one that held fewer must give exactly what a fresh vector gets.
template <typename Item, typename Decode>
void ExpectReusedVectorsMatchAFreshOne(const char* name, const Bytes& packet, Decode decode) {
    std::vector<Item> fresh;
    const int32_t n = decode(packet, fresh);
    // Also protects the n - 1 below, which would wrap to a huge size if n were 0.
    ASSERT_GT(n, 0) << name;
    // For the packets of three items used below, these are vectors of 0, 2 and 8 elements: one
    // that is empty, one that must grow and one that must shrink.
    for (size_t before : {size_t{0}, static_cast<size_t>(n) - 1, static_cast<size_t>(n) + 5}) {
        std::vector<Item> reused(before);
        for (Item& item : reused) {
            std::memset(static_cast<void*>(&item), 0xEE, sizeof item);
        }
        ASSERT_EQ(decode(packet, reused), n) << name;
        ASSERT_EQ(reused.size(), fresh.size()) << name;
        // Compares whole items as raw memory, so a single field left at 0xEE makes the test fail.
        EXPECT_EQ(std::memcmp(reused.data(), fresh.data(), fresh.size() * sizeof(Item)), 0)
            << name << ", vector of " << before << " items before";
    }
}

TEST(ItemDecoders, OverwriteEveryByteOfAReusedVector) {
    Bytes varied(24 * 80);
    for (size_t i = 0; i < varied.size(); ++i) {
        // Because 7 is odd, the values repeat only after 256 bytes, so neighbouring fields and
        // items get different contents.
        varied[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Takes the first items * size bytes of varied, which must not exceed its 1920; the largest
    // request here is 3 * 80 = 240.
    auto payload = [&](size_t items, size_t size) { return Bytes(varied.begin(), varied.begin() + items * size); };
    // The frame decoders' damage report is left out.
    auto can = [](const PacketBytes& packet, auto& items) { return CPacketUtil::GetPacketDataCAN(packet, items); };
    auto fd = [](const PacketBytes& packet, auto& items) { return CPacketUtil::GetPacketDataCANFD(packet, items); };
    ExpectReusedVectorsMatchAFreshOne<_tagPacketDataCAN>("CAN", Frame(0, 0, payload(3, 24)), can);
    ExpectReusedVectorsMatchAFreshOne<_tagPacketDataCAN>("compressed CAN", Frame(0, 1, Compress(payload(3, 24))), can);
    ExpectReusedVectorsMatchAFreshOne<_tagPacketDataCANFD>("CAN FD", Frame(1, 0, payload(3, 80)), fd);
    // The GPS decoder is passed directly, as is the LIN one below, since both can be called with
    // just a packet and a vector.
    ExpectReusedVectorsMatchAFreshOne<_tagPacketDataGPS>("GPS", Frame(5, 0, payload(3, 32)),
                                                         CPacketUtil::GetPacketDataGPS);
    ExpectReusedVectorsMatchAFreshOne<_tagPacketDataLIN>("LIN", Frame(6, 0, payload(3, 24)),
                                                         CPacketUtil::GetPacketDataLIN);
}

}  // namespace
}  // namespace ternlink
