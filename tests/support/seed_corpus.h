// Replays a fuzz target's seed corpus in a test: every file of the folder (dot files
// aside) goes through the target, which aborts on a broken invariant and otherwise
// returns 0.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace ternlink::test {

// The number of inputs replayed.
inline size_t ReplaySeedCorpus(const char* dir, int (*target)(const uint8_t*, size_t)) {
    size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(target(input.data(), input.size()), 0);
        ++replayed;
    }
    return replayed;
}

}  // namespace ternlink::test
