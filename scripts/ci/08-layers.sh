#!/usr/bin/env bash
# The includes of src/ follow the layer order of docs/design.md ("Layers"), and only
# src/platform includes operating-system headers: scripts/check-layers.py lists every
# include against it and fails the stage. Needs no build.
# Package sets: facts
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/../.."
rc=0
python3 scripts/check-layers.py || rc=$?
if [ "$rc" -eq 0 ]; then count 1 0; else count 0 1; fi
exit "$rc"
