// The time stamps of log lines (dump -L, the web page's recordings): device time stamps
// made absolute. The first frame is placed at the host's clock and every later one by
// its distance in device time, so the spacing is the device's own. A device clock that
// goes back (a restarted device) anchors again. Used from one thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace ternlink::cli {

inline uint64_t WallClockUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class LogClock {
public:
    uint64_t Absolute(uint64_t deviceUs) {
        if (!anchored_ || deviceUs < anchorDevice_) {
            anchored_ = true;
            anchorDevice_ = deviceUs;
            anchorHost_ = WallClockUs();
        }
        return anchorHost_ + (deviceUs - anchorDevice_);
    }

private:
    bool anchored_ = false;
    uint64_t anchorDevice_ = 0;
    uint64_t anchorHost_ = 0;
};

}  // namespace ternlink::cli
