#!/usr/bin/env bash
# The Wireshark dissector (wireshark/ternlink.lua) under tshark: captures the tests write
# from the simulator's packets, and a capture of the demo against the simulator taken on
# loopback in a network namespace of its own.
# Package sets: build test cli wireshark
# Runs beside: normal
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" --target wire_samples ternlink-sim demo
out=$(mktemp)
rc=0
python3 tests/wireshark/test_dissector.py --build build/dev 2>&1 | tee "$out" || rc=$?
line=$(grep -E '^wireshark tests: [0-9]+ passed, [0-9]+ failed' "$out" | tail -1 || true)
rm -f "$out"
if [ -n "$line" ]; then
  passed=$(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")
  failed=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
  count "$passed" "$failed"
else
  count 0 1
  rc=1
fi
exit "$rc"
