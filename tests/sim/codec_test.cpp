// The simulator's codec against packets written out byte by byte from the packet
// tables: the header, big-endian fields, item layouts and the XOR check byte.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "sim_codec.h"
#include "sim_test_util.h"

namespace ternlink::sim {
namespace {

using test::Hex;

// The length comes from the list, so a case cannot state a count that differs from its bytes. The
// empty initializer zeroes the rest of the data array, which gives the zero padding seen in the
// goldens. The copy has no bound of its own: keep the list within the size of item.data.
FrameItem Item(uint64_t ts, uint32_t id, uint16_t flags, uint8_t channel, std::initializer_list<uint8_t> data) {
    FrameItem item{ts, id, flags, channel, static_cast<uint8_t>(data.size()), {}};
    std::copy(data.begin(), data.end(), item.data.begin());
    return item;
}

// ---- what the device sends ----

struct BuildCase {
    const char* name;
    // Runs inside the test rather than at static initialization, so a case may prepare locals and
    // hand the builder a one-element view of them, which stays valid for the length of the call.
    std::function<Bytes()> build;
    // Hex text of the whole packet, from the start byte 0x55 through the check byte.
    const char* golden;
};

const BuildCase kBuildCases[] = {
    {"can",
     [] {
         // Each timestamp byte differs, so a swapped byte order shows at once. The item takes 24
         // bytes: 8 of timestamp, 4 of id, 2 of flags, channel, length and 8 of data. That is the
         // 00 18 in the header.
         const FrameItem item =
             Item(0x0102030405060708, 0x123, 0x0040, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
         return BuildFramePacket(PACKET_TYPE_CAN, {&item, 1});
     },
     "55 00 00 00 00 18 01 02 03 04 05 06 07 08 00 00 01 23 00 40 01 08 11 22 "
     "33 44 55 66 77 88 A6"},
    {"canfd",
     [] {
         FrameItem item = Item(7, 0x456, 0x0310, 2, {});
         // Set by hand because the item starts with an empty list. Only 16 data bytes count, yet
         // the golden carries the full 64-byte data area: 16 + 64 = 80, the 00 50 in the header.
         item.len = 16;
         for (int i = 0; i < 16; ++i) item.data[i] = static_cast<uint8_t>(0xA0 + i);
         return BuildFramePacket(PACKET_TYPE_CANFD, {&item, 1});
     },
     "55 01 00 00 00 50 00 00 00 00 00 00 00 07 00 00 04 56 03 10 02 10 A0 A1 "
     "A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 50"},
    {"error frame",
     [] {
         // Five data bytes in an eight-byte area: the length byte says 05 and three zeros follow
         // 0A 14.
         const FrameItem item = Item(1000, 7, kFlagError, 2, {0xE1, 0x04, 0x00, 10, 20});
         return BuildFramePacket(PACKET_TYPE_CAN, {&item, 1});
     },
     "55 00 00 00 00 18 00 00 00 00 00 00 03 E8 00 00 00 07 00 80 02 05 E1 04 "
     "00 0A 14 00 00 00 DD"},
    {"bus usage",
     [] {
         // The first two values take eight bytes each, so 100000 becomes 00 00 00 00 00 01 86 A0.
         // Then come two single bytes, 5000 in two bytes (13 88) and 42 in four, 24 bytes
         // together.
         const BusUsageItem item{100000, 200000, 1, 0, 5000, 42};
         return BuildBusUsagePacket({&item, 1});
     },
     "55 03 00 00 00 18 00 00 00 00 00 01 86 A0 00 00 00 00 00 03 0D 40 01 00 "
     "13 88 00 00 00 2A 97"},
    {"gps",
     [] {
         // Marker bits share a word with the number and must survive packing: 123000000 is
         // 0x0754D4C0, and with 0xC0000000 on top it goes out as C7 54 D4 C0.
         const GpsItem item{(1ull << 63) | 1700000000123456ull,
                            0xC0000000u | 123000000u,
                            0x80000000u | 11576124u,
                            0x80000000u | 555u,
                            0x80000000u | 90000000u,
                            0x80000000u | 1100u,
                            9};
         return BuildGpsPacket({&item, 1});
     },
     "55 05 00 00 00 20 80 06 0A 24 18 20 22 40 C7 54 D4 C0 80 B0 A3 3C 80 00 "
     "02 2B 85 5D 4A 80 80 00 04 4C 00 00 00 09 D0"},
    {"lin",
     [] {
         LinItem item;
         item.timestamp = 100;
         item.channel = 1;
         item.pid = 0x21;
         item.flags = 0x0029;
         item.len = 8;
         item.data = {1, 2, 3, 4, 5, 6, 7, 8};
         // Inverted sum of the data bytes without the pid: 1 + 2 + ... + 8 = 36 = 0x24, inverted
         // 0xDB. It is the last byte of the item, just before the packet's own check byte FD.
         item.checksum = 0xDB;
         return BuildLinPacket({&item, 1});
     },
     "55 06 00 00 00 18 00 00 00 00 00 00 00 64 01 21 00 29 00 00 08 01 02 03 "
     "04 05 06 07 08 DB FD"},
    {"device state", [] { return BuildDevStatePacket(2, TextWithNul("OK")); }, "55 04 02 00 00 03 4F 4B 00 54"},
    {"keep-alive request", [] { return BuildDevReqPacket(0, 0x00060A24181F2040ull); },
     "55 80 00 00 00 08 00 06 0A 24 18 1F 20 40 92"},
    {"keep-alive answer", [] { return BuildDevResPacket(0x80); }, "55 81 80 00 00 00 54"},
    {"authentication answer",
     [] {
         AuthBlock block;
         // Gives 00, 11, 22 up to FF, so a shifted or reordered block cannot match.
         for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i * 0x11);
         return BuildAuthPacket(PACKET_TYPE_AUTH_RES, 7, block);
     },
     "55 41 07 00 00 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 03"},
    {"response",
     [] {
         // Sequence number and direction share the header's third byte: 3 shifted left by one,
         // plus 1 for a response, is 07. The payload opens with tid 07 and code 01, followed by
         // the body with its zero byte, hence length 2 + 3 = 5.
         return BuildRequestPacket({3, true, 7, 1, TextWithNul("{}")});
     },
     "55 50 07 00 00 05 07 01 7B 7D 00 07"},
};

TEST(SimCodecBuild, MatchesHandWrittenPackets) {
    for (const BuildCase& c : kBuildCases) {
        // EXPECT rather than ASSERT, so one wrong layout does not hide the results of the cases
        // after it.
        EXPECT_EQ(c.build(), Hex(c.golden)) << c.name;
    }
}

// Compressed bytes may differ between zlib builds, so no golden is used here. The header and check
// byte are tested directly and the payload is compared after inflating.
TEST(SimCodecBuild, CompressedFramesInflateToThePlainItems) {
    std::vector<FrameItem> items(
        100, Item(0x0102030405060708, 0x123, 0x0040, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    const Bytes packet = BuildFramePacket(PACKET_TYPE_CAN, items, true);
    // Guards the unsigned subtractions and fixed offsets below, which a shorter packet would wrap
    // or overrun.
    ASSERT_GE(packet.size(), kFrameOverhead);
    EXPECT_EQ(packet[0], 0x55);
    EXPECT_EQ(packet[1], PACKET_TYPE_CAN);
    EXPECT_EQ(packet[2], 0x01);  // compressed
    // The length field counts the compressed payload, not the 2400 bytes it inflates to.
    EXPECT_EQ(GetBe16(&packet[4]), packet.size() - kFrameOverhead);
    // The check byte covers everything before it, so it is computed over the compressed form.
    EXPECT_EQ(packet.back(), CheckByte(packet.data(), packet.size() - 1));

    Bytes inflated(2400);
    // In and out for uncompress: the room in the buffer before the call, the inflated size after
    // it. 100 items of 24 bytes fill the buffer exactly.
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &size, &packet[6], packet.size() - kFrameOverhead), Z_OK);
    ASSERT_EQ(size, 2400u);
    const Bytes oneItem = Hex("01 02 03 04 05 06 07 08 00 00 01 23 00 40 01 08 11 22 33 44 55 66 77 88");
    for (size_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(std::equal(oneItem.begin(), oneItem.end(), inflated.begin() + i * 24)) << "item " << i;
    }
}

// ---- what the library sends ----

struct DecodeCase {
    const char* name;
    const char* golden;
    // An ASSERT inside one of these functions leaves only that function. This is enough to keep it
    // from indexing an empty list, while the test goes on with the next case.
    std::function<void(const DecodedPacket&)> check;
};

const DecodeCase kDecodeCases[] = {
    {"can with echo request",
     "55 00 00 00 00 18 00 00 00 00 00 00 00 2A 00 00 07 FF 04 5C 00 03 01 02 "
     "03 00 00 00 00 00 C4",
     [](const DecodedPacket& p) {
         ASSERT_EQ(p.frames.size(), 1u);
         EXPECT_EQ(p.frames[0], Item(42, 0x7FF, 0x045C, 0, {1, 2, 3}));
     }},
    {"canfd",
     "55 01 00 00 00 50 00 00 00 00 00 00 00 10 00 08 12 34 01 58 01 0C 01 02 "
     "03 04 05 06 07 08 09 0A 0B 0C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 62",
     [](const DecodedPacket& p) {
         ASSERT_EQ(p.frames.size(), 1u);
         EXPECT_EQ(p.frames[0], Item(0x10, 0x81234, 0x0158, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
     }},
    {"auto-send entry",
     "55 02 00 00 00 58 05 01 00 64 00 00 00 02 00 00 00 00 00 00 03 E8 00 00 "
     "01 23 00 58 00 08 01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FC",
     [](const DecodedPacket& p) {
         ASSERT_EQ(p.autoSend.size(), 1u);
         // The entry's own eight bytes, 05 01 00 64 00 00 00 02, come before an 80-byte frame in
         // the CAN FD layout, though this frame holds only 8 data bytes. 8 + 80 = 88, the 00 58 in
         // the header.
         const AutoSendItem& a = p.autoSend[0];
         EXPECT_EQ(a.index, 5);
         EXPECT_EQ(a.enable, 1);
         EXPECT_EQ(a.intervalLow, 100);
         EXPECT_EQ(a.reserved, 0);
         EXPECT_EQ(a.itemFlags, 2);
         EXPECT_EQ(a.frame, Item(1000, 0x123, 0x0058, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
     }},
    {"lin header request",
     "55 06 00 00 00 18 00 00 00 00 00 00 00 00 01 21 00 02 00 00 00 00 00 00 "
     "00 00 00 00 00 00 69",
     [](const DecodedPacket& p) {
         ASSERT_EQ(p.lin.size(), 1u);
         EXPECT_EQ(p.lin[0].channel, 1);
         EXPECT_EQ(p.lin[0].pid, 0x21);
         // A header request is marked by this flag together with a length of zero.
         EXPECT_EQ(p.lin[0].flags, kLinFlagError);
         EXPECT_EQ(p.lin[0].len, 0);
     }},
    {"lin publish entry",
     "55 06 00 00 00 18 00 00 00 00 00 00 00 00 00 05 00 09 00 00 02 AA BB 00 "
     "00 00 00 00 00 00 54",
     [](const DecodedPacket& p) {
         ASSERT_EQ(p.lin.size(), 1u);
         EXPECT_EQ(p.lin[0].pid, 5);
         EXPECT_EQ(p.lin[0].flags, 0x0009);
         EXPECT_EQ(p.lin[0].len, 2);
         EXPECT_EQ(p.lin[0].data[0], 0xAA);
         EXPECT_EQ(p.lin[0].data[1], 0xBB);
     }},
    {"authentication request", "55 40 01 00 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 04",
     [](const DecodedPacket& p) {
         EXPECT_EQ(p.param, 1);
         for (int i = 0; i < 16; ++i) EXPECT_EQ(p.auth[i], i);
     }},
    {"request", "55 50 02 00 00 0D 01 02 7B 22 54 79 70 65 22 3A 31 7D 00 3C",
     [](const DecodedPacket& p) {
         ASSERT_TRUE(p.request);
         // The third header byte is 02: shifted right it gives sequence 1, and its clear low bit
         // means a request.
         EXPECT_EQ(p.request->seq, 1);
         EXPECT_FALSE(p.request->isResponse);
         EXPECT_EQ(p.request->tid, 1);
         EXPECT_EQ(p.request->code, 2);
         EXPECT_EQ(BodyText(p.request->body), "{\"Type\":1}");
         // Ten characters and the zero byte. BodyText stops before that zero, but the body keeps
         // it.
         EXPECT_EQ(p.request->body.size(), 11u);
     }},
    {"keep-alive answer", "55 81 00 00 00 00 D4", [](const DecodedPacket& p) { EXPECT_EQ(p.length, 0); }},
    {"keep-alive request", "55 80 80 00 00 08 01 02 03 04 05 06 07 08 55",
     [](const DecodedPacket& p) {
         EXPECT_EQ(p.param, 0x80);
         EXPECT_EQ(p.devTime, 0x0102030405060708ull);
     }},
};

TEST(SimCodecDecode, ReadsHandWrittenPackets) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        DecodedPacket packet;
        // A packet that fails to decode ends the whole test, since the check would read fields
        // that were not filled.
        ASSERT_TRUE(DecodePacket(Hex(c.golden), &packet)) << packet.error;
        c.check(packet);
    }
}

TEST(SimCodecDecode, RefusesDamagedPackets) {
    const Bytes good = Hex("55 81 00 00 00 00 D4");
    struct Case {
        const char* name;
        Bytes bytes;
    };
    Bytes badCheck = good;
    // Flips one bit, D4 to D5, and leaves the rest of the packet valid.
    badCheck.back() ^= 1;
    // Most of these carry a correct check byte, so the refusal has to come from the rule in the
    // name: 55 xor 07 is 52 for the unknown type, and BuildPacket closes the wrong-sized payloads
    // properly. The truncated one announces one payload byte and so needs eight bytes, but has
    // seven.
    const Case cases[] = {
        {"check byte", badCheck},
        {"unknown type", Hex("55 07 00 00 00 00 52")},
        {"empty can", Hex("55 00 00 00 00 00 55")},
        {"auth of 15 bytes", BuildPacket(PACKET_TYPE_AUTH_REQ, 0, Bytes(15, 0))},
        {"auth of 17 bytes", BuildPacket(PACKET_TYPE_AUTH_RES, 0, Bytes(17, 0))},
        {"bus usage of 25 bytes", BuildPacket(PACKET_TYPE_BUS_USAGE, 0, Bytes(25, 0))},
        {"truncated", Hex("55 81 00 00 00 01 D4")},
        {"damaged zlib stream", BuildPacket(PACKET_TYPE_CAN, 0x01, Hex("78 9C 01 02 03"))},
    };
    for (const Case& c : cases) {
        DecodedPacket packet;
        EXPECT_FALSE(DecodePacket(c.bytes, &packet)) << c.name;
        EXPECT_FALSE(packet.error.empty()) << c.name;
    }
}

TEST(SimCodecDecode, BodyTextAndTail) {
    // The first zero byte divides text from binary tail and belongs to neither. Without a zero the
    // whole body is text and the tail is empty.
    const Bytes body = Hex("7B 7D 00 50 03");
    EXPECT_EQ(BodyText(body), "{}");
    EXPECT_EQ(BodyTail(body), Hex("50 03"));
    EXPECT_EQ(BodyText(Hex("7B 7D")), "{}");
    EXPECT_TRUE(BodyTail(Hex("7B 7D")).empty());
}

// ---- the stream cutter ----

struct StreamCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> packets;
    // Expected counters in the order skipped bytes, bad heads, bad checks. The start byte of a
    // rejected packet is not among the skipped bytes.
    PacketStream::Damage damage;
};

const Bytes kA = Hex("55 81 00 00 00 00 D4");
const Bytes kB = Hex("55 04 02 00 00 03 4F 4B 00 54");

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Works on a copy, so the shared constants stay intact. Xor with 0xFF changes any value, so the
// check byte is sure to be wrong.
Bytes Damaged(Bytes p) {
    p.back() ^= 0xFF;
    return p;
}

// A packet whose announced payload hides another whole packet: the outer one fails its
// check byte and the inner one is found by the same scan.
Bytes Wrapping(const Bytes& inner) {
    // Two bytes stand in for tid and code, so the inner packet begins eight bytes into the outer
    // one.
    Bytes outer = BuildPacket(PACKET_TYPE_REQUEST, 0, Concat({Hex("00 00"), inner}));
    // For kB the scan drops the outer start byte uncounted, then skips 5 header bytes, the 2 zeros
    // and, after the inner packet, the outer check byte: 8 in all.
    outer.back() ^= 0xFF;
    return outer;
}

std::vector<Bytes> ByteByByte(const Bytes& b) {
    std::vector<Bytes> out;
    for (uint8_t c : b) out.push_back({c});
    return out;
}

TEST(SimPacketStream, CutsAndResynchronises) {
    // Seven bytes of kA with a wrong check byte cost 6 skipped bytes and one bad check. A six-byte
    // invalid head costs 5 and one bad head, and the intact packet behind it must still come out.
    const StreamCase cases[] = {
        {"back to back", {Concat({kA, kB})}, {kA, kB}, {}},
        {"garbage first", {Concat({Hex("00 01 02"), kA})}, {kA}, {3, 0, 0}},
        {"byte by byte", ByteByByte(kB), {kB}, {}},
        {"damaged check byte", {Concat({Damaged(kA), kB})}, {kB}, {6, 0, 1}},
        {"packet inside a damaged one", {Wrapping(kB)}, {kB}, {8, 0, 1}},
        {"invalid head", {Concat({Hex("55 07 00 00 00 00"), kA})}, {kA}, {5, 1, 0}},
        {"empty can head", {Concat({Hex("55 00 00 00 00 00"), kA})}, {kA}, {5, 1, 0}},
        {"no start byte at all", {Hex("01 02 03 04 05 06 07 08")}, {}, {8, 0, 0}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketStream stream;
        std::vector<Bytes> got;
        Bytes packet;
        for (const Bytes& chunk : c.chunks) {
            // Packets are drained after each chunk, as a reader of a socket would do, so the
            // byte-by-byte case calls Next on each incomplete prefix.
            stream.Append(chunk.data(), chunk.size());
            while (stream.Next(&packet)) got.push_back(packet);
        }
        EXPECT_EQ(got, c.packets);
        EXPECT_EQ(stream.damage().skippedBytes, c.damage.skippedBytes);
        EXPECT_EQ(stream.damage().badHeads, c.damage.badHeads);
        EXPECT_EQ(stream.damage().badChecks, c.damage.badChecks);
    }
}

TEST(SimPacketStream, PartialPacketWaitsForTheRest) {
    const Bytes request = BuildRequestPacket({1, false, 1, 2, Bytes(100, 'x')});
    PacketStream stream;
    Bytes packet;
    // The packet has 109 bytes: 6 of header, 2 for tid and code, 100 of body and the check byte.
    // The first 56 include the complete header, so the cutter knows the length and must wait
    // without discarding or counting anything.
    stream.Append(request.data(), 56);
    EXPECT_FALSE(stream.Next(&packet));
    EXPECT_EQ(stream.Buffered(), 56u);
    stream.Append(request.data() + 56, request.size() - 56);
    ASSERT_TRUE(stream.Next(&packet));
    EXPECT_EQ(packet, request);
    EXPECT_EQ(stream.Buffered(), 0u);
}

}  // namespace
}  // namespace ternlink::sim
