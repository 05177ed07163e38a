#include "platform/timer.h"

namespace ternlink::platform {

// Linux timers already have sub-millisecond resolution.
void BeginTimerResolution1ms() {}
void EndTimerResolution1ms() {}

}  // namespace ternlink::platform
