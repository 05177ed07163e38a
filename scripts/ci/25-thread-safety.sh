#!/usr/bin/env bash
# The thread-safety build: clang checks the lock annotations of the library's layers
# and the simulator (TL_GUARDED_BY and the others of src/platform/mutex.h) with
# -Wthread-safety as errors. A compile check only; nothing runs.
# Package sets: build tsa
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rc=0
{ cmake --preset tsa >/dev/null && "${compile[@]}" cmake --build --preset tsa -j "$jobs"; } || rc=$?
if [ "$rc" -eq 0 ]; then count 1 0; else count 0 1; fi
exit "$rc"
