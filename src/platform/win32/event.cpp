#include "platform/event.h"

#include <windows.h>

#include <atomic>

#include "platform/clock.h"

namespace ternlink::platform {

// A slim reader/writer lock with a condition variable: setting and waiting stay in
// user mode when nobody waits, where a kernel event object costs a system call (and
// under Wine a server round trip) for every Set and Wait.
struct Event::Impl {
    SRWLOCK lock = SRWLOCK_INIT;  // serialises changes of signalled with the waits on cond
    CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
    // Read without the lock so that setting a set event costs one load.
    std::atomic<bool> signalled;
    bool manualReset;
};

Event::Event(bool manualReset, bool initiallySet) : impl_(new Impl) {
    impl_->signalled = initiallySet;
    impl_->manualReset = manualReset;
}

Event::~Event() = default;

void Event::Set() {
    if (impl_->signalled.load()) {
        return;
    }
    AcquireSRWLockExclusive(&impl_->lock);
    impl_->signalled = true;
    ReleaseSRWLockExclusive(&impl_->lock);
    if (impl_->manualReset) {
        WakeAllConditionVariable(&impl_->cond);
    } else {
        WakeConditionVariable(&impl_->cond);
    }
}

void Event::Reset() {
    AcquireSRWLockExclusive(&impl_->lock);
    impl_->signalled = false;
    ReleaseSRWLockExclusive(&impl_->lock);
}

bool Event::Wait(uint32_t timeoutMs) {
    if (impl_->manualReset && impl_->signalled.load()) {
        return true;
    }
    const uint64_t start = SteadyMs();
    AcquireSRWLockExclusive(&impl_->lock);
    // Wake-ups may be spurious; the remaining time is recomputed after each.
    while (!impl_->signalled.load()) {
        DWORD wait = INFINITE;
        if (timeoutMs != kWaitForever) {
            const uint64_t elapsed = SteadyMs() - start;
            if (elapsed >= timeoutMs) {
                break;
            }
            wait = static_cast<DWORD>(timeoutMs - elapsed);
        }
        if (!SleepConditionVariableSRW(&impl_->cond, &impl_->lock, wait, 0) && GetLastError() == ERROR_TIMEOUT) {
            break;
        }
    }
    const bool ok = impl_->signalled.load();
    if (ok && !impl_->manualReset) {
        impl_->signalled = false;
    }
    ReleaseSRWLockExclusive(&impl_->lock);
    return ok;
}

}  // namespace ternlink::platform
