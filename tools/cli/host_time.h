// Device time stamps on the host's clock, as every command that shows, records or
// forwards received frames places them (dump, web, socketcand). Values only; used from
// one thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace ternlink::cli {

// Microseconds since the epoch by the host's wall clock.
inline uint64_t WallClockUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Device time stamps made absolute: the first frame is placed at the host's clock and
// every later one by its distance in device time, so spacing is the device's own. A
// time stamp earlier than the first (the device restarted its clock) anchors anew.
class Clock {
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
