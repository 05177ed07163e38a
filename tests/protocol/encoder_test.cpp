/*
 * Checks how the encoder turns driver frames, LIN messages, auto-send records and device requests
 * into wire packets. Small helpers fill the input structures, a builder makes the packets, and the
 * result is compared with hand-written hex or checked for framing and then by byte offset. Inputs
 * mostly carry a delay, because an undelayed CAN frame is stamped with the running clock and could
 * not be compared with fixed bytes. Item offsets start at 6, after the packet head, and the last
 * byte is the XOR check.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/packet_encoder.h"
#include "protocol/packet_util.h"
#include "test_support.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::Hex;
using test::LogCapture;
using Lines = std::vector<std::string>;

// XORs the first count bytes, starting from 0; count must not exceed the size. Callers leave out
// the last byte, which holds the check itself.
uint8_t Xor(const Bytes& bytes, size_t count) {
    uint8_t x = 0;
    for (size_t i = 0; i < count; ++i) {
        x ^= bytes[i];
    }
    return x;
}

// Every built packet is framed by the rules: start byte, length = size - 7, XOR.
void ExpectFramed(const PacketBytes& packet, uint8_t type) {
    // This ends only the helper when it fails, not the calling test, but it keeps the index reads
    // below in bounds. Byte 2 is not checked because it differs between packet kinds.
    ASSERT_GE(packet.size(), 7u);
    EXPECT_EQ(packet[0], 0x55);
    EXPECT_EQ(packet[1], type);
    EXPECT_EQ(packet[3], 0x00);
    // The length is big-endian and leaves out the 6 head bytes and the check byte: 05 A0 is 1440
    // in a packet of 1447.
    EXPECT_EQ(static_cast<size_t>(packet[4] << 8 | packet[5]), packet.size() - 7);
    EXPECT_EQ(packet.back(), Xor(packet, packet.size() - 1));
    EXPECT_LE(packet.size(), 1447u);
}

// Reads eight bytes, most significant first. A CAN item begins with its timestamp, so the first
// one is at offset 6; in an auto-send entry eight bytes precede the frame, which makes it 14.
uint64_t WireTimestamp(const PacketBytes& packet, size_t itemOffset) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = v << 8 | packet[itemOffset + i];
    }
    return v;
}

// The id carries marks in its top bits: 0x80000000 extended, 0x40000000 remote, 0x20000000 error.
// In flags, 0x80 asks for a delayed send, 0x40 says the delay is already in device units, 0x20
// asks for an echo and 0x01 is the bit-rate switch.
tagYCANTxFrame TxFrame(uint32_t id, uint8_t flags, uint16_t delay, uint32_t transmitType) {
    tagYCANTxFrame tx{};
    tx.frame.id = id;
    tx.frame.length = 8;
    tx.frame.flags = flags;
    tx.frame.delay = delay;
    for (int i = 0; i < 8; ++i) {
        tx.frame.data[i] = static_cast<uint8_t>(i + 1);
    }
    tx.transmitType = transmitType;
    return tx;
}

TEST(BuildPacketCAN, WritesTheHandWrittenBytesOfADelayedFrame) {
    // Extended id 123, delayed by 16 (sent times 10), transmit type 2, channel 1.
    const tagYCANTxFrame tx = TxFrame(0x80000123, 0x80, 0x0010, 2);
    const auto packets = CPacketEncoder::BuildPacketCAN(1, &tx, 1, false);
    ASSERT_EQ(packets.size(), 1u);
    // The item is 24 bytes (0x18): timestamp 8, id 4, flags 2, channel 1, length 1, data 8. The
    // delay 16 becomes 160 = 0xA0, and flags 0x0442 are delayed 0x0400, extended 0x0040 and
    // transmit type 2.
    EXPECT_EQ(packets[0], Hex("55 00 00 00 00 18"
                              "00 00 00 00 00 00 00 A0  00 00 01 23  04 42  01  08  01 02 03 04 05 06 07 08"
                              "88"));
    // Delay already in device units, echo asked for by the device-wide setting.
    const tagYCANTxFrame units = TxFrame(0x80000123, 0xC0, 0x0010, 2);
    // With 0x40 set, the delay 0x10 goes out unscaled. The echo setting adds 0x0008, turning
    // 0x0442 into 0x044A, and the check byte follows both changes.
    EXPECT_EQ(CPacketEncoder::BuildPacketCAN(1, &units, 1, true)[0],
              Hex("55 00 00 00 00 18"
                  "00 00 00 00 00 00 00 10  00 00 01 23  04 4A  01  08  01 02 03 04 05 06 07 08"
                  "30"));
}

// The last row combines the rules: the id is cut to 29 bits, and 0x046B is 0x0400 delayed, 0x0040
// extended, 0x0020 remote, 0x0008 echo and 0x0003 transmit type.
TEST(CanToItem, MapsEveryFrameBit) {
    struct {
        uint32_t id;
        uint8_t frameFlags;
        uint32_t transmitType;
        bool echo;
        uint32_t itemId;
        uint16_t itemFlags;
    } cases[] = {
        {0x123, 0x00, 0, false, 0x123, 0x0000},
        {0x80000123, 0x00, 0, false, 0x123, 0x0040},       // extended
        {0x40000123, 0x00, 0, false, 0x123, 0x0020},       // remote
        {0x20000123, 0x00, 0, false, 0x123, 0x0000},       // error bit is never sent
        {0x123, 0x00, 2, false, 0x123, 0x0002},            // transmit type
        {0x123, 0x00, 7, false, 0x123, 0x0003},            // only bits 0-1 of it
        {0x123, 0x20, 0, false, 0x123, 0x0008},            // the frame asks for an echo
        {0x123, 0x00, 0, true, 0x123, 0x0008},             // echo-all
        {0x123, 0x01, 0, false, 0x123, 0x0000},            // no bit-rate switch on a classic frame
        {0xFFFFFFFF, 0xE0, 3, false, 0x1FFFFFFF, 0x046B},  // all at once
    };
    for (const auto& c : cases) {
        _tagPacketDataCAN item;
        CPacketEncoder::CanToItem(TxFrame(c.id, c.frameFlags, 5, c.transmitType), 4, c.echo, item);
        EXPECT_EQ(item.id, c.itemId) << std::hex << c.id;
        EXPECT_EQ(item.flags, c.itemFlags) << std::hex << c.id << " " << int(c.frameFlags);
        EXPECT_EQ(item.channel, 4);
        EXPECT_EQ(item.len, 8);
    }
}

TEST(CanToItem, UndelayedFramesAreStampedWithTheProcessClock) {
    const uint64_t before = CPacketEncoder::GetTimeStampUs();
    _tagPacketDataCAN item;
    // The delay 0xFFFF must be ignored because flag 0x80 is not set. The stamp has to lie between
    // the two clock reads taken around the call.
    CPacketEncoder::CanToItem(TxFrame(0x1, 0x00, 0xFFFF, 0), 0, false, item);
    const uint64_t after = CPacketEncoder::GetTimeStampUs();
    EXPECT_GE(item.timestamp, before);
    EXPECT_LE(item.timestamp, after);
}

TEST(BuildPacketCAN, PacksSixtyFramesToAPacket) {
    std::vector<tagYCANTxFrame> frames;
    for (uint32_t i = 0; i < 600; ++i) {
        frames.push_back(TxFrame(i, 0x80, 1, 0));
    }
    struct {
        uint32_t count;
        std::vector<size_t> lengths;
    } cases[] = {{1, {24}}, {60, {1440}}, {61, {1440, 24}}, {600, std::vector<size_t>(10, 1440)}, {0, {}}};
    for (const auto& c : cases) {
        const auto packets = CPacketEncoder::BuildPacketCAN(0, frames.data(), c.count, false);
        ASSERT_EQ(packets.size(), c.lengths.size()) << c.count;
        uint32_t id = 0;
        for (size_t p = 0; p < packets.size(); ++p) {
            ExpectFramed(packets[p], PACKET_TYPE_CAN);
            ASSERT_EQ(packets[p].size() - 7, c.lengths[p]);
            // The loop condition keeps the check byte from being read as the start of another
            // item; id runs on across packets.
            for (size_t at = 6; at + 1 < packets[p].size(); at += 24, ++id) {
                // Offset 11 is the lowest byte of the big-endian id, behind the 8-byte timestamp.
                // Only that byte is compared, so id 256 is expected as 0.
                EXPECT_EQ(packets[p][at + 11], static_cast<uint8_t>(id));  // in order
            }
        }
        EXPECT_EQ(id, c.count);
    }
    // A null array gives no packets even with a count of 5.
    EXPECT_TRUE(CPacketEncoder::BuildPacketCAN(0, nullptr, 5, false).empty());
}

// All 64 data bytes are filled although the length says 12, so a test can see whether the bytes
// past the length are sent too.
tagYCANTxFrameFD TxFrameFD(uint32_t id, uint8_t flags, uint16_t delay) {
    tagYCANTxFrameFD tx{};
    tx.frame.id = id;
    tx.frame.length = 12;
    tx.frame.flags = flags;
    tx.frame.delay = delay;
    for (int i = 0; i < 64; ++i) {
        tx.frame.data[i] = static_cast<uint8_t>(i);
    }
    tx.transmitType = 1;
    return tx;
}

TEST(BuildPacketCANFD, WritesTheHandWrittenBytesOfADelayedFrame) {
    // Remote id 456, bit-rate switch, delay 5 (sent as 50), transmit type 1, channel 2.
    const tagYCANTxFrameFD tx = TxFrameFD(0x40000456, 0x81, 5);
    Bytes data;
    for (int i = 0; i < 64; ++i) {
        data.push_back(static_cast<uint8_t>(i));
    }
    // The item is 16 + 64 = 80 bytes (0x50). Flags 0x0531 are delayed 0x0400, bit-rate switch
    // 0x0100, remote 0x0020, FD 0x0010 and transmit type 1. The length stays 12 while all 64 bytes
    // follow.
    const Bytes expect = test::Concat({Hex("55 01 00 00 00 50"
                                           "00 00 00 00 00 00 00 32  00 00 04 56  05 31  02  0C"),
                                       data, Hex("5E")});
    const auto packets = CPacketEncoder::BuildPacketCANFD(2, &tx, 1, false);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], expect);
}

TEST(BuildPacketCANFD, PacksEighteenFramesToAPacket) {
    std::vector<tagYCANTxFrameFD> frames(19, TxFrameFD(0x1, 0x00, 0));
    // 18 items of 80 bytes make exactly 1440, the same payload limit as 60 classic items; the
    // nineteenth goes alone into a packet of 7 + 80 = 87 bytes.
    EXPECT_EQ(CPacketEncoder::BuildPacketCANFD(0, frames.data(), 18, false).size(), 1u);
    const auto packets = CPacketEncoder::BuildPacketCANFD(0, frames.data(), 19, false);
    ASSERT_EQ(packets.size(), 2u);
    ExpectFramed(packets[0], PACKET_TYPE_CANFD);
    ExpectFramed(packets[1], PACKET_TYPE_CANFD);
    EXPECT_EQ(packets[0].size(), 1447u);
    EXPECT_EQ(packets[1].size(), 87u);
    EXPECT_EQ(packets[1][6 + 12], 0x00);  // no bit-rate switch
    EXPECT_EQ(packets[1][6 + 13], 0x11);  // FD bit, transmit type 1
}

// In frameFlags, 0x001 marks FD, 0x00C holds the delay mode, 0x030 the transmit type and 0x100 the
// echo request. With delay mode 1 the timestamp is a delay, which keeps the output fixed.
tagYCANDataObj FrameObject(uint8_t channel, uint32_t id, uint32_t frameFlags, uint64_t timestamp) {
    tagYCANDataObj obj{};
    obj.dataType = YCAN_DATA_CAN;
    obj.channel = channel;
    obj.payload.can.timestamp = timestamp;
    obj.payload.can.frameFlags = frameFlags;
    obj.payload.can.frame.id = id;
    obj.payload.can.frame.length = 8;
    obj.payload.can.frame.data[0] = 0xD0;
    return obj;
}

tagYCANDataObj LinObject(uint8_t channel, uint8_t pid) {
    tagYCANDataObj obj{};
    obj.dataType = YCAN_DATA_LIN;
    obj.channel = channel;
    obj.payload.lin.raw[0] = pid;
    obj.payload.lin.raw[1] = 0x77;  // nothing but the PID is sent
    return obj;
}

TEST(DataObjToItem, MapsTheObjectFlags) {
    // FD, delay mode 1, transmit type 3, echo request; extended and remote; BRS.
    tagYCANDataObj obj = FrameObject(5, 0xC0000456, 0x135, 7);
    obj.payload.can.frame.flags = 0x01;
    _tagPacketDataCANFD item;
    ASSERT_TRUE(CPacketEncoder::DataObjToItem(obj, item));
    EXPECT_EQ(item.id, 0x456u);
    // 0x135 splits into FD 0x001, delay mode 1 (0x004), type 3 (0x030) and echo 0x100. On the wire
    // that is 0x0010, 0x0400, 0x0003 and 0x0008; the bit-rate switch 0x0100 and the id marks
    // 0x0060 complete 0x057B.
    EXPECT_EQ(item.flags, 0x057B);
    // Delay mode 1 multiplies by 10, so 7 becomes 70.
    EXPECT_EQ(item.timestamp, 70u);
    EXPECT_EQ(item.channel, 5);
    EXPECT_EQ(item.data[0], 0xD0);
    // Delay modes 2 and 3 take the delay as given.
    obj.payload.can.frameFlags = 0x008;
    ASSERT_TRUE(CPacketEncoder::DataObjToItem(obj, item));
    EXPECT_EQ(item.timestamp, 7u);
    // The bits 0x0160 come from frame.flags and the id, which have not changed; only the parts
    // taken from frameFlags are gone.
    EXPECT_EQ(item.flags, 0x0560);
    obj.payload.can.frameFlags = 0x00C;
    ASSERT_TRUE(CPacketEncoder::DataObjToItem(obj, item));
    EXPECT_EQ(item.timestamp, 7u);
    // Not delayed: the process clock.
    obj.payload.can.frameFlags = 0;
    const uint64_t before = CPacketEncoder::GetTimeStampUs();
    ASSERT_TRUE(CPacketEncoder::DataObjToItem(obj, item));
    EXPECT_GE(item.timestamp, before);
    EXPECT_EQ(item.flags & 0x0400, 0);
    obj.dataType = YCAN_DATA_GPS;
    // A data type that is no CAN frame is refused through the return value.
    EXPECT_FALSE(CPacketEncoder::DataObjToItem(obj, item));
}

TEST(BuildPacketMerge, SplitsRunsByDataTypeInOrder) {
    const tagYCANDataObj objects[] = {FrameObject(0, 1, 0x4, 1), FrameObject(0, 2, 0x4, 1), LinObject(1, 0x2A),
                                      FrameObject(0, 3, 0x4, 1)};
    // The runs are two frames, one LIN message and one frame. The last frame is not joined to the
    // first two, since that would move it ahead of the LIN message.
    EXPECT_EQ(CPacketEncoder::SplitByDataType(objects, 4).size(), 3u);
    const auto packets = CPacketEncoder::BuildPacketMerge(objects, 4);
    ASSERT_EQ(packets.size(), 3u);
    ExpectFramed(packets[0], PACKET_TYPE_CANFD);
    // Frames in a merged list take the 80-byte FD layout even without the FD mark, so two of them
    // make 160 bytes.
    EXPECT_EQ(packets[0].size(), 7u + 160);
    EXPECT_EQ(packets[2].size(), 7u + 80);
    EXPECT_EQ(packets[2][6 + 11], 3);  // the third frame's id
    EXPECT_EQ(packets[1], Hex("55 06 00 00 00 18"
                              "00 00 00 00 00 00 00 00  01  2A  00 02  00 00  00  00 00 00 00 00 00 00 00  00"
                              "62"));
}

TEST(BuildPacketMerge, OtherDataTypesAreLoggedAndSkipped) {
    tagYCANDataObj gps{};
    gps.dataType = YCAN_DATA_GPS;
    const tagYCANDataObj objects[] = {FrameObject(0, 1, 0x4, 1), gps, gps, FrameObject(0, 2, 0x4, 1)};
    LogCapture log;
    const auto packets = CPacketEncoder::BuildPacketMerge(objects, 4);
    EXPECT_EQ(packets.size(), 2u);
    // The two neighbouring GPS objects form one run, so one line is logged for both. They still
    // part the frames around them, which is why two packets come out.
    EXPECT_EQ(log.MaskedLines(), (Lines{"[ERR] CPacketEncoder::BuildPacketMerge<#> : Splited datatype:3 invalid\n"}));
    EXPECT_TRUE(CPacketEncoder::BuildPacketMerge(&gps, 1).empty());
    EXPECT_TRUE(CPacketEncoder::BuildPacketMerge(nullptr, 3).empty());
}

// LIN items are 24 bytes like classic CAN items, so they share the limit of 60 in 1440 bytes.
TEST(BuildPacketMerge, LinRunsPackSixtyToAPacket) {
    std::vector<tagYCANDataObj> lin(61, LinObject(0, 1));
    const auto packets = CPacketEncoder::BuildPacketMerge(lin.data(), 61);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size(), 7u + 1440);
    EXPECT_EQ(packets[1].size(), 7u + 24);
}

TEST(BuildPacketCANCANFD, CountsOnlyTheItemsWritten) {
    tagYCANDataObj lin = LinObject(0, 1);
    const tagYCANDataObj objects[] = {FrameObject(0, 1, 0x4, 1), lin, FrameObject(0, 2, 0x4, 1)};
    LogCapture log;
    // The group is passed in unsplit, with a LIN object between two frames. The length must cover
    // the two written items (160 bytes), not three (240), and the second frame must close up to
    // the first.
    const auto packets = CPacketEncoder::BuildPacketCANCANFD(objects);
    ASSERT_EQ(packets.size(), 1u);
    ExpectFramed(packets[0], PACKET_TYPE_CANFD);
    EXPECT_EQ(packets[0].size(), 7u + 160);
    EXPECT_EQ(log.MaskedLines(),
              (Lines{"[ERR] CPacketEncoder::BuildPacketCANCANFD<#> : Invalid YCANDataObj.datatype:4\n"}));
    // A group with no frame at all gives no (empty, hence invalid) packet.
    EXPECT_TRUE(CPacketEncoder::BuildPacketCANCANFD(std::span<const tagYCANDataObj>(&lin, 1)).empty());
}

TEST(BuildPacketAutoSend, WritesTheHandWrittenBytesOfAnEntry) {
    tagYCANAutoSendFD record{};
    record.enable = 1;
    record.index = 5;
    record.interval = 100;
    record.frame.frame.id = 0x7FF;
    record.frame.frame.length = 2;
    record.frame.frame.data[0] = 0xAA;
    record.frame.frame.data[1] = 0xBB;
    // An entry is 88 bytes (0x58): index, enable, interval, a reserved word, item flags, then an
    // 80-byte frame. The interval 100 appears as 00 64 and again, times 10, as the frame's
    // timestamp 0x03E8.
    const Bytes expect = test::Concat({Hex("55 02 00 00 00 58"
                                           "05 01 00 64 00 00 00 02"
                                           "00 00 00 00 00 00 03 E8  00 00 07 FF  00 10  03  02  AA BB"),
                                       Bytes(62, 0), Hex("7E")});
    EXPECT_EQ(CPacketEncoder::BuildPacketAutoSendCANFD(3, record, false), expect);
}

TEST(BuildPacketAutoSend, ClassicEntriesFillTheWideFrameWithEightBytes) {
    tagYCANAutoSend record{};
    record.enable = 0x0101;  // low byte only
    record.index = 0x0102;
    record.interval = 0x12345;
    record.frame = TxFrame(0x80000001, 0x20, 0, 0);
    const PacketBytes packet = CPacketEncoder::BuildPacketAutoSendCAN(0, record, false);
    ExpectFramed(packet, PACKET_TYPE_AUTO_SEND);
    ASSERT_EQ(packet.size(), 95u);
    // Index and enable shrink to their low bytes, and the 16-bit interval field keeps 0x2345 of
    // 0x12345.
    EXPECT_EQ(Bytes(packet.begin() + 6, packet.begin() + 14), Hex("02 01 23 45 00 00 00 02"));
    // The timestamp is built from the full interval, so the part cut from the 16-bit field is
    // still sent here.
    EXPECT_EQ(WireTimestamp(packet, 14), 0x12345u * 10);
    // Flags 0x0048 are extended and echo; without 0x0010 the entry remains a classic frame in the
    // wide layout.
    EXPECT_EQ(Bytes(packet.begin() + 26, packet.begin() + 30), Hex("00 48 00 08"));  // flags, channel, len
    EXPECT_EQ(Bytes(packet.begin() + 30, packet.begin() + 38), Hex("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(Bytes(packet.begin() + 38, packet.end() - 1), Bytes(56, 0));
}

TEST(BuildPacketAutoSend, ListsGoTenEntriesToAPacketWithTheirWord) {
    std::vector<AutoSendListEntry> list(11);
    for (size_t i = 0; i < list.size(); ++i) {
        // Clears the entry before one of the two record kinds is filled in, so the fields left
        // unset are zero.
        std::memset(&list[i], 0, sizeof list[i]);
        list[i].reserved = static_cast<uint16_t>(0x0100 + i);
        // Even entries are classic and odd ones FD, so both kinds lie side by side in one packet.
        list[i].kind = i % 2;
        if (list[i].kind == 0) {
            list[i].record.can.index = static_cast<uint16_t>(i);
            list[i].record.can.interval = 1;
        } else {
            list[i].record.canfd.index = static_cast<uint16_t>(i);
            list[i].record.canfd.interval = 1;
        }
    }
    const auto packets = CPacketEncoder::BuildPacketAutoSendList(1, list, true);
    ASSERT_EQ(packets.size(), 2u);
    ExpectFramed(packets[0], PACKET_TYPE_AUTO_SEND);
    // Ten entries of 88 bytes give 880 + 7 = 887; the eleventh alone gives 95.
    EXPECT_EQ(packets[0].size(), 887u);
    EXPECT_EQ(packets[1].size(), 95u);
    for (size_t i = 0; i < 10; ++i) {
        const size_t at = 6 + i * 88;
        EXPECT_EQ(packets[0][at], i);
        // The reserved word is sent big-endian behind index, enable and interval: entry 3 carries
        // 01 03.
        EXPECT_EQ(packets[0][at + 4], 0x01);
        EXPECT_EQ(packets[0][at + 5], i);
        // Skips the 8 entry bytes and takes the low flags byte of the frame at 13. The mask leaves
        // FD 0x10, expected on odd entries, and echo 0x08, expected on all because echo-all is on.
        EXPECT_EQ(packets[0][at + 8 + 13] & 0x18, i % 2 ? 0x18 : 0x08);  // FD bit; echo-all
    }
    EXPECT_TRUE(CPacketEncoder::BuildPacketAutoSendList(1, {}, false).empty());
}

TEST(BuildPacketEcho, SetsEchoClearsRequestAndDelayAndRestamps) {
    _tagPacketDataCAN item{};
    item.timestamp = 0xFFFFFFFFFFFFULL;
    item.id = 0x123;
    item.flags = 0x045C;
    item.channel = 2;
    item.len = 3;
    item.data[0] = 0x99;
    const uint64_t before = CPacketEncoder::GetTimeStampUs();
    const PacketBytes packet = CPacketEncoder::BuildPacketEchoCAN(item);
    ExpectFramed(packet, PACKET_TYPE_CAN);
    ASSERT_EQ(packet.size(), 31u);
    // The item came with the stamp 0xFFFFFFFFFFFF; the packet's stamp must instead lie between the
    // two clock reads.
    EXPECT_GE(WireTimestamp(packet, 6), before);
    EXPECT_LE(WireTimestamp(packet, 6), CPacketEncoder::GetTimeStampUs());
    // 0x045C loses the delay bit 0x0400 and the request bit 0x0008 and leaves 0x0054, with the
    // echo bit 0x0004 set. Id, channel, length and data pass through.
    EXPECT_EQ(Bytes(packet.begin() + 14, packet.end() - 1), Hex("00 00 01 23  00 54  02  03  99 00 00 00 00 00 00 00"));

    _tagPacketDataCANFD fd{};
    fd.flags = 0x001C;
    fd.data[63] = 0x42;
    const PacketBytes fdPacket = CPacketEncoder::BuildPacketEchoCANFD(fd);
    ExpectFramed(fdPacket, PACKET_TYPE_CANFD);
    ASSERT_EQ(fdPacket.size(), 87u);
    EXPECT_EQ(fdPacket[18], 0x00);
    EXPECT_EQ(fdPacket[19], 0x14);
    // 85 is 6 + 16 + 63, the last data byte, right before the check byte.
    EXPECT_EQ(fdPacket[85], 0x42);
}

TEST(BuildPacketLIN, SendsOneHeaderRequestPerMessage) {
    std::vector<tagYCANLinMsg> msgs(61);
    for (size_t i = 0; i < msgs.size(); ++i) {
        // Filling each message with 0xEE makes a field that leaks into the packet visible, since
        // the expected item is zero outside channel, PID and flags.
        std::memset(&msgs[i], 0xEE, sizeof msgs[i]);
        msgs[i].payload.raw[0] = static_cast<uint8_t>(i);  // byte 2: the PID
    }
    const auto packets = CPacketEncoder::BuildPacketLIN(1, msgs.data(), 61);
    ASSERT_EQ(packets.size(), 2u);
    ExpectFramed(packets[0], PACKET_TYPE_LIN);
    EXPECT_EQ(packets[0].size(), 7u + 1440);
    EXPECT_EQ(CPacketUtil::GetPacketFrameCount(packets[0]) + CPacketUtil::GetPacketFrameCount(packets[1]), 61);
    const Bytes last(packets[1].begin() + 6, packets[1].end() - 1);
    // The message left over has number 60, so its PID is 3C.
    EXPECT_EQ(last, Hex("00 00 00 00 00 00 00 00  01  3C  00 02  00 00  00  00 00 00 00 00 00 00 00  00"));
}

TEST(BuildPacketLINPublish, WritesValidEntriesAndLeavesOutTheRest) {
    // The fields are PID, length, data and checksum mode. Accepted are PIDs up to 63, lengths 1 to
    // 8 and modes up to 2; the first and last entries pass.
    const tagYCANLinPublish entries[] = {
        {0x10, 2, {0xAA, 0xBB}, 1, {}},
        {64, 2, {}, 0, {}},                          // PID out of range
        {0x11, 0, {}, 0, {}},                        // length 0
        {0x12, 9, {}, 0, {}},                        // length 9
        {0x13, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 3, {}},  // checksum mode 3
        {0x3F, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 2, {}},
    };
    LogCapture log;
    const auto packets = CPacketEncoder::BuildPacketLINPublish(2, entries, 6);
    ASSERT_EQ(packets.size(), 1u);
    ExpectFramed(packets[0], PACKET_TYPE_LIN);
    // The flags are the mode shifted left by two, plus 1: mode 1 gives 0x0005, mode 2 gives
    // 0x0009. The two valid entries stand next to each other, with no gap for the four left out.
    EXPECT_EQ(Bytes(packets[0].begin() + 6, packets[0].end() - 1),
              Hex("00 00 00 00 00 00 00 00  02  10  00 05  00 00  02  AA BB 00 00 00 00 00 00  00"
                  "00 00 00 00 00 00 00 00  02  3F  00 09  00 00  08  01 02 03 04 05 06 07 08  00"));
    EXPECT_EQ(log.Size(), 4u);
    EXPECT_EQ(log.MaskedLines()[0],
              "[ERR] CPacketEncoder::BuildPacketLINPublish<#> : Invalid entry 1 pid:64 len:2 checksum mode:0, "
              "skipped\n");
    // When no entry is valid there is no packet at all, not one with an empty payload.
    EXPECT_TRUE(CPacketEncoder::BuildPacketLINPublish(2, entries + 1, 1).empty());
}

TEST(BuildPacketLINSubscribe, AcceptsLengthAnyAndModesUpToThree) {
    const tagYCANLinSubscribe entries[] = {
        {0x3F, 0xFF, 3, {}},
        {0x01, 1, 0, {}},
        {0x02, 1, 4, {}},   // checksum mode 4
        {0x03, 10, 0, {}},  // length 10
    };
    LogCapture log;
    const auto packets = CPacketEncoder::BuildPacketLINSubscribe(0, entries, 4);
    ASSERT_EQ(packets.size(), 1u);
    // The mode is again shifted left by two, but without the 1 that publish entries carry: mode 3
    // gives 0x000C. The length 0xFF is passed on as it is.
    EXPECT_EQ(Bytes(packets[0].begin() + 6, packets[0].end() - 1),
              Hex("00 00 00 00 00 00 00 00  00  3F  00 0C  00 00  FF  00 00 00 00 00 00 00 00  00"
                  "00 00 00 00 00 00 00 00  00  01  00 00  00 00  01  00 00 00 00 00 00 00 00  00"));
    EXPECT_EQ(log.Size(), 2u);
}

TEST(BuildPacketAuth, FramesExactlySixteenBytes) {
    Bytes block;
    for (int i = 0; i < 16; ++i) {
        block.push_back(static_cast<uint8_t>(i));
    }
    // The flag picks type 0x40 or 0x41 and the last argument becomes byte 2. A block of any size
    // but 16, or a null one, gives an empty packet.
    EXPECT_EQ(CPacketEncoder::BuildPacketAuth(true, block.data(), 16, 0x21),
              Hex("55 40 21 00 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 24"));
    EXPECT_EQ(CPacketEncoder::BuildPacketAuth(false, block.data(), 16, 0x21)[1], 0x41);
    EXPECT_TRUE(CPacketEncoder::BuildPacketAuth(true, block.data(), 15, 0).empty());
    EXPECT_TRUE(CPacketEncoder::BuildPacketAuth(true, nullptr, 16, 0).empty());
}

TEST(BuildPacketDev, CarriesTheCodeAndPayload) {
    const Bytes time = Hex("01 02 03 04 05 06 07 08");
    EXPECT_EQ(CPacketEncoder::BuildPacketDev(true, time.data(), 8, 0),
              Hex("55 80 00 00 00 08 01 02 03 04 05 06 07 08 D5"));
    EXPECT_EQ(CPacketEncoder::BuildPacketDev(false, nullptr, 0, 0x80), Hex("55 81 80 00 00 00 54"));
    // A missing payload is not announced.
    EXPECT_EQ(CPacketEncoder::BuildPacketDev(false, nullptr, 8, 0x80), Hex("55 81 80 00 00 00 54"));
    const Bytes big(65536, 0);
    // 65536 is one more than the 16-bit length field can hold, so the packet is refused.
    EXPECT_TRUE(CPacketEncoder::BuildPacketDev(true, big.data(), big.size(), 0).empty());
}

TEST(BuildPacketRequest, CarriesSeqTidCommandAndBody) {
    DevRequest request;
    request.tid = 7;
    request.command = 2;
    const std::string body = "0123456789";
    request.body.assign(body.begin(), body.end());
    const PacketBytes packet = CPacketEncoder::BuildPacketRequest(3, request);
    // Byte 2 is the sequence number shifted left by one: 3 gives 06. The length 0x0C counts tid,
    // command and the ten body bytes.
    EXPECT_EQ(packet, Hex("55 50 06 00 00 0C 07 02 30 31 32 33 34 35 36 37 38 39 0B"));
    EXPECT_EQ(packet.size(), 19u);
    // 11 modulo 8 is 3, hence the same 06.
    EXPECT_EQ(CPacketEncoder::BuildPacketRequest(11, request)[2], 0x06);  // seq taken modulo 8

    // Tid and command take two of the 65535 bytes the length can express, which leaves 65533 for
    // the body; with framing that makes 65542. One byte more is logged and refused.
    request.body.assign(65533, 'x');
    EXPECT_EQ(CPacketEncoder::BuildPacketRequest(0, request).size(), 65542u);
    request.body.push_back('x');
    LogCapture log;
    EXPECT_TRUE(CPacketEncoder::BuildPacketRequest(0, request).empty());
    EXPECT_EQ(log.MaskedLines(),
              (Lines{"[ERR] CPacketEncoder::BuildPacketRequest<#> : Request body too long:65534, max:65533\n"}));
}

TEST(BuildPacketResponse, AnswersAsTheEmulatedDevice) {
    DevRequest request;
    request.tid = 9;
    request.command = 2;
    // A response sets the low bit of byte 2 beside the sequence: 3 gives 07 where the request has
    // 06. The tid 9 comes back as the first payload byte, and the text ends with a zero byte that
    // the length counts.
    EXPECT_EQ(CPacketEncoder::BuildPacketResponse(3, request), Hex("55 50 07 00 00 09 09 01 7B 0D 0A 0D 0A 7D 00 05"));
    request.command = 1;
    const PacketBytes info = CPacketEncoder::BuildPacketResponse(0, request);
    ExpectFramed(info, PACKET_TYPE_REQUEST);
    EXPECT_EQ(info[2], 0x01);
    // 7 framing bytes, 2 leading payload bytes and a body of 100.
    EXPECT_EQ(info.size(), 7u + 2 + 100);
}

TEST(ToAutoSendRecord, RestoresTheRecordFromAReadBackEntry) {
    AutoSendItem item{};
    item.index = 7;
    item.enable = 1;
    // With 0x0002 set, the timestamp is ten times the interval, and the division drops the
    // remainder: 1005 gives 100.
    item.itemFlags = 0x0002;
    item.frame.timestamp = 1005;
    item.frame.id = 0x123;
    item.frame.flags = 0x07E7;  // everything; only ext, remote, error, BRS, ESI come back
    item.frame.channel = 4;
    item.frame.len = 64;
    item.frame.data[63] = 0x5A;
    // The record is not initialised here, so the fields checked below must all be written by the
    // call.
    tagYCANAutoSendFD fd;
    uint8_t channel = 0;
    CPacketEncoder::ToAutoSendRecord(item, fd, channel);
    EXPECT_EQ(fd.enable, 1);
    EXPECT_EQ(fd.index, 7);
    EXPECT_EQ(fd.interval, 100u);
    // Extended, remote and error move from the item flags to the top three bits of the id.
    EXPECT_EQ(fd.frame.frame.id, 0xE0000123u);
    EXPECT_EQ(fd.frame.frame.flags, 0x03);
    EXPECT_EQ(fd.frame.frame.length, 64);
    EXPECT_EQ(fd.frame.frame.data[63], 0x5A);
    // The item's low flag bits are set, yet the transmit type is 0, not 3.
    EXPECT_EQ(fd.frame.transmitType, 0u);
    EXPECT_EQ(channel, 4);

    item.itemFlags = 0;
    item.frame.timestamp = 0x1234567890ULL;
    tagYCANAutoSend can;
    CPacketEncoder::ToAutoSendRecord(item, can, channel);
    // Without 0x0002 the timestamp is taken as the interval undivided and cut to its low 32 bits.
    EXPECT_EQ(can.interval, 0x34567890u);
    // The item still has the bit-rate switch and ESI bits set, but a classic record receives
    // neither.
    EXPECT_EQ(can.frame.frame.flags, 0);
    EXPECT_EQ(can.frame.frame.length, 64);
}

}  // namespace
}  // namespace ternlink
