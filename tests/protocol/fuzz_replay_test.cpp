// Replays the fuzzer's seed corpus, and a few inputs of its own, through the fuzz
// target; the target aborts on any broken invariant.
#include <gtest/gtest.h>

#include "packet_fuzz.h"
#include "support/seed_corpus.h"
#include "test_support.h"

namespace ternlink {
namespace {

using test::Bytes;

TEST(FuzzReplay, SeedCorpus) {
#ifndef TERNLINK_FUZZ_SEED_DIR
    GTEST_SKIP() << "no Python at configure time, so no seed corpus";
#else
    EXPECT_GT(test::ReplaySeedCorpus(TERNLINK_FUZZ_SEED_DIR, &fuzz::FuzzPacketStream), 0u);
#endif
}

TEST(FuzzReplay, EdgeInputs) {
    const Bytes inputs[] = {
        {},
        {0x55},
        {0x01, 0x00, 0x00, 0x80, 0x55, 0x00, 0x00, 0x00, 0xFF, 0xFF},  // one block, huge announced length
        test::Concat({Bytes{1, 0, 0, 0}, test::Frame(0x50, 0x00, Bytes{1, 2, 3})}),
        test::Concat({Bytes{1, 0, 0, 0}, test::Frame(0x00, 0x01, Bytes(30, 0x78))}),  // not zlib
        Bytes(5000, 0x55),
    };
    for (const Bytes& input : inputs) {
        EXPECT_EQ(fuzz::FuzzPacketStream(input.data(), input.size()), 0);
    }
}

}  // namespace
}  // namespace ternlink
