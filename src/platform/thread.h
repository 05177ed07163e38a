// Thread facilities that differ per operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

namespace ternlink::platform {

// The operating system's id of the calling thread, as printed in log lines.
uint32_t CurrentThreadId();

// Raises the thread to the highest priority the process may use without privileges.
// The POSIX backend requests no real-time policy: that needs privileges and would let
// a busy thread starve the application. Returns false when nothing could be changed.
bool SetTimeCriticalPriority(std::thread& thread);

void SleepMs(uint32_t ms);

// A buffer of at least bytes for the calling thread alone, kept for its later calls
// (grown when a call asks for more) and freed when the thread ends. Throws
// std::bad_alloc when it cannot be made. On Windows it is freed when a thread of
// the library ends and is kept by other threads; a thread_local object with a
// destructor would instead keep the DLL loaded for as long as the thread lives.
uint8_t* ThreadScratch(size_t bytes);

}  // namespace ternlink::platform
