#include "platform/event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "platform/mutex.h"

namespace ternlink::platform {

struct Event::Impl {
    Mutex mutex;  // serialises changes of signalled with the waits on cond
    std::condition_variable cond;
    // Read without the mutex so that setting a set event (every push into a queue
    // that already holds items) costs one load.
    std::atomic<bool> signalled;
    const bool manualReset;
};

Event::Event(bool manualReset, bool initiallySet) : impl_(new Impl{{}, {}, initiallySet, manualReset}) {}

Event::~Event() = default;

void Event::Set() {
    if (impl_->signalled.load()) {
        return;
    }
    {
        MutexLock lock(impl_->mutex);
        impl_->signalled = true;
    }
    if (impl_->manualReset) {
        impl_->cond.notify_all();
    } else {
        impl_->cond.notify_one();
    }
}

void Event::Reset() {
    MutexLock lock(impl_->mutex);
    impl_->signalled = false;
}

bool Event::Wait(uint32_t timeoutMs) {
    if (impl_->manualReset && impl_->signalled.load()) {
        return true;
    }
    MutexLock lock(impl_->mutex);
    auto ready = [this] { return impl_->signalled.load(); };
    bool ok;
    if (timeoutMs == kWaitForever) {
        impl_->cond.wait(lock.Native(), ready);
        ok = true;
    } else {
        ok = impl_->cond.wait_for(lock.Native(), std::chrono::milliseconds(timeoutMs), ready);
    }
    if (ok && !impl_->manualReset) {
        impl_->signalled = false;
    }
    return ok;
}

}  // namespace ternlink::platform
