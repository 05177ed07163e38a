// Clocks: wall-clock time for log lines and device time stamps, and a monotonic clock
// for time-outs.
#pragma once

#include <cstdint>

namespace ternlink::platform {

struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};

LocalTime GetLocalTime();

// System time in 100-nanosecond ticks since 1601-01-01 UTC.
uint64_t SystemTimeTicks();

// Monotonic milliseconds, for deadlines only.
uint64_t SteadyMs();

// Calendar fields (UTC) of a count of seconds since 1970; false when out of range.
struct CalendarTime {
    int year, month, day, hour, minute, second;
};
bool UtcCalendar(int64_t secondsSince1970, CalendarTime* out);

}  // namespace ternlink::platform
