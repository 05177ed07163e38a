#!/usr/bin/env bash
# The threaded test programs under ThreadSanitizer.
# Package sets: build test cli
set -euo pipefail
. "$(dirname "$0")/lib.sh"
preset_build tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan
