#include "platform/debug_output.h"

#include <windows.h>

namespace ternlink::platform {

void SystemDebugOutput(const char* text) { OutputDebugStringA(text); }

}  // namespace ternlink::platform
