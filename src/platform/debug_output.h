// The debugger output stream: every log line goes here before the log file.
// On Windows it is the debugger's channel. On POSIX the environment variable
// TERNLINK_LOG chooses where it is shown: "stderr" for standard error, any other
// value names a file that lines are appended to; unset, it is shown nowhere. Tests
// may install an observer that sees every line as well.
#pragma once

#include <functional>
#include <string_view>

namespace ternlink::platform {

void DebugOutput(const char* text);

// Installs (or, with an empty function, removes) the observer of the debugger output.
// The observer runs on the logging thread, never concurrently with itself.
void SetDebugOutputObserver(std::function<void(std::string_view)> observer);

}  // namespace ternlink::platform
