// Numbers the tool takes from its user and from the logs it reads, checked against
// their ranges before any arithmetic sees them: a time or a gap beyond these would
// overflow the clocks' arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ternlink::cli {

// The seconds of a log's time stamp: ten digits at most, as log lines are written.
inline constexpr uint64_t kMaxLogSeconds = 9'999'999'999;
// How far after the first frame of a log replay sends a frame: 100 years, far beyond
// any real log and far within what the steady clock can add.
inline constexpr uint64_t kMaxReplaySpanSeconds = 100ull * 365 * 24 * 3600;
// The gap between frames of gen and replay (-g): one day.
inline constexpr double kMaxGapMs = 86'400'000;

// Decimal digits only, with a value of at most max; false for anything else (a sign,
// a blank, an empty text, a value past max).
bool ParseWhole(std::string_view text, uint64_t max, uint64_t* value);

// Empty when gapMs is a number of milliseconds from 0 to kMaxGapMs; otherwise the
// message for the option.
std::string CheckGapMs(const char* option, double gapMs);

}  // namespace ternlink::cli
