/*
 * Sends hex-written and framed packets through the CPacketUtil decoders and checks the fields they
 * return. The conversion tests then pass a decoded or hand-filled item on to a public record or a
 * 100-byte data object, and copy that to raw bytes so that offsets, byte order and zeroed gaps are
 * checked along with the values. Packets are big-endian while the expected record bytes are
 * little-endian, so the raw comparisons need a little-endian host. A refused packet must give 0
 * and exactly the expected log lines, in the order of the calls.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/packet_util.h"
#include "test_support.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::Frame;
using test::Hex;
using test::LogCapture;
using Lines = std::vector<std::string>;

// Copies the object representation, padding included, so Record must be trivially copyable.
// Comparing these bytes catches a moved or resized field that a comparison by member name would
// miss.
template <typename Record>
Bytes RawOf(const Record& record) {
    Bytes out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// Reads through memcpy because the offset need not suit T's alignment: the data object has doubles
// at byte 26. The caller must keep offset + sizeof(T) within raw; nothing here checks it.
template <typename T>
T LoadAt(const Bytes& raw, size_t offset) {
    T value;
    std::memcpy(&value, raw.data() + offset, sizeof value);
    return value;
}

TEST(GetPacketDataAUTH, CopiesTheBlockAndTheTag) {
    // The announced length 00 10 covers the 16 bytes A0 to AF, which XOR to zero among themselves,
    // so the check byte is 55 ^ 41 ^ 05 ^ 10 = 01. The tag is the third header byte, 05.
    const Bytes packet = Hex("55 41 05 00 00 10 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF 01");
    Bytes block;
    uint8_t tag = 0;
    ASSERT_EQ(CPacketUtil::GetPacketDataAUTH(packet, block, tag), 1);
    EXPECT_EQ(block, Hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"));
    EXPECT_EQ(tag, 5);
    // Types 0x40 and 0x41 are both accepted. Passing the same block and tag again shows that a
    // success overwrites them: tag goes from 5 to 9.
    EXPECT_EQ(CPacketUtil::GetPacketDataAUTH(Frame(0x40, 9, Bytes(16, 1)), block, tag), 1);  // requests pass too
    EXPECT_EQ(tag, 9);
    // Capture starts after the successful calls, so the list below holds the refusal of type 0x50
    // alone.
    LogCapture log;
    EXPECT_EQ(CPacketUtil::GetPacketDataAUTH(Frame(0x50, 0, Bytes(16, 1)), block, tag), 0);
    EXPECT_EQ(log.MaskedLines(),
              (Lines{"[ERR] CPacketUtil::GetPacketDataAUTH<#> : GetPacketFrameType AUTH_REQ/RES Mismatch!\n"}));
}

TEST(GetPacketDataBusUsage, DecodesOneReport) {
    // One report is 24 bytes (0x18): two 8-byte times, channel, reserved, a 2-byte usage and a
    // 4-byte frame count. Every multi-byte value has unequal bytes, so a missed swap would show.
    const Bytes packet =
        Hex("55 03 00 00 00 18"
            "00 00 00 00 00 00 00 0A  00 00 00 00 00 00 01 F4  02  7F  12 34  00 01 00 02"
            "E9");
    BusUsageItem item{};
    ASSERT_EQ(CPacketUtil::GetPacketDataBusUsage(packet, item), 1);
    EXPECT_EQ(item.beginTime, 10u);
    EXPECT_EQ(item.endTime, 500u);
    EXPECT_EQ(item.channel, 2);
    EXPECT_EQ(item.reserved, 0x7F);
    EXPECT_EQ(item.busUsage, 0x1234);
    EXPECT_EQ(item.frameCount, 0x00010002u);
    tagYCANDataObj obj;
    ASSERT_TRUE(CPacketUtil::ToDataObj(item, obj));
    const Bytes raw = RawOf(obj);
    EXPECT_EQ(raw[0], 5);
    EXPECT_EQ(raw[1], 2);
    // The payload starts at byte 8 and takes the 24-byte item as decoded, in host byte order. The
    // remaining 68 bytes fill the object up to 100 and must be zero.
    EXPECT_EQ(Bytes(raw.begin() + 8, raw.begin() + 32), RawOf(item));
    EXPECT_EQ(Bytes(raw.begin() + 32, raw.end()), Bytes(68, 0));
}

TEST(GetPacketDataBusUsage, NeedsExactlyOneReport) {
    BusUsageItem item{};
    // Payloads of 48 and 0 bytes are whole multiples of 24, so the length divides evenly and it is
    // the report count, 2 or 0, that gets the packet refused and appears in the log.
    for (int items : {2, 0}) {
        // Declared inside the loop so that each count is compared with its own single line.
        LogCapture log;
        EXPECT_EQ(CPacketUtil::GetPacketDataBusUsage(Frame(3, 0, Bytes(24 * items, 0)), item), 0);
        EXPECT_EQ(log.MaskedLines(), (Lines{"[ERR] CPacketUtil::GetPacketDataBusUsage<#> : Packet BusUsage FrameCount "
                                            "Invalid : " +
                                            std::to_string(items) + "\n"}));
    }
    LogCapture log;
    EXPECT_EQ(CPacketUtil::GetPacketDataBusUsage(Frame(5, 0, Bytes(32, 0)), item), 0);
    EXPECT_EQ(log.MaskedLines(), (Lines{"[ERR] CPacketUtil::GetPacketDataBusUsage<#> : GetPacketFrameType "
                                        "PACKET_TYPE_BUS_USAGE Mismatch!\n"}));
}

// The kind comes from the third header byte and the text from the payload. Neither the text nor
// the announced length includes a terminating zero.
TEST(GetPacketDataDevState, TakesTheTextAndKindOfAnExactPacket) {
    Bytes text;
    uint8_t kind = 0;
    Bytes packet = Hex("55 04 02 00 00 05 68 65 6C 6C 6F 34");
    ASSERT_EQ(CPacketUtil::GetPacketDataDevState(packet, text, kind), 1);
    EXPECT_EQ(std::string(text.begin(), text.end()), "hello");
    EXPECT_EQ(kind, 2);
    // The packet is now 13 bytes while its header still announces 5, which calls for 6 + 5 + 1 =
    // 12. The size must match exactly, and the log reports the actual size, 13.
    packet.push_back(0x00);
    LogCapture log;
    EXPECT_EQ(CPacketUtil::GetPacketDataDevState(packet, text, kind), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataDevState(Frame(6, 0, Bytes(24, 0)), text, kind), 0);
    EXPECT_EQ(log.MaskedLines(),
              (Lines{"[ERR] CPacketUtil::GetPacketDataDevState<#> : Packet DataDevState Lenth Invalid : 13\n",
                     "[ERR] CPacketUtil::GetPacketDataDevState<#> : GetPacketFrameType DataDevState Mismatch!\n"}));
}

// 2023-11-14 22:13:20.123456 UTC (valid); coordinate1 -123.0 (not valid); coordinate2
// 45.5, speed 555 tenths, course 90.25, height 1100 - 1000 (all valid); spare DEADBEEF.
const char* const kGpsPacket =
    "55 05 00 00 00 20"
    "80 06 0A 24 18 20 22 40  47 54 D4 C0  82 B6 46 60  80 00 02 2B  85 61 1B 10  80 00 04 4C  DE AD BE EF"
    "3B";

TEST(GetPacketDataGPS, DecodesTheFix) {
    std::vector<_tagPacketDataGPS> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataGPS(Hex(kGpsPacket), items), 1);
    // The decoder only swaps bytes. Bit 63, the valid mark, stays in the value above the
    // microseconds since 1970, and the fields below keep their top bits too; taking these apart is
    // left to the conversions.
    EXPECT_EQ(items[0].time, 0x8000000000000000ULL + 1700000000123456ULL);
    EXPECT_EQ(items[0].coordinate1, 0x4754D4C0u);
    EXPECT_EQ(items[0].coordinate2, 0x82B64660u);
    EXPECT_EQ(items[0].speed, 0x8000022Bu);
    EXPECT_EQ(items[0].course, 0x85611B10u);
    EXPECT_EQ(items[0].height, 0x8000044Cu);
    EXPECT_EQ(items[0].spare, 0xDEADBEEFu);
    // The return value is the number of 32-byte fixes, so 64 bytes give 2. An empty payload gives
    // 0, the same value as a refusal; the log line checked below marks the wrong type.
    EXPECT_EQ(CPacketUtil::GetPacketDataGPS(Frame(5, 0, Bytes(64, 0)), items), 2);
    EXPECT_EQ(CPacketUtil::GetPacketDataGPS(Frame(5, 0, {}), items), 0);
    LogCapture log;
    EXPECT_EQ(CPacketUtil::GetPacketDataGPS(Frame(6, 0, Bytes(24, 0)), items), 0);
    EXPECT_EQ(log.MaskedLines(),
              (Lines{"[ERR] CPacketUtil::GetPacketDataGPS<#> : GetPacketFrameType GPS Mismatch!\n"}));
}

// The expected values show how the raw words are read: bit 31 marks validity, bit 30 is the sign
// and the rest is the magnitude. 0x4754D4C0 has bit 30 set over 123000000 millionths, which gives
// -123.0 even though its valid bit is clear.
TEST(GpsConversions, PublicRecordUsesItsOwnOrderAndSinglePrecision) {
    std::vector<_tagPacketDataGPS> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataGPS(Hex(kGpsPacket), items), 1);
    tagYCANGpsData gps;
    CPacketUtil::ToGpsRecord(items[0], gps);
    const Bytes raw = RawOf(gps);
    // Flags: time, coordinate2, speed, course, height.
    EXPECT_EQ(LoadAt<uint32_t>(raw, 0), 0x1Fu);
    // Six little-endian 16-bit fields: 2023, 11, 14, 22, 13, 20. This record has no millisecond
    // field, so the .123456 of the packet is dropped.
    EXPECT_EQ(Bytes(raw.begin() + 4, raw.begin() + 16), Hex("E7 07 0B 00 0E 00 16 00 0D 00 14 00"));
    // coordinate2 comes before coordinate1 here, the reverse of the packet. coordinate1 is still
    // converted and stored although it is not valid; only the flags tell a reader whether to use a
    // value.
    EXPECT_FLOAT_EQ(LoadAt<float>(raw, 16), 45.5f);
    EXPECT_FLOAT_EQ(LoadAt<float>(raw, 20), -123.0f);
    EXPECT_FLOAT_EQ(LoadAt<float>(raw, 24), 55.5f);
    EXPECT_FLOAT_EQ(LoadAt<float>(raw, 28), 90.25f);
    // The packet carries the height with 1000 added, so 0x44C = 1100 becomes 100.
    EXPECT_FLOAT_EQ(LoadAt<float>(raw, 32), 100.0f);
    EXPECT_EQ(LoadAt<uint32_t>(raw, 36), 0u);
}

// Unlike the record above, this form adds milliseconds, puts height before speed and course, and
// ties flag bit 1 to coordinate1. The same fix therefore gives flags 0x1D here and 0x1F there, so
// the two flag sets cannot be interchanged.
TEST(GpsConversions, DataObjectUsesUnalignedDoublesAndItsOwnFlags) {
    std::vector<_tagPacketDataGPS> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataGPS(Hex(kGpsPacket), items), 1);
    tagYCANDataObj obj;
    ASSERT_TRUE(CPacketUtil::ToDataObj(items[0], obj));
    const Bytes raw = RawOf(obj);
    EXPECT_EQ(raw[0], 3);
    EXPECT_EQ(raw[1], 0);
    // Date, time, millisecond 123; flags: time, height, speed, course (coordinate1
    // lacks its valid bit, so bit 1 stays clear).
    EXPECT_EQ(Bytes(raw.begin() + 8, raw.begin() + 26), Hex("E7 07 0B 00 0E 00 16 00 0D 00 14 00 7B 00 1D 00 00 00"));
    // 8 header bytes, seven 16-bit time fields and 4 bytes of flags and zeros put the first double
    // at 26, which is not a multiple of 8.
    EXPECT_DOUBLE_EQ(LoadAt<double>(raw, 26), 45.5);
    EXPECT_DOUBLE_EQ(LoadAt<double>(raw, 34), -123.0);
    EXPECT_DOUBLE_EQ(LoadAt<double>(raw, 42), 100.0);
    // The factor is the float 0.1 widened to double. Writing 55.5 here would fail: the product is
    // about 8e-7 larger, far beyond the few rounding steps EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(LoadAt<double>(raw, 50), 555 * 0.10000000149011612);
    EXPECT_DOUBLE_EQ(LoadAt<double>(raw, 58), 90.25);
    EXPECT_EQ(Bytes(raw.begin() + 66, raw.end()), Bytes(34, 0));
}

// The time holds a real value and lacks only bit 63, so a zero date proves that the bit decides
// and not the number.
TEST(GpsConversions, TimeWithoutItsValidBitLeavesTheDateZero) {
    _tagPacketDataGPS item{};
    item.time = 1700000000123456ULL;
    item.coordinate1 = 0x80000000u | 1000000;
    item.coordinate2 = 0x80000000u | 2000000;
    tagYCANGpsData gps;
    CPacketUtil::ToGpsRecord(item, gps);
    // Speed, course, height and time have no valid bit here, which leaves bit 1 alone, set by
    // coordinate2.
    EXPECT_EQ(gps.gpsFlags, 0x02u);
    EXPECT_EQ(gps.year, 0);
    EXPECT_EQ(gps.second, 0);
    tagYCANDataObj obj;
    CPacketUtil::ToDataObj(item, obj);
    EXPECT_EQ(obj.payload.gps.gpsFlags, 0x02);  // both coordinates valid
    EXPECT_EQ(obj.payload.gps.year, 0);
    EXPECT_EQ(obj.payload.gps.millisecond, 0);
    EXPECT_DOUBLE_EQ(obj.payload.gps.coordinate1, 1.0);
}

// One 24-byte frame: time stamp 0x3039 = 12345, channel, pid, flags, two reserved bytes, length,
// eight data bytes and a checksum. The data field is always full width; here the length is 2 and
// all eight bytes are still filled.
const char* const kLinPacket =
    "55 06 00 00 00 18"
    "00 00 00 00 00 00 30 39  01  2A  00 01  12 34  02  C1 C2 C3 C4 C5 C6 C7 C8  5A"
    "1E";

TEST(GetPacketDataLIN, DecodesAndKeepsReservedAsItCame) {
    std::vector<_tagPacketDataLIN> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataLIN(Hex(kLinPacket), items), 1);
    const _tagPacketDataLIN& item = items[0];
    EXPECT_EQ(item.timestamp, 12345u);
    EXPECT_EQ(item.channel, 1);
    EXPECT_EQ(item.pid, 0x2A);
    EXPECT_EQ(item.flags, 0x0001);
    // Bytes 12 and 13 are compared raw because the reserved pair must stay in packet order, while
    // the flags just before it are converted to host order.
    EXPECT_EQ(RawOf(item)[12], 0x12);  // not byte-swapped
    EXPECT_EQ(RawOf(item)[13], 0x34);
    EXPECT_EQ(item.len, 2);
    EXPECT_EQ(item.data[7], 0xC8);
    EXPECT_EQ(item.checksum, 0x5A);
    LogCapture log;
    EXPECT_EQ(CPacketUtil::GetPacketDataLIN(Frame(5, 0, Bytes(32, 0)), items), 0);
    EXPECT_EQ(log.MaskedLines(),
              (Lines{"[ERR] CPacketUtil::GetPacketDataLIN<#> : GetPacketFrameType LIN Mismatch!\n"}));
}

// Flag bit 1 is clear in this packet, which selects the data form. Both outputs must carry the
// same 46 payload bytes, after a 2-byte header in the receive record and an 8-byte one in the data
// object.
TEST(LinConversions, DataFramesUseTheDataForm) {
    std::vector<_tagPacketDataLIN> items;
    ASSERT_EQ(CPacketUtil::GetPacketDataLIN(Hex(kLinPacket), items), 1);
    tagYCANLinMsg msg;
    CPacketUtil::ToReceiveRecord(items[0], msg);
    const Bytes raw = RawOf(msg);
    // All eight data bytes are copied although the length is 2. The direction byte 01 comes from
    // flag bit 0.
    const Bytes payload =
        Hex("2A  39 30 00 00 00 00 00 00  02  01  5A"  // pid, time stamp (unaligned), length, direction, checksum
            "00 00 00 00 00 00 00 00 00 00 00 00 00"   // reserved
            "C1 C2 C3 C4 C5 C6 C7 C8"
            "00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(raw, test::Concat({Hex("01 00"), payload}));
    tagYCANDataObj obj;
    ASSERT_TRUE(CPacketUtil::ToDataObj(items[0], obj));
    const Bytes objRaw = RawOf(obj);
    // The object's type is 4 for a data frame, followed by the channel.
    EXPECT_EQ(Bytes(objRaw.begin(), objRaw.begin() + 8), Hex("04 01 00 00 00 00 00 00"));
    EXPECT_EQ(Bytes(objRaw.begin() + 8, objRaw.begin() + 54), payload);
    EXPECT_EQ(Bytes(objRaw.begin() + 54, objRaw.end()), Bytes(46, 0));
}

// Flag bit 1 selects the error form, which has its own field order: the time stamp moves to the
// front and the data follows the length directly.
TEST(LinConversions, ErrorReportsUseTheErrorForm) {
    _tagPacketDataLIN item{};
    item.timestamp = 0x0102030405060708ULL;
    item.channel = 3;
    item.pid = 0x15;
    // Packs three things into 0x0297: bit 0 is the direction, bit 1 marks an error report, and the
    // error value 0xA5 sits from bit 2 up (0xA5 << 2 = 0x294).
    item.flags = 0x0002 | (0xA5 << 2) | 0x0001;
    item.len = 8;
    item.data[0] = 0xD1;
    item.checksum = 0x66;
    tagYCANLinMsg msg;
    CPacketUtil::ToReceiveRecord(item, msg);
    // The error value comes out shifted back down as the 16-bit A5 00, then direction 01 and the
    // checksum. These 22 bytes are padded with 24 zeros to the 46 that the data form also takes.
    const Bytes payload =
        Hex("08 07 06 05 04 03 02 01  15  08  D1 00 00 00 00 00 00 00  A5 00  01  66"
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // The second header byte is 01 for the error form and 00 for the data form; a reader needs it
    // to know how to read the payload.
    EXPECT_EQ(RawOf(msg), test::Concat({Hex("03 01"), payload}));
    tagYCANDataObj obj;
    ASSERT_TRUE(CPacketUtil::ToDataObj(item, obj));
    EXPECT_EQ(obj.dataType, 6);
    EXPECT_EQ(obj.channel, 3);
    const Bytes objRaw = RawOf(obj);
    EXPECT_EQ(Bytes(objRaw.begin() + 8, objRaw.begin() + 54), payload);
}

// Numbers the payload bytes from 1, so a length of 8 gives 01 to 08 and a shifted or shortened
// copy is noticed.
Bytes DevFrame(uint8_t type, uint8_t code, size_t length) {
    Bytes payload;
    for (size_t i = 0; i < length; ++i) {
        payload.push_back(static_cast<uint8_t>(i + 1));
    }
    return Frame(type, code, payload);
}

TEST(GetPacketDataDevReq, AcceptsCodeZeroWithEightBytes) {
    Bytes payload;
    // Starts at a value that no accepted packet here carries, so the check for 0 proves that the
    // decoder wrote it.
    uint8_t code = 0xEE;
    ASSERT_EQ(CPacketUtil::GetPacketDataDevReq(DevFrame(0x80, 0x00, 8), payload, code), 1);
    EXPECT_EQ(payload, Hex("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(code, 0);
    ASSERT_EQ(CPacketUtil::GetPacketDataDevReq(DevFrame(0x80, 0x80, 8), payload, code), 1);  // bit 7 ignored
    // Bit 7 is left out of the comparison with zero but not removed from the result: the caller
    // gets 0x80.
    EXPECT_EQ(code, 0x80);
    LogCapture log;
    // Each call breaks one condition only: the code, then the payload length, then the type. The
    // log must name them in that order.
    EXPECT_EQ(CPacketUtil::GetPacketDataDevReq(DevFrame(0x80, 0x01, 8), payload, code), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataDevReq(DevFrame(0x80, 0x00, 4), payload, code), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataDevReq(DevFrame(0x81, 0x00, 0), payload, code), 0);
    EXPECT_EQ(
        log.MaskedLines(),
        (Lines{"[ERR] CPacketUtil::GetPacketDataDevReq<#> : Packet DataDevReq Request Value Invalid: 1\n",
               "[ERR] CPacketUtil::GetPacketDataDevReq<#> : Packet DataDevReq Request TimeStamp Len Invalid: 4\n",
               "[ERR] CPacketUtil::GetPacketDataDevReq<#> : GetPacketFrameType GetPacketDataDevReq Mismatch!\n"}));
}

// The reply mirrors the request but must have an empty payload, so there is no payload output,
// only the code.
TEST(GetPacketDataDevRes, AcceptsCodeZeroWithoutPayload) {
    uint8_t code = 0xEE;
    ASSERT_EQ(CPacketUtil::GetPacketDataDevRes(DevFrame(0x81, 0x00, 0), code), 1);
    EXPECT_EQ(code, 0);
    LogCapture log;
    EXPECT_EQ(CPacketUtil::GetPacketDataDevRes(DevFrame(0x81, 0x00, 4), code), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataDevRes(DevFrame(0x81, 0x02, 0), code), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataDevRes(DevFrame(0x80, 0x00, 8), code), 0);
    EXPECT_EQ(
        log.MaskedLines(),
        (Lines{"[ERR] CPacketUtil::GetPacketDataDevRes<#> : Packet DataDevRes Request TimeStamp Len Invalid: 4\n",
               "[ERR] CPacketUtil::GetPacketDataDevRes<#> : Packet DataDevRes Res Value Invalid: 2\n",
               "[ERR] CPacketUtil::GetPacketDataDevRes<#> : GetPacketFrameType GetPacketDataDevReq Mismatch!\n"}));
}

TEST(GetPacketDataRequest, SplitsTidCommandAndBody) {
    DevRequest request;
    // Parameter 06 marks a request and 07 a response: bit 0 gives the direction, and the other
    // bits set here do not matter. The first two payload bytes are tid and command, or tid and
    // result, and the rest is the body.
    ASSERT_EQ(CPacketUtil::GetPacketDataRequest(Hex("55 50 06 00 00 04 07 02 41 42 01"), request), 1);
    EXPECT_EQ(request.tid, 7);
    EXPECT_EQ(request.command, 2);
    EXPECT_EQ(request.body, Hex("41 42"));
    DevResponse response;
    ASSERT_EQ(CPacketUtil::GetPacketDataResponse(Hex("55 50 07 00 00 03 07 01 5A 5D"), response), 1);
    EXPECT_EQ(response.tid, 7);
    EXPECT_EQ(response.result, 1);
    EXPECT_EQ(response.body, Hex("5A"));
    // Two payload bytes are the minimum. The body is then empty, and the 5A left from the previous
    // call must be gone.
    ASSERT_EQ(CPacketUtil::GetPacketDataResponse(Frame(0x50, 0x01, Hex("03 00")), response), 1);
    EXPECT_TRUE(response.body.empty());
}

TEST(GetPacketDataRequest, RefusesShortPacketsAndTheOtherDirection) {
    DevRequest request;
    DevResponse response;
    // The extra byte makes the packet 11 bytes, one more than its announced length of 3 accounts
    // for (6 + 3 + 1 = 10).
    Bytes longer = Frame(0x50, 0x01, Hex("01 02 03"));
    longer.push_back(0);
    LogCapture log;
    // One payload byte cannot hold both tid and command. The last two calls are well formed in
    // length and fail only because bit 0 names the other direction.
    EXPECT_EQ(CPacketUtil::GetPacketDataRequest(Frame(0x50, 0x00, Hex("01")), request), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataResponse(longer, response), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataRequest(Frame(0x50, 0x01, Hex("01 02")), request), 0);
    EXPECT_EQ(CPacketUtil::GetPacketDataResponse(Frame(0x50, 0x06, Hex("01 02")), response), 0);
    EXPECT_EQ(
        log.MaskedLines(),
        (Lines{"[ERR] CPacketUtil::GetPacketDataRequest<#> : Packet GetPacketDataRequest Lenth Invalid, pkt.len=1, "
               "pkt.size=8\n",
               "[ERR] CPacketUtil::GetPacketDataResponse<#> : Packet GetPacketDataResponse Lenth Invalid, pkt.len=3 "
               "pkt.size=11\n",
               "[ERR] CPacketUtil::GetPacketDataRequest<#> : GetPacketFrameType GetPacketDataRequest Mismatch!\n",
               "[ERR] CPacketUtil::GetPacketDataResponse<#> : GetPacketFrameType GetPacketDataResponse Mismatch!\n"}));
}

// The tid is echoed so that the caller can match the reply, and the result is 1 even for command 3
// and the unknown commands 0 and 200, whose bodies are empty.
TEST(BuildEmulatorResponse, AnswersEachCommandWithItsBody) {
    const std::string info =
        "{\r\n\"Model\":\"Emulator Device\",\r\n\"Firmware\":\"V1.00.00\",\r\n\"Hardware\":\"V1.00.00\",\r\n"
        "\"SN\":\"1234567890\"\r\n}";
    struct {
        uint8_t command;
        std::string text;  // without the terminating zero
        bool hasBody;
    } cases[] = {{1, info, true}, {2, "{\r\n\r\n}", true},
                 {3, "", false},  {4, "{\r\n\"Size\":0,\r\n\"Remain\":0\r\n}", true},
                 {0, "", false},  {200, "", false}};
    for (const auto& c : cases) {
        DevRequest request;
        request.tid = 0x42;
        request.command = c.command;
        DevResponse response;
        // Old content that must not survive: commands without a body have to clear it, and the
        // others have to replace it rather than append.
        response.body = {1, 2, 3};
        CPacketUtil::BuildEmulatorResponse(request, response);
        EXPECT_EQ(response.tid, 0x42);
        EXPECT_EQ(response.result, 1);
        Bytes expect(c.text.begin(), c.text.end());
        // A JSON body is sent with its terminating zero counted in, while a missing body has no
        // bytes at all, not a lone zero.
        if (c.hasBody) {
            expect.push_back(0);
        }
        EXPECT_EQ(response.body, expect) << int(c.command);
    }
    // Pins the full size of the identity reply, 99 characters and the zero, so a slip in the
    // literal above cannot pass unnoticed.
    EXPECT_EQ(info.size() + 1, 100u);
}

}  // namespace
}  // namespace ternlink
