#include "platform/clock.h"

#include <windows.h>

#include <ctime>

namespace ternlink::platform {

LocalTime GetLocalTime() {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

uint64_t SystemTimeTicks() {
    // The precise clock (sub-microsecond), not the one that moves with the scheduler tick.
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint64_t SteadyMs() {
    // The performance counter, not GetTickCount64, which moves in scheduler ticks of
    // up to 15.6 ms whatever the timer resolution.
    static const uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

bool UtcCalendar(int64_t secondsSince1970, CalendarTime* out) {
    __time64_t t = static_cast<__time64_t>(secondsSince1970);
    tm parts{};
    if (_gmtime64_s(&parts, &t) != 0) {
        return false;
    }
    *out =
        CalendarTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
    return true;
}

}  // namespace ternlink::platform
