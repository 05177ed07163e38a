// The frames of `ternlink gen`: identifiers, lengths and data random, counting up or
// fixed, and optionally a sequence counter in data bytes 0-3 so that a receiver can
// count what was lost. Pure: the caller sends and paces.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "frame.h"

namespace ternlink::cli {

struct GenPlan {
    uint8_t channel = 0;
    std::string idMode = "r";    // r random, i counting up, or a hex identifier
    std::string lenMode = "r";   // r random, i counting up, or a decimal length
    std::string dataMode = "r";  // r random, i counting up, or hex bytes
    bool extended = false;
    bool fd = false;
    bool brs = false;  // implies fd
    bool remote = false;
    bool sequence = false;  // data bytes 0-3: the frame's number, big-endian
};

class Generator {
public:
    // False with *error when the plan is not usable; the message names the option.
    bool Init(const GenPlan& plan, std::string* error);
    Frame Next();

private:
    uint8_t NextLength();

    GenPlan plan_;
    std::mt19937_64 random_{std::random_device{}()};
    uint32_t fixedId_ = 0;
    int fixedLen_ = -1;
    std::vector<uint8_t> lengths_;  // the lengths frames may take
    std::array<uint8_t, 64> fixedData_{};
    int fixedDataLen_ = -1;
    uint32_t idCounter_ = 0;
    uint32_t lenIndex_ = 0;
    uint64_t dataCounter_ = 0;
    uint32_t sequence_ = 0;
};

}  // namespace ternlink::cli
