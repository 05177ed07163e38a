#!/usr/bin/env bash
# Installs the dependencies, builds the library, the simulator and the examples, starts
# the simulated device on loopback and runs the demo application against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERNLINK_BUILD_TESTS=OFF -DTERNLINK_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j "${TERNLINK_JOBS:-$(nproc)}"

build/demo/examples/settings
echo

work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
# The device: frames on two channels, classic and CAN FD, 20 packets a second; it
# prints every packet the demo sends it.
build/demo/tools/ternlink-sim --tcp-listen 127.0.0.1:0 --port-file "$work/port" --duration 30 \
  --traffic can,canfd --channels 0,1 --rate 20 --count 400 --items 2 --verbose \
  --model "TERNLINK-A2 (simulated)" 2> >(grep -v '^ *$' | sed 's/^/[device] /' >&2) &
sim=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
build/demo/examples/demo "$(cat "$work/port")" 3
