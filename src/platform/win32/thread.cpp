#include "platform/thread.h"

#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "platform/debug_output.h"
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
// RunThread, and every join goes through the wrapper of pthread_join; the link
// redirects the calls here (--wrap=pthread_create, --wrap=pthread_join).
//
// FreeLibrary stops the devices under the loader lock, and a thread's normal exit
// waits for that lock (the other DLLs' thread-detach calls), so a thread that ends
// during an unload cannot be joined by waiting for its exit. Instead such a thread
// parks: it signals that it is done with the library's code and waits, alertable, in
// a single system call, from code outside the DLL that ends the thread whenever the
// wait ends (see Park). The unload takes the signal as the
// join, and at its end queues ExitThread to each parked thread as an APC. The thread
// then ends the normal way (every other DLL's thread detach runs, its TLS slots are
// freed) as soon as the loader lock is free, by which time this DLL is gone; nothing
// of it runs in the library's code again. A new thread is waited for until it runs, so
// no thread of the library is still in its start-up (which needs the loader lock) when
// an unload begins.
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __real_pthread_join(pthread_t, void**);

namespace {

using ternlink::platform::win32::Unloading;

enum ThreadState : int {
    kRunning,  // in its routine
    kLeaving,  // returned from its routine outside an unload; ends the normal way
    kParked,   // returned during an unload and signalled it; waits for its APC
};

struct ThreadRecord {
    void* (*routine)(void*);
    void* arg;
    HANDLE signal;  // auto-reset: set once when the thread runs, once when it parks
    HANDLE handle;  // the thread's own, for the APC
    pthread_t id;
    std::atomic<int> state;
    bool joined;  // during an unload; the record waits for the APC
    ThreadRecord* next;
};

// The threads started and not joined yet, and the ones parked by an unload.
SRWLOCK recordsLock = SRWLOCK_INIT;
ThreadRecord* records = nullptr;

// How long an unload waits for one stopped thread to park.
constexpr DWORD kParkWaitMs = 5000;
// How long an unload waits for a thread that began to end before it (one that a Stop
// on its own thread left to end on its own) to leave the library's code.
constexpr DWORD kLeaveWaitMs = 100;

void FreeRecord(ThreadRecord* record) {
    if (record->handle != nullptr) {
        CloseHandle(record->handle);
    }
    CloseHandle(record->signal);
    delete record;
}

// Removes the record of id from the list; null when there is none.
ThreadRecord* TakeRecord(pthread_t id, bool keepIfParked) {
    AcquireSRWLockExclusive(&recordsLock);
    ThreadRecord* found = nullptr;
    for (ThreadRecord** link = &records; *link != nullptr; link = &(*link)->next) {
        if ((*link)->id == id && !(*link)->joined) {
            found = *link;
            if (keepIfParked) {
                found->joined = true;
            } else {
                *link = found->next;
            }
            break;
        }
    }
    ReleaseSRWLockExclusive(&recordsLock);
    return found;
}

// The park itself runs in a page of its own, outside the DLL's image, which stays
// mapped after the DLL is gone (one page per unload, never freed): the stub signals
// the unload and waits, alertable, on the thread itself (its pseudo-handle, which
// nobody can close), which is never signalled while the thread waits; whenever the
// wait ends (the APC, or a wait the system ended for a reason of its own; Wine ends
// some after a system APC), the stub calls ExitThread. So from the signal on, the
// thread never returns into the library's code, mapped or not.
//
//   push rbx; sub rsp, 32; mov rbx, r8; mov rax, rdx
//   mov rdx, -2; mov r8d, INFINITE; mov r9d, TRUE; call rax   ; SignalObjectAndWait
//   again: xor ecx, ecx; call rbx; jmp again                  ; ExitThread(0)
constexpr unsigned char kParkCode[] = {
    0x53, 0x48, 0x83, 0xEC, 0x20, 0x4C, 0x89, 0xC3, 0x48, 0x89, 0xD0, 0x48, 0xC7, 0xC2, 0xFE, 0xFF, 0xFF, 0xFF, 0x41,
    0xB8, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0xB9, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xD0, 0x31, 0xC9, 0xFF, 0xD3, 0xEB, 0xFA,
};
using ParkStub = void (*)(HANDLE signal, FARPROC signalAndWait, FARPROC exitThread);

struct Parking {
    ParkStub stub;
    FARPROC signalAndWait;
    FARPROC exitThread;
};
std::atomic<const Parking*> parking{nullptr};

FARPROC Kernel32(const char* name) { return GetProcAddress(GetModuleHandleA("kernel32.dll"), name); }

void Park(ThreadRecord* record) {
    if (const Parking* p = parking.load()) {
        p->stub(record->signal, p->signalAndWait, p->exitThread);
    }
    // No stub: the same wait from here, which returns only in the cases above.
    SignalObjectAndWait(record->signal, GetCurrentThread(), INFINITE, TRUE);
    for (;;) {
        SleepEx(INFINITE, TRUE);
    }
}

void* RunThread(void* raw) {
    auto* record = static_cast<ThreadRecord*>(raw);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &record->handle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetEvent(record->signal);
    void* result = record->routine(record->arg);
    ternlink::platform::win32::FreeThreadScratch();
    if (Unloading()) {
        Park(record);
    }
    record->state = kLeaving;
    return result;
}

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                                     void* arg) {
    auto* record = new (std::nothrow) ThreadRecord{routine, arg, nullptr, nullptr, {}, {kRunning}, false, nullptr};
    if (record == nullptr) {
        return EAGAIN;
    }
    record->signal = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (record->signal == nullptr) {
        delete record;
        return EAGAIN;
    }
    int result = __real_pthread_create(thread, attr, &RunThread, record);
    if (result != 0) {
        FreeRecord(record);
        return result;
    }
    // The thread's start-up runs under the loader lock; once it signals, it is done.
    WaitForSingleObject(record->signal, INFINITE);
    record->id = *thread;
    AcquireSRWLockExclusive(&recordsLock);
    record->next = records;
    records = record;
    ReleaseSRWLockExclusive(&recordsLock);
    return 0;
}

extern "C" int __wrap_pthread_join(pthread_t thread, void** result) {
    if (!Unloading()) {
        ThreadRecord* record = TakeRecord(thread, false);
        int rc = __real_pthread_join(thread, result);
        if (record != nullptr) {
            FreeRecord(record);
        }
        return rc;
    }
    // Under the loader lock: the thread's park is its join (see above). A thread the
    // library did not start is not waited for.
    ThreadRecord* record = TakeRecord(thread, true);
    if (result != nullptr) {
        *result = nullptr;
    }
    if (record == nullptr) {
        return 0;
    }
    const ULONGLONG deadline = GetTickCount64() + kParkWaitMs;
    for (;;) {
        if (WaitForSingleObject(record->signal, 10) == WAIT_OBJECT_0) {
            record->state = kParked;
            break;
        }
        if (record->state.load() == kLeaving) {
            WaitForSingleObject(record->handle, kLeaveWaitMs);
            break;
        }
        if (GetTickCount64() >= deadline) {
            ternlink::platform::DebugOutput("[Err] A thread of the library did not stop for the unload\n");
            break;
        }
    }
    return 0;
}

namespace ternlink::platform::win32 {

void PrepareParking() {
    static Parking made{};
    made.signalAndWait = Kernel32("SignalObjectAndWait");
    made.exitThread = Kernel32("ExitThread");
    void* page = VirtualAlloc(nullptr, sizeof kParkCode, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    DWORD old = 0;
    if (page == nullptr || made.signalAndWait == nullptr || made.exitThread == nullptr) {
        return;
    }
    std::memcpy(page, kParkCode, sizeof kParkCode);
    if (!VirtualProtect(page, sizeof kParkCode, PAGE_EXECUTE_READ, &old)) {
        return;
    }
    FlushInstructionCache(GetCurrentProcess(), page, sizeof kParkCode);
    made.stub = reinterpret_cast<ParkStub>(page);
    parking = &made;
}

void EndParkedThreads() {
    // ExitThread of kernel32, which stays mapped after this DLL is gone.
    auto exitThread = reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(Kernel32("ExitThread")));
    AcquireSRWLockExclusive(&recordsLock);
    ThreadRecord* list = std::exchange(records, nullptr);
    ReleaseSRWLockExclusive(&recordsLock);
    while (list != nullptr) {
        ThreadRecord* record = std::exchange(list, list->next);
        const int state = record->state.load();
        if (state == kParked && exitThread != nullptr) {
            QueueUserAPC(exitThread, record->handle, 0);
        }
        // A thread still running would use its record; it is left to it.
        if (state != kRunning) {
            FreeRecord(record);
        }
    }
}

}  // namespace ternlink::platform::win32
