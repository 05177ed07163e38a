#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>

namespace ternlink::platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool SetTimeCriticalPriority(std::thread& thread) {
    // The normal policy has a single static priority; an unprivileged process cannot
    // raise a thread above it, so the thread keeps the default scheduling.
    if (!thread.joinable()) {
        return false;
    }
    sched_param param{};
    param.sched_priority = 0;
    return ::pthread_setschedparam(thread.native_handle(), SCHED_OTHER, &param) == 0;
}

uint8_t* ThreadScratch(size_t bytes) {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    thread_local size_t size = 0;
    if (size < bytes) {
        buffer.reset(new uint8_t[bytes]);
        size = bytes;
    }
    return buffer.get();
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace ternlink::platform
