// Thread facilities that differ per operating system.
#pragma once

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

}  // namespace ternlink::platform
