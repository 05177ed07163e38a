// Replays the fuzzer's seed corpus, and inputs that reach each filing rule, through
// the device receive-path fuzz target; the target aborts on any broken invariant.
#include <gtest/gtest.h>

#include "device_fuzz.h"
#include "support/seed_corpus.h"
#include "support/wire.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::CanPacket;
using test::Packet;

TEST(DeviceFuzzReplay, SeedCorpus) {
#ifndef TERNLINK_FUZZ_SEED_DIR
    GTEST_SKIP() << "no Python at configure time, so no seed corpus";
#else
    EXPECT_GT(test::ReplaySeedCorpus(TERNLINK_FUZZ_SEED_DIR, &fuzz::FuzzDeviceReceive), 0u);
#endif
}

// The seed word first (bit 24: merged mode, bit 25: two senders, bit 31: one block).
Bytes Seeded(uint32_t seed, const Bytes& stream) {
    Bytes input{static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed >> 16),
                static_cast<uint8_t>(seed >> 24)};
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

TEST(DeviceFuzzReplay, EveryFilingRule) {
    // Classic frames on a started channel, on a channel the model lacks, an echo
    // request, an echo, an error frame; CAN FD items with and without the FD flag.
    const Bytes frames = CanPacket({{1, 0x123, 0, 0, 2, {1, 2}},
                                    {2, 0x124, 0, 1, 8, {}},
                                    {3, 0x125, 0, 99, 1, {7}},
                                    {4, 0x126, 0x0008, 0, 1, {9}},
                                    {5, 0x127, 0x0004, 1, 0, {}},
                                    {6, 0x20, 0x0080, 0, 8, {0x40, 0, 0, 0, 0, 0, 3, 4}}});
    const Bytes fdFrames = CanPacket({{7, 0x200, 0x0010, 0, 12, {1}}, {8, 0x201, 0, 1, 3, {2}}}, true);
    Bytes stream = frames;
    stream.insert(stream.end(), fdFrames.begin(), fdFrames.end());
    const Bytes keepAlive = Packet(0x80, 0, {});  // the device's keep-alive, answered
    stream.insert(stream.end(), keepAlive.begin(), keepAlive.end());
    stream.push_back(0x55);  // half a packet at the end

    const Bytes inputs[] = {
        {},
        {0x55},
        Seeded(0x80000001u, {0x55, 0x00, 0x00, 0x00, 0xFF, 0xFF}),  // one block, huge announced length
        Seeded(1, stream),
        Seeded(0x80000000u, stream),
        Seeded(0x01000007u, stream),  // merged
        Seeded(0x02000009u, stream),  // two senders, packets split between them
        Seeded(0x0300000Bu, stream),
        Seeded(5, Bytes(3000, 0x55)),
    };
    for (const Bytes& input : inputs) {
        EXPECT_EQ(fuzz::FuzzDeviceReceive(input.data(), input.size()), 0);
    }
}

}  // namespace
}  // namespace ternlink
