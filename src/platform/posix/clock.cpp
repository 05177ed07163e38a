/*
 * Reads the system's real-time and monotonic clocks and converts the results to calendar fields,
 * 100-ns ticks or milliseconds; the functions share no state.
 */
#include "platform/clock.h"

#include <time.h>

namespace ternlink::platform {

namespace {
// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kTicks1601To1970 = 116444736000000000ULL;
}  // namespace

LocalTime GetLocalTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    ::localtime_r(&ts.tv_sec, &parts);
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return LocalTime{parts.tm_year + 1900,
                     parts.tm_mon + 1,
                     parts.tm_mday,
                     parts.tm_hour,
                     parts.tm_min,
                     parts.tm_sec,
                     static_cast<int>(ts.tv_nsec / 1000000)};
}

uint64_t SystemTimeTicks() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // 1 s and 250 ns past 1970 add 10000000 + 2 ticks; the remaining 50 ns are dropped.
    return kTicks1601To1970 + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Setting the wall clock does not move this one, so PollFor can build deadlines on it; only
// differences between readings are meaningful.
uint64_t SteadyMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

bool UtcCalendar(int64_t secondsSince1970, CalendarTime* out) {
    time_t t = static_cast<time_t>(secondsSince1970);
    tm parts{};
    // Fails when the year does not fit tm's int field; *out is then left untouched.
    if (::gmtime_r(&t, &parts) == nullptr) {
        return false;
    }
    *out =
        CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
    return true;
}

}  // namespace ternlink::platform
