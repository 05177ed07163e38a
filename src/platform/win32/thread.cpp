#include "platform/thread.h"

#include <pthread.h>
#include <windows.h>

#include <new>

#include "platform/win32/unload.h"

namespace ternlink::platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

bool SetTimeCriticalPriority(std::thread& thread) {
    if (!thread.joinable()) {
        return false;
    }
    // native_handle() is the thread library's own id, not a Windows handle.
    HANDLE handle = pthread_gethandle(thread.native_handle());
    return handle != nullptr && SetThreadPriority(handle, THREAD_PRIORITY_TIME_CRITICAL) != 0;
}

void SleepMs(uint32_t ms) { Sleep(ms); }

namespace {
// Plain pointers: a thread_local with a destructor would pin the DLL (see above).
thread_local uint8_t* scratch = nullptr;
thread_local size_t scratchSize = 0;
}  // namespace

uint8_t* ThreadScratch(size_t bytes) {
    if (scratchSize < bytes) {
        uint8_t* bigger = new uint8_t[bytes];
        delete[] scratch;
        scratch = bigger;
        scratchSize = bytes;
    }
    return scratch;
}

namespace win32 {
void FreeThreadScratch() {
    delete[] scratch;
    scratch = nullptr;
    scratchSize = 0;
}
}  // namespace win32

}  // namespace ternlink::platform

// Every thread the library starts (std::thread ends in pthread_create) runs through
// RunThread; the link redirects the calls here (--wrap=pthread_create).
//
// While FreeLibrary unloads the DLL, the devices are stopped under the loader lock.
// A thread that returned normally would wait for that lock in its exit path, and
// the join of it would never return. So a thread that finishes its work during the
// unload ends itself at once: it holds no lock of the library at that point, and a
// terminated thread's handle is signalled without the loader's involvement, so the
// join returns and the DLL is unmapped only after the thread is gone.
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

namespace {

struct ThreadStart {
    void* (*routine)(void*);
    void* arg;
};

void* RunThread(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    void* result = start.routine(start.arg);
    ternlink::platform::win32::FreeThreadScratch();
    if (ternlink::platform::win32::Unloading()) {
        TerminateThread(GetCurrentThread(), 0);
    }
    return result;
}

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                                     void* arg) {
    auto* start = new (std::nothrow) ThreadStart{routine, arg};
    if (start == nullptr) {
        return EAGAIN;
    }
    int result = __real_pthread_create(thread, attr, &RunThread, start);
    if (result != 0) {
        delete start;
    }
    return result;
}
