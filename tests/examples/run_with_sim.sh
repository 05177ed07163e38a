#!/usr/bin/env bash
# Runs an example program against the device simulator on loopback and checks what
# both print.
#   run_with_sim.sh SIM MODE EXAMPLE_REGEX SIM_REGEX EXAMPLE [ARGS...]
# MODE: listen (the simulator listens, the example connects), connect (the example
# listens as TCP server, the simulator connects) or udp. The example gets the port as
# its first argument, then ARGS. SIM_REGEX "-" checks nothing of the simulator.
set -uo pipefail
. "$(dirname "$0")/../support/wait.sh"
sim=$1 mode=$2 want=$3 wantSim=$4 example=$5
shift 5
work=$(mktemp -d)
simPid=
cleanup() {
  [ -n "$simPid" ] && kill "$simPid" 2>/dev/null && wait "$simPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

traffic=(--traffic can --channels 0 --rate 50 --count 200 --duration 20 --verbose)
case $mode in
  listen | udp)
    addr=(--tcp-listen 127.0.0.1:0)
    [ "$mode" = udp ] && addr=(--udp 127.0.0.1:0)
    "$sim" "${addr[@]}" --port-file "$work/port" "${traffic[@]}" 2>"$work/sim" &
    simPid=$!
    wait_until 10 "the simulator's port file" test -s "$work/port"
    port=$(cat "$work/port" 2>/dev/null) || { echo "simulator did not start"; cat "$work/sim"; exit 1; }
    ;;
  connect)
    # A port the system reports free; the example listens there, the simulator
    # connects again every 200 ms until it is up.
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$sim" --tcp-connect "127.0.0.1:$port" "${traffic[@]}" 2>"$work/sim" &
    simPid=$!
    ;;
  *) echo "unknown mode $mode"; exit 2 ;;
esac

timeout 30 "$example" "$port" "$@" >"$work/out" 2>&1
rc=$?
sleep 0.2 # the simulator prints what it received last
cat "$work/out"
failed=0
[ "$rc" = 0 ] || { echo "FAILED: the example exited with $rc"; failed=1; }
grep -qE "$want" "$work/out" || { echo "FAILED: the example printed no line matching '$want'"; failed=1; }
if [ "$wantSim" != - ] && ! grep -qE "$wantSim" "$work/sim"; then
  echo "FAILED: the simulator printed no line matching '$wantSim':"
  cat "$work/sim"
  failed=1
fi
exit "$failed"
