#!/usr/bin/env bash
# Captures the demo application talking to the simulator over loopback, inside a
# network namespace of its own (so nothing else on the machine is in the capture and
# no other address is touched). Run it through the namespace helper:
#   tests/support/netns.sh tests/wireshark/capture_demo.sh BUILD_DIR OUT.pcapng
# The simulator sends every kind of traffic, its frames compressed; the demo asks for
# the device's identity and a state text, receives, transmits three frames with an
# echo, and stops. Every process started here is ended here.
set -euo pipefail
. "$(dirname "$0")/../support/wait.sh"
build=$1
out=$2
work=$(mktemp -d)
cap=""
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  [ -n "$cap" ] && kill -TERM "$cap" 2>/dev/null && wait "$cap" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

dumpcap -q -i lo -f tcp -w "$out" 2>"$work/dumpcap.log" &
cap=$!
# dumpcap writes the file header once it is capturing.
wait_until 10 "dumpcap to start capturing" test -s "$out" || { cat "$work/dumpcap.log" >&2; exit 1; }

"$build/tools/ternlink-sim" --tcp-listen 127.0.0.1:0 --port-file "$work/port" --duration 30 \
  --traffic can,canfd,error,bus-usage,gps,lin,lin-error,dev-state,keep-alive --channels 0,1 \
  --rate 100 --count 300 --items 2 --compress 2>"$work/sim.log" &
sim=$!
wait_until 10 "the simulator's port file" test -s "$work/port"
"$build/examples/demo" "$(cat "$work/port")" 2 >"$work/demo.log"

kill "$sim"
wait "$sim" 2>/dev/null || true
sim=""
# Let the last segments reach the capture before it stops. SIGTERM, not SIGINT: a
# background job of a script starts with SIGINT ignored.
sleep 0.5
kill -TERM "$cap"
wait "$cap" || true
cap=""
