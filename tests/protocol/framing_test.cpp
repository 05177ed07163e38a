#include <gtest/gtest.h>

#include <random>

#include "protocol/packet_util.h"
#include "test_support.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::Frame;
using test::Hex;
using test::LogCapture;

struct HeadCase {
    const char* head;
    bool valid;
};

// The case as tests are listed: "55 40 07 00 00 10 valid".
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.head << (c.valid ? " valid" : " invalid"); }

class HeadRule : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadRule, FollowsTheTypeTable) {
    const Bytes head = Hex(GetParam().head);
    LogCapture log;
    EXPECT_EQ(CPacketUtil::IsValidPacketHead(head), GetParam().valid);
    EXPECT_EQ(log.Size(), GetParam().valid ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    AllTypes, HeadRule,
    ::testing::Values(
        // CAN, CAN FD, device state, LIN: any length but 0
        HeadCase{"55 00 00 00 00 00", false}, HeadCase{"55 00 00 00 00 18", true}, HeadCase{"55 00 01 00 FF FF", true},
        HeadCase{"55 01 00 00 00 00", false}, HeadCase{"55 01 00 00 00 01", true}, HeadCase{"55 04 01 00 00 00", false},
        HeadCase{"55 04 01 00 00 05", true}, HeadCase{"55 06 00 00 00 00", false}, HeadCase{"55 06 00 00 00 18", true},
        // auto-send 88, bus usage 24, GPS 32: multiples, 0 included
        HeadCase{"55 02 00 00 00 00", true}, HeadCase{"55 02 00 00 00 58", true}, HeadCase{"55 02 00 00 00 57", false},
        HeadCase{"55 03 00 00 00 00", true}, HeadCase{"55 03 00 00 00 30", true}, HeadCase{"55 03 00 00 00 19", false},
        HeadCase{"55 05 00 00 00 00", true}, HeadCase{"55 05 00 00 00 40", true}, HeadCase{"55 05 00 00 00 21", false},
        // authentication: exactly 16
        HeadCase{"55 40 07 00 00 10", true}, HeadCase{"55 40 07 00 00 0F", false}, HeadCase{"55 40 07 00 00 11", false},
        HeadCase{"55 41 07 00 00 10", true}, HeadCase{"55 41 07 00 00 00", false},
        // request, device request and response: any length
        HeadCase{"55 50 00 00 00 00", true}, HeadCase{"55 50 07 00 FF FF", true}, HeadCase{"55 80 00 00 00 00", true},
        HeadCase{"55 80 80 00 12 34", true}, HeadCase{"55 81 00 00 00 00", true},
        // codes outside the table
        HeadCase{"55 07 00 00 00 18", false}, HeadCase{"55 3F 00 00 00 18", false},
        HeadCase{"55 42 00 00 00 10", false}, HeadCase{"55 4F 00 00 00 10", false},
        HeadCase{"55 51 00 00 00 02", false}, HeadCase{"55 7F 00 00 00 02", false},
        HeadCase{"55 82 00 00 00 00", false}, HeadCase{"55 FF 00 00 00 00", false},
        // too short, wrong start byte
        HeadCase{"55 00 00 00 00", false}, HeadCase{"", false}, HeadCase{"54 00 00 00 00 18", false}));

TEST(HeadRule, LogsTypeLengthAndTheBytesExamined) {
    LogCapture log;
    EXPECT_FALSE(CPacketUtil::IsValidPacketHead(Hex("55 40 00 00 00 0F 00 01")));
    EXPECT_FALSE(CPacketUtil::IsValidPacketHead(Hex("AA 00 00 00 00 18")));
    EXPECT_FALSE(CPacketUtil::IsValidPacketHead(Hex("55 00")));
    EXPECT_EQ(log.MaskedLines(),
              (std::vector<std::string>{
                  "[ERR] CPacketUtil::IsValidPacketHead<#> : Invalid Head PktType:64, PktLen:15 size:8\n",
                  "[ERR] CPacketUtil::IsValidPacketHead<#> : Invalid Head PktType:0, PktLen:0 size:6\n",
                  "[ERR] CPacketUtil::IsValidPacketHead<#> : Invalid Head PktType:0, PktLen:0 size:2\n"}));
}

struct AccessorCase {
    const char* packet;
    int type;
    int param;
    int count;
    bool compressed;
};

void PrintTo(const AccessorCase& c, std::ostream* os) { *os << c.packet; }

class Accessors : public ::testing::TestWithParam<AccessorCase> {};

TEST_P(Accessors, ReadTheHeadOrAnswerForAnInvalidOne) {
    const Bytes packet = Hex(GetParam().packet);
    EXPECT_EQ(CPacketUtil::GetPacketFrameType(packet), GetParam().type);
    EXPECT_EQ(CPacketUtil::GetPacketParam(packet), GetParam().param);
    EXPECT_EQ(CPacketUtil::GetPacketFrameCount(packet), GetParam().count);
    EXPECT_EQ(CPacketUtil::IsPacketCompressed(packet), GetParam().compressed);
}

INSTANTIATE_TEST_SUITE_P(
    ItemSizes, Accessors,
    ::testing::Values(AccessorCase{"55 00 00 00 00 32", 0, 0, 2, false},  // 50 / 24, remainder ignored
                      AccessorCase{"55 00 01 00 00 30", 0, 1, 2, true},   // compressed CAN
                      AccessorCase{"55 00 03 00 00 30", 0, 3, 2, true},   // only bit 0 counts
                      AccessorCase{"55 00 02 00 00 30", 0, 2, 2, false},
                      AccessorCase{"55 01 01 00 00 A0", 1, 1, 2, true},   // 160 / 80
                      AccessorCase{"55 02 00 00 00 B0", 2, 0, 2, false},  // 176 / 88
                      AccessorCase{"55 03 09 00 00 30", 3, 9, 2, false},  // 48 / 24
                      AccessorCase{"55 04 01 00 00 30", 4, 1, 0, false},  // no items; param not a flag here
                      AccessorCase{"55 05 00 00 00 40", 5, 0, 2, false},  // 64 / 32
                      AccessorCase{"55 06 00 00 00 30", 6, 0, 2, false},  // 48 / 24
                      AccessorCase{"55 40 11 00 00 10", 64, 0x11, 1, false},
                      AccessorCase{"55 41 12 00 00 10", 65, 0x12, 1, false},
                      AccessorCase{"55 50 07 00 00 30", 80, 7, 0, false},
                      AccessorCase{"55 80 00 00 00 08", 128, 0, 0, false},
                      AccessorCase{"55 81 80 00 00 00", 129, 0x80, 0, false},
                      AccessorCase{"55 00 01 00 00 00", 255, 255, 0, false},  // invalid head
                      AccessorCase{"00 00 01 00 00 18", 255, 255, 0, false}));

TEST(CheckByte, IsTheXorOfTheBytes) {
    const Bytes three = Hex("55 00 00");
    EXPECT_EQ(CPacketUtil::CalcCheckByte(three.data(), three.size()), 0x55);
    EXPECT_EQ(CPacketUtil::CalcCheckByte(three.data(), 0), 0);
    EXPECT_EQ(CPacketUtil::CalcCheckByte(nullptr, 5), 0);
    const Bytes one = Hex("A7");
    EXPECT_EQ(CPacketUtil::CalcCheckByte(one.data(), 1), 0xA7);
    const Bytes known =
        Hex("55 00 00 00 00 18 01 02 03 04 05 06 07 08 00 00 01 23 00 40 01 08 11 12 13 14 15 16 17 18");
    EXPECT_EQ(CPacketUtil::CalcCheckByte(known.data(), known.size()), 0x26);
}

TEST(CheckByte, AgreesWithAPlainLoopAtEveryOffsetAndLength) {
    std::mt19937 rng(7);
    Bytes data(300);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    for (size_t offset = 0; offset < 9; ++offset) {
        for (size_t count = 0; count + offset <= data.size(); count += 7) {
            uint8_t expect = 0;
            for (size_t i = 0; i < count; ++i) {
                expect ^= data[offset + i];
            }
            ASSERT_EQ(CPacketUtil::CalcCheckByte(data.data() + offset, count), expect) << offset << "/" << count;
        }
    }
}

TEST(CheckByte, AppendCheckByteCompletesAPacketAndLeavesEmptyAlone) {
    PacketBytes packet = Hex("55 50 00 00 00 02 07 01");
    CPacketUtil::AppendCheckByte(packet);
    EXPECT_EQ(packet, Hex("55 50 00 00 00 02 07 01 01"));
    PacketBytes empty;
    CPacketUtil::AppendCheckByte(empty);
    EXPECT_TRUE(empty.empty());
}

// A stream holding the given bytes, in a small ring so that tests stay quick.
struct Stream {
    explicit Stream(const Bytes& bytes, uint64_t capacity = 4096) : ring(capacity) {
        ring.Write(bytes.data(), bytes.size());
    }
    RingBuffer ring;
};

const Bytes kRequest = Hex("55 50 00 00 00 02 07 01 01");

// One extraction from a stream: whether a packet comes out and which, how much of the
// stream stays in the ring, and what is logged.
struct OneExtraction {
    const char* name;
    Bytes stream;
    bool found;
    Bytes packet;  // when found
    uint64_t left;
    std::vector<std::string> log;
};

void PrintTo(const OneExtraction& c, std::ostream* os) { *os << c.name; }

class GetPacketOnce : public ::testing::TestWithParam<OneExtraction> {};

TEST_P(GetPacketOnce, FromAStream) {
    const OneExtraction& c = GetParam();
    Stream stream(c.stream);
    PacketBytes packet;
    LogCapture log;
    ASSERT_EQ(CPacketUtil::GetPacket(stream.ring, packet), c.found);
    if (c.found) {
        EXPECT_EQ(packet, c.packet);
    }
    EXPECT_EQ(stream.ring.Size(), c.left);
    EXPECT_EQ(log.MaskedLines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    GetPacket, GetPacketOnce,
    ::testing::Values(
        OneExtraction{
            "GarbageWithoutStartByteIsDroppedEntirely", Hex("00 11 22 33 44 56 66 77 88 99 AA BB"), false, {}, 0, {}},
        OneExtraction{"FewerThanSevenBytesAreNotExamined", Hex("55 00 00 00 00 18"), false, {}, 6, {}},
        // A CAN head announcing length 0, then a good packet.
        OneExtraction{"InvalidHeadCostsOneByteAndScanningGoesOn",
                      test::Concat({Hex("55 00 00 00 00 00 00"), kRequest}),
                      true,
                      kRequest,
                      0,
                      {"[ERR] CPacketUtil::IsValidPacketHead<#> : Invalid Head PktType:0, PktLen:0 size:6\n"}},
        // A request whose payload is another whole request; the outer check byte should
        // be 0C (55^50^09, the inner packet XORs to 0) but is 0D. The damaged packet's
        // check byte stays in the ring.
        OneExtraction{"BadCheckByteIsLoggedAndAPacketInsideItIsFound",
                      test::Concat({Hex("55 50 00 00 00 09"), kRequest, Hex("0D")}),
                      true,
                      kRequest,
                      1,
                      {"[ERR] CPacketUtil::GetPacket<#> : Pkt CRC expect:0x0C, now:0D\n"}}),
    [](const ::testing::TestParamInfo<OneExtraction>& info) { return std::string(info.param.name); });

TEST(GetPacket, IncompletePacketWaitsWithEveryByteKept) {
    Bytes payload(100);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i);
    }
    const Bytes whole = Frame(0x50, 0x02, payload);
    RingBuffer ring(4096);
    ring.Write(whole.data(), 6 + 50);
    PacketBytes packet;
    EXPECT_FALSE(CPacketUtil::GetPacket(ring, packet));
    EXPECT_EQ(ring.Size(), 56u);
    ring.Write(whole.data() + 56, whole.size() - 56);
    ASSERT_TRUE(CPacketUtil::GetPacket(ring, packet));
    EXPECT_EQ(packet, whole);
    EXPECT_EQ(ring.Size(), 0u);
}

TEST(GetPacket, BackToBackPacketsComeOutInOrder) {
    const Bytes second = Frame(0x03, 0x00, Bytes(24, 0x5A));
    Stream stream(test::Concat({Hex("FF 00"), kRequest, second}));
    RingBuffer& ring = stream.ring;
    PacketBytes packet;
    ASSERT_TRUE(CPacketUtil::GetPacket(ring, packet));
    EXPECT_EQ(packet, kRequest);
    ASSERT_TRUE(CPacketUtil::GetPacket(ring, packet));
    EXPECT_EQ(packet, second);
    EXPECT_FALSE(CPacketUtil::GetPacket(ring, packet));
    EXPECT_TRUE(packet.empty());
}

TEST(GetPacket, LongRunsOfStartBytesResynchroniseWithoutRecursion) {
    // 0x55 0x55 ... forms heads of type 0x55, all invalid; each costs one byte.
    Bytes bytes(200000, 0x55);
    bytes.insert(bytes.end(), kRequest.begin(), kRequest.end());
    Stream stream(bytes, bytes.size());
    RingBuffer& ring = stream.ring;
    PacketBytes packet;
    LogCapture log;
    ASSERT_TRUE(CPacketUtil::GetPacket(ring, packet));
    EXPECT_EQ(packet, kRequest);
    EXPECT_EQ(log.Size(), 200000u);
}

TEST(GetPacket, CopiesAndChecksAPacketAtEveryWrapPosition) {
    // The packet is copied out of the ring and checked in the same pass, over the two
    // pieces a wrap makes and in whole words with a tail. At every wrap position and for
    // lengths around the word sizes, the whole packet comes out exactly, and with any
    // single byte damaged it does not. Payload bytes stay below 0x80 and avoid 0x55, so
    // no damaged byte becomes a start byte. The output buffer is reused throughout, as
    // the decoder reuses its buffers, starting longer and full of other bytes.
    // One filler byte is left in the ring ahead of the packet, so the ring is never
    // drained (a drained ring starts over at the front) and the packet starts at
    // offset + 1.
    constexpr uint64_t kCapacity = 64;
    PacketBytes packet(100, 0xEE);
    LogCapture log;  // every damaged candidate logs
    for (size_t length : {0u, 1u, 8u, 9u, 10u, 16u, 17u, 25u, 40u, 56u}) {
        Bytes payload(length);
        for (size_t i = 0; i < length; ++i) {
            payload[i] = static_cast<uint8_t>((i * 37 + 11) % 0x55);
        }
        const Bytes whole = Frame(0x50, 0x00, payload);
        for (uint64_t offset = 0; offset < kCapacity; ++offset) {
            for (size_t damaged = 0; damaged <= whole.size(); ++damaged) {
                RingBuffer ring(kCapacity);
                const Bytes filler(offset + 1, 0x00);
                ring.Write(filler.data(), filler.size());
                ring.Skip(offset);
                Bytes bytes = whole;
                if (damaged < bytes.size()) {
                    bytes[damaged] ^= 0xFF;
                }
                ASSERT_EQ(ring.Write(bytes.data(), bytes.size()), bytes.size());
                const bool got = CPacketUtil::GetPacket(ring, packet);
                if (damaged == whole.size()) {
                    ASSERT_TRUE(got) << "length " << length << " offset " << offset;
                    ASSERT_EQ(packet, whole) << "length " << length << " offset " << offset;
                    ASSERT_EQ(ring.Size(), 0u);
                } else {
                    ASSERT_FALSE(got) << "length " << length << " offset " << offset << " damaged " << damaged;
                    ASSERT_TRUE(packet.empty());
                }
            }
        }
    }
}

// Whatever extraction throws away is counted: bytes skipped while resynchronising, and
// packets that failed their check byte.
TEST(GetPacket, CountsWhatItSkips) {
    const Bytes damaged = test::Concat({Hex("55 50 00 00 00 09"), kRequest, Hex("0D")});
    struct Case {
        const char* what;
        Bytes stream;
        uint64_t skipped;
        uint64_t badChecks;
    };
    const Case cases[] = {
        {"clean", test::Concat({kRequest, kRequest}), 0, 0},
        {"garbage first", test::Concat({Hex("00 11 22"), kRequest}), 3, 0},
        {"invalid head", test::Concat({Hex("55 00 00 00 00 00 00"), kRequest}), 7, 0},
        {"bad check byte around a packet", damaged, 7, 1},
    };
    for (const Case& c : cases) {
        Stream stream(c.stream);
        PacketBytes packet;
        StreamDamage damage;
        LogCapture log;
        size_t found = 0;
        while (CPacketUtil::GetPacket(stream.ring, packet, &damage)) {
            EXPECT_EQ(packet, kRequest) << c.what;
            ++found;
        }
        EXPECT_GE(found, 1u) << c.what;
        EXPECT_EQ(stream.ring.Size(), 0u) << c.what;
        EXPECT_EQ(damage.skippedBytes, c.skipped) << c.what;
        EXPECT_EQ(damage.badCheckPackets, c.badChecks) << c.what;
    }
}

}  // namespace
}  // namespace ternlink
