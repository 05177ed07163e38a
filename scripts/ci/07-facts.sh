#!/usr/bin/env bash
# Every copy of an interface fact (models, reference codes, packet types, bit rates,
# error codes and types) agrees with its table in facts/: scripts/facts.py --check
# shows the difference and fails the stage. Needs no build.
# Package sets: facts
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/../.."
rc=0
python3 scripts/facts.py --check || rc=$?
if [ "$rc" -eq 0 ]; then count 1 0; else count 0 1; fi
exit "$rc"
