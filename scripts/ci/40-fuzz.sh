#!/usr/bin/env bash
# A bounded libFuzzer run of the packet decoder and the device receive path.
# Package sets: build test
# Runs beside: normal
set -euo pipefail
. "$(dirname "$0")/lib.sh"
rc=0
# The fuzzers, too, only keep the processors busy: the compiles' priority.
"${compile[@]}" scripts/fuzz.sh 60 || rc=$?
if [ "$rc" -eq 0 ]; then count 1 0; else count 0 1; fi
exit "$rc"
