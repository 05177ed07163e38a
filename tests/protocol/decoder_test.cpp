/*
 * Checks the byte ring and, on top of it, the decoder that cuts a byte stream into packets. The
 * ring tests compare it with a simple model and follow its storage size. The decoder tests append
 * bytes in various splits, call GetPackets until nothing is left and compare the result with
 * packets rebuilt from their number. Bytes that do not yet form a packet have to survive between
 * calls, so the order of appends and drains matters in each test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "protocol/packet_decoder.h"
#include "protocol/ring_buffer.h"
#include "test_support.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::Frame;
using test::LogCapture;

// Random writes, peeks and skips on a small ring against a plain deque: every wrap
// position of Write, Peek and Skip is reached. The last ring is larger than its first
// storage, so it also grows while its content wraps and gives storage back when drained.
TEST(RingBuffer, BehavesLikeAQueueAcrossWraps) {
    struct Case {
        uint64_t capacity;
        uint64_t largestStep;
    };
    // In the first four cases a step can exceed the capacity by up to two bytes (capacity 7 gives
    // n from 0 to 9), so short writes, refused peeks and short skips all occur.
    for (Case c : {Case{1, 4}, Case{7, 10}, Case{64, 67}, Case{1000, 1003}, Case{200000, 9000}}) {
        const uint64_t capacity = c.capacity;
        RingBuffer ring(capacity);
        std::deque<uint8_t> model;
        // Seeding with the capacity makes a failing run repeat with the same steps.
        std::mt19937 rng(static_cast<unsigned>(capacity));
        uint8_t next = 0;
        for (int step = 0; step < 5000; ++step) {
            const uint64_t n = rng() % c.largestStep;
            switch (rng() % 3) {
                case 0: {
                    Bytes block(n);
                    for (uint8_t& b : block) {
                        b = next++;
                    }
                    // A write into a ring without enough room stores what fits and returns that
                    // count; it does not refuse the block.
                    const uint64_t expect = std::min<uint64_t>(n, capacity - model.size());
                    ASSERT_EQ(ring.Write(block.data(), n), expect);
                    model.insert(model.end(), block.begin(), block.begin() + static_cast<long>(expect));
                    // With next at 5, nine bytes offered and seven stored, next has gone to 14 and
                    // is set back by 2 to 12, the first value that was not stored. The content
                    // therefore stays one unbroken count.
                    next = static_cast<uint8_t>(next - (n - expect));  // unwritten bytes are offered again
                    break;
                }
                case 1: {
                    Bytes out = {0xEE};  // Peek appends
                    const bool ok = ring.Peek(out, n);
                    // A peek is all or nothing: when fewer than n bytes are held it returns false
                    // and must leave the output as it was, which the 0xEE in front helps to show.
                    ASSERT_EQ(ok, n <= model.size());
                    Bytes expect = {0xEE};
                    if (ok) {
                        expect.insert(expect.end(), model.begin(), model.begin() + static_cast<long>(n));
                    }
                    ASSERT_EQ(out, expect);
                    break;
                }
                default: {
                    const uint64_t expect = std::min<uint64_t>(n, model.size());
                    ASSERT_EQ(ring.Skip(n), expect);
                    model.erase(model.begin(), model.begin() + static_cast<long>(expect));
                    // Trimming after each skip, mostly with bytes still held, shows that Trim does
                    // not disturb the content.
                    ring.Trim();
                    break;
                }
            }
            ASSERT_EQ(ring.Size(), model.size());
            // Front is asked only when the model holds a byte, since an empty ring has no first
            // byte to compare.
            if (!model.empty()) {
                ASSERT_EQ(ring.Front(), model.front());
            }
        }
    }
}

// Storage follows the content: none before the first byte, grown on demand up to the
// limit, given back by a trim once a burst has drained, a small storage kept.
TEST(RingBuffer, StorageGrowsOnDemandAndShrinksWhenDrained) {
    RingBuffer ring(DECODER_RING_CAPACITY);
    EXPECT_EQ(ring.Storage(), 0u);
    const Bytes block(DECODER_RING_CAPACITY, 0x5A);
    ASSERT_EQ(ring.Write(block.data(), 100), 100u);
    EXPECT_EQ(ring.Storage(), RingBuffer::kMinStorage);
    ASSERT_EQ(ring.Skip(100), 100u);
    ring.Trim();
    EXPECT_EQ(ring.Storage(), RingBuffer::kMinStorage) << "a small storage is kept";

    ASSERT_EQ(ring.Write(block.data(), 300000), 300000u);
    EXPECT_GE(ring.Storage(), 300000u);
    // Growth may overshoot the need, but must stay below twice the bytes held, here 600000.
    EXPECT_LT(ring.Storage(), 2u * 300000u);
    // With 300000 bytes already held, a block of the full capacity is cut to the room left:
    // 10485760 - 300000 = 10185760 bytes.
    ASSERT_EQ(ring.Write(block.data(), DECODER_RING_CAPACITY), DECODER_RING_CAPACITY - 300000);
    EXPECT_EQ(ring.Storage(), DECODER_RING_CAPACITY);
    EXPECT_EQ(ring.Write(block.data(), 1), 0u) << "never beyond the limit";
    ASSERT_EQ(ring.Skip(DECODER_RING_CAPACITY - 1), DECODER_RING_CAPACITY - 1);
    ring.Trim();
    EXPECT_EQ(ring.Storage(), DECODER_RING_CAPACITY) << "kept while a byte is held";
    ASSERT_EQ(ring.Skip(1), 1u);
    EXPECT_EQ(ring.Storage(), DECODER_RING_CAPACITY) << "kept until trimmed";
    ring.Trim();
    EXPECT_EQ(ring.Storage(), 0u);
}

// On an empty ring a peek of zero bytes succeeds while a peek of one fails, and a skip of five
// reports that nothing was skipped.
TEST(RingBuffer, ZeroCountsDoNothing) {
    RingBuffer ring(16);
    const uint8_t byte = 1;
    EXPECT_EQ(ring.Write(&byte, 0), 0u);
    Bytes out;
    EXPECT_TRUE(ring.Peek(out, 0));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(ring.Peek(out, 1));
    EXPECT_EQ(ring.Skip(0), 0u);
    EXPECT_EQ(ring.Skip(5), 0u);
}

// A request packet whose body names its number, so order and integrity show.
Bytes NumberedPacket(uint32_t number, size_t bodySize = 30) {
    // The first payload byte repeats after 256 packets, so the body carries all four bytes of the
    // number in turn, each with its position added. For 0x0103 the body starts 03 02 02 03 07. A
    // packet is 7 framing bytes, these 2 and the body: 39 bytes by default.
    Bytes payload = {static_cast<uint8_t>(number), 0x03};
    for (size_t i = 0; i < bodySize; ++i) {
        payload.push_back(static_cast<uint8_t>((number >> (8 * (i % 4))) + i));
    }
    return Frame(0x50, 0x00, payload);
}

// Joins count packets with consecutive numbers, without gaps, as they would arrive in a stream.
Bytes PacketRun(uint32_t first, uint32_t count, size_t bodySize = 30) {
    Bytes out;
    for (uint32_t i = 0; i < count; ++i) {
        const Bytes p = NumberedPacket(first + i, bodySize);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// One call hands out at most 50 packets and replaces the output vector's content. The number runs
// on across calls, so a packet lost or repeated between two calls shows up.
TEST(CPacketDecoder, DrainsOneHundredTwentyPacketsAsFiftyFiftyTwenty) {
    CPacketDecoder decoder("127.0.0.9:4001");
    const Bytes block = PacketRun(0, 120);
    decoder.AppendData(block.data(), static_cast<uint32_t>(block.size()));
    std::vector<PacketBytes> packets;
    uint32_t number = 0;
    for (int64_t expected : {50, 50, 20, 0}) {
        ASSERT_EQ(decoder.GetPackets(packets), expected);
        ASSERT_EQ(packets.size(), static_cast<size_t>(expected));
        for (const PacketBytes& p : packets) {
            EXPECT_EQ(p, NumberedPacket(number++));
        }
    }
}

// The cuts leave first the start byte alone, then the full six-byte head without payload, then the
// remaining 33 bytes. The first two calls must return 0 and keep what they have seen.
TEST(CPacketDecoder, APacketSplitAcrossThreeAppendsComesOutWhole) {
    CPacketDecoder decoder("peer");
    const Bytes packet = NumberedPacket(9);
    std::vector<PacketBytes> packets;
    decoder.AppendData(packet.data(), 1);
    EXPECT_EQ(decoder.GetPackets(packets), 0);
    decoder.AppendData(packet.data() + 1, 5);
    EXPECT_EQ(decoder.GetPackets(packets), 0);
    decoder.AppendData(packet.data() + 6, static_cast<uint32_t>(packet.size() - 6));
    ASSERT_EQ(decoder.GetPackets(packets), 1);
    EXPECT_EQ(packets[0], packet);
}

TEST(CPacketDecoder, EmptyRingGivesNothingAndEmptiesTheOutput) {
    CPacketDecoder decoder("peer");
    // The vector starts with three stale packets, so the test fails if an empty drain returns
    // early without clearing it.
    std::vector<PacketBytes> packets(3, Bytes{1, 2, 3});
    EXPECT_EQ(decoder.GetPackets(packets), 0);
    EXPECT_TRUE(packets.empty());
}

// The packet appended afterwards must come out with no log line, which shows that neither the null
// block nor the zero-length one left bytes in front of it.
TEST(CPacketDecoder, NullOrEmptyBlocksChangeNothingAndLogNothing) {
    CPacketDecoder decoder("peer");
    LogCapture log;
    const uint8_t byte = 0x55;
    decoder.AppendData(nullptr, 10);
    decoder.AppendData(&byte, 0);
    const Bytes packet = NumberedPacket(1);
    decoder.AppendData(packet.data(), static_cast<uint32_t>(packet.size()));
    std::vector<PacketBytes> packets;
    ASSERT_EQ(decoder.GetPackets(packets), 1);
    EXPECT_EQ(packets[0], packet);
    EXPECT_EQ(log.Size(), 0u);
}

TEST(CPacketDecoder, ResynchronisesAfterGarbageAndADamagedPacket) {
    CPacketDecoder decoder("peer");
    Bytes damaged = NumberedPacket(2);
    // Index 10 lies in the body, behind the six-byte head. The length stays right and only the XOR
    // check at the end fails.
    damaged[10] ^= 0x01;
    const Bytes stream = test::Concat({Bytes{0x00, 0x13, 0x55, 0x99}, NumberedPacket(1), damaged, NumberedPacket(3)});
    decoder.AppendData(stream.data(), static_cast<uint32_t>(stream.size()));
    LogCapture log;
    std::vector<PacketBytes> packets;
    ASSERT_EQ(decoder.GetPackets(packets), 2);
    EXPECT_EQ(packets[0], NumberedPacket(1));
    EXPECT_EQ(packets[1], NumberedPacket(3));
    // The stray 55 99 ... forms an invalid head; the damaged packet fails its check.
    ASSERT_EQ(log.MaskedLines().size(), 2u);
    // After 00 13 is passed over, the head reads 55 99 55 50 00 00: type 0x99 is 153 and the
    // length in the last two bytes is 0. Its tail is already the start of packet 1, so dropping
    // all six bytes would lose that packet.
    EXPECT_EQ(log.MaskedLines()[0],
              "[ERR] CPacketUtil::IsValidPacketHead<#> : Invalid Head PktType:153, PktLen:0 size:6\n");
    // rfind with position 0 tests only how the line begins, leaving the check values after it
    // open.
    EXPECT_EQ(log.MaskedLines()[1].rfind("[ERR] CPacketUtil::GetPacket<#> : Pkt CRC expect:0x", 0), 0u);
}

TEST(CPacketDecoder, AFullRingDropsTheExcessAndLogsIt) {
    CPacketDecoder decoder("peer");
    const Bytes block(DECODER_RING_CAPACITY, 0x00);
    LogCapture log;
    // A block of exactly the capacity fits without a log line; one byte more is the first to be
    // dropped.
    decoder.AppendData(block.data(), static_cast<uint32_t>(block.size()));
    EXPECT_EQ(log.Size(), 0u);
    decoder.AppendData(block.data(), 1);
    EXPECT_EQ(log.MaskedLines(), (std::vector<std::string>{"[ERR] CPacketDecoder::AppendData<#> : Deocoder Append data "
                                                           "len:1, written:0 buffer data size:10485760\n"}));
    // Nothing but garbage: drained completely, and the ring takes bytes again.
    std::vector<PacketBytes> packets;
    EXPECT_EQ(decoder.GetPackets(packets), 0);
    const Bytes packet = NumberedPacket(5);
    decoder.AppendData(packet.data(), static_cast<uint32_t>(packet.size()));
    ASSERT_EQ(decoder.GetPackets(packets), 1);
    EXPECT_EQ(packets[0], packet);
}

TEST(CPacketDecoder, PacketsAcrossTheWrapOfTheRingComeOutIntact) {
    // Two rounds of about 7 MiB: the second write wraps past the end of the storage
    // and one packet lies across the wrap point.
    constexpr size_t kBody = 1440;
    // 7 MiB is 7340032 bytes and a packet is 1440 + 9 = 1449, so this gives 5065 + 1 = 5066
    // packets, or 7340634 bytes. One round fits the ring's 10485760 bytes, so nothing is dropped.
    const uint32_t count = static_cast<uint32_t>(7 * 1024 * 1024 / (kBody + 9)) + 1;
    CPacketDecoder decoder("peer");
    std::vector<PacketBytes> packets;
    for (uint32_t round = 0; round < 2; ++round) {
        const Bytes block = PacketRun(round * count, count, kBody);
        ASSERT_GT(block.size(), 7u * 1024 * 1024);
        decoder.AppendData(block.data(), static_cast<uint32_t>(block.size()));
        uint32_t number = round * count;
        size_t offset = 0;
        // The ring must be drained here before the next round, because two rounds together exceed
        // the capacity.
        while (decoder.GetPackets(packets) > 0) {
            for (const PacketBytes& p : packets) {
                ASSERT_EQ(p.size(), kBody + 9);
                ASSERT_TRUE(std::equal(p.begin(), p.end(), block.begin() + static_cast<long>(offset)))
                    << "packet " << number;
                offset += p.size();
                ++number;
            }
        }
        // The loop also ends if decoding stops early, so this count is what proves that the whole
        // round came out.
        EXPECT_EQ(number, (round + 1) * count);
    }
}

}  // namespace
}  // namespace ternlink
