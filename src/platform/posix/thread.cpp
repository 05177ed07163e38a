#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "platform/memory.h"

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
    // In pages, so a thread's end gives the buffer back to the system.
    thread_local PageArray<uint8_t> buffer;
    if (buffer.size() < bytes) {
        buffer = PageArray<uint8_t>(bytes);
    }
    return buffer.get();
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace ternlink::platform
