// System timer resolution. Raising it makes short sleeps and waits precise on systems
// with a coarse scheduler tick; where the tick is already fine the calls do nothing.
#pragma once

namespace ternlink::platform {

void BeginTimerResolution1ms();
void EndTimerResolution1ms();

}  // namespace ternlink::platform
