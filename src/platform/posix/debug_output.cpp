#include "platform/debug_output.h"

namespace ternlink::platform {

// POSIX has no debugger channel; the observer is the stream's only reader.
void SystemDebugOutput(const char*) {}

}  // namespace ternlink::platform
