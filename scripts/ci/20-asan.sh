#!/usr/bin/env bash
# The suite under AddressSanitizer with UndefinedBehaviorSanitizer.
# Package sets: build test cli
set -euo pipefail
. "$(dirname "$0")/lib.sh"
preset_build asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest asan
