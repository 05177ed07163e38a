#!/usr/bin/env bash
# The normal build with warnings as errors, its suite and the export check.
# Package sets: build test cli
set -euo pipefail
. "$(dirname "$0")/lib.sh"
preset_build dev
rc=0
run_ctest dev || rc=$?
scripts/check-exports.sh build/dev/src/libTERNLINK.so || rc=$?
exit "$rc"
