#include "numbers.h"

namespace ternlink::cli {

bool ParseWhole(std::string_view text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (digit > max || v > (max - digit) / 10) return false;  // v * 10 + digit would pass max
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

std::string CheckGapMs(const char* option, double gapMs) {
    // Written so that NaN fails too.
    if (gapMs >= 0 && gapMs <= kMaxGapMs) return {};
    return std::string(option) + ": the gap is a number of milliseconds from 0 to " +
           std::to_string(static_cast<uint64_t>(kMaxGapMs)) + " (a day)";
}

}  // namespace ternlink::cli
