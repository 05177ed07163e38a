// Ctrl-C (and SIGTERM where there is one): the first one asks the command to stop and
// let it print its summary; waits poll Interrupted().
#pragma once

#include <chrono>

namespace ternlink::cli {

void InstallInterruptHandler();
bool Interrupted();

// Sleeps until the time point or an interrupt, in steps short enough to notice it.
// False when interrupted.
bool SleepUntil(std::chrono::steady_clock::time_point until);

}  // namespace ternlink::cli
