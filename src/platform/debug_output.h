// The debugger output stream: every log line goes here before the log file.
// On Windows it is the debugger's channel; on POSIX it is a process-internal sink
// whose only reader is an observer that tests install.
#pragma once

#include <functional>
#include <string_view>

namespace ternlink::platform {

void DebugOutput(const char* text);

// Installs (or, with an empty function, removes) the observer of the debugger output.
// The observer runs on the logging thread, never concurrently with itself.
void SetDebugOutputObserver(std::function<void(std::string_view)> observer);

// The system's own debugger channel, which DebugOutput feeds before the observer;
// each backend has its own.
void SystemDebugOutput(const char* text);

}  // namespace ternlink::platform
