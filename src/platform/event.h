// Waitable events: manual-reset (stays signalled until Reset) or auto-reset
// (one successful Wait consumes the signal). Any thread may call any member.
#pragma once

#include <cstdint>
#include <memory>

namespace ternlink::platform {

inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

class Event {
public:
    Event(bool manualReset, bool initiallySet);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits up to timeoutMs (kWaitForever: no limit); true when the event was signalled.
    bool Wait(uint32_t timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ternlink::platform
