#include "platform/timer.h"

// clang-format off
#include <windows.h>
#include <timeapi.h>
// clang-format on

namespace ternlink::platform {

// The default scheduler tick is 15.6 ms; 1 ms makes the 1 ms waits of the processing
// and receive threads mean what they say.
void BeginTimerResolution1ms() { timeBeginPeriod(1); }
void EndTimerResolution1ms() { timeEndPeriod(1); }

}  // namespace ternlink::platform
