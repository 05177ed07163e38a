#!/usr/bin/env bash
# The Windows leg: TERNLINK.dll cross-built with MinGW-w64, its exports and imports
# checked, the unit suites run under Wine, and the Windows programs run under Wine
# against the Linux simulator on 127.0.0.1 (loading the DLL at run time and unloading
# it with devices started, in cycles; a process exiting with one started; the
# installed DLL and the README's build command; the examples).
# Package sets: build test cli windows
# Runs beside: normal
set -euo pipefail
. "$(dirname "$0")/lib.sh"
root=$(pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
bin=$root/build/windows/bin

scripts/install-deps.sh windows >/dev/null

# A Wine session of its own, ended with the leg. Its first start prepares the prefix,
# which takes a while and needs nothing of the build: it runs while the build compiles.
work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's server socket and every other temporary file of the leg go with it.
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot --init >/dev/null 2>&1 &
wineboot=$!

"${compile[@]}" scripts/build-windows-deps.sh
preset_build windows
[ -x build/dev/tools/ternlink-sim ] || { cmake --preset dev >/dev/null && "${compile[@]}" cmake --build --preset dev -j "$jobs" --target ternlink-sim; }
sim_bin=$root/build/dev/tools/ternlink-sim
wait "$wineboot" || true

rc=0
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); rc=1; echo "FAILED: $1"; }

if scripts/check-dll.sh "$bin/TERNLINK.dll"; then pass "exports and imports"; else fail "exports and imports"; fi
# The public header compiled strictly as C99 and C++11 by MinGW (no emulator needed).
if ctest --test-dir build/windows -R '^header_' --output-on-failure >/dev/null; then
  pass "header as C99 and C++11 with MinGW"
else
  fail "header as C99 and C++11 with MinGW"
fi

# The unit suites, as many at a time as there are jobs (each waits on its sockets for
# much of its time); each program's own summary gives the counts, reported in order.
suite() { # PROGRAM: runs it, its output in $work/NAME.out and its status in $work/NAME.rc
  local name trc=0
  name=$(basename "$1" .exe)
  (cd "$bin" && timeout 300 "$wine" "$1" 2>&1 | tr -d '\r' >"$work/$name.out") || trc=$?
  echo "$trc" >"$work/$name.rc"
}
running=0
for t in "$bin"/test_*.exe; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  suite "$t" &
  running=$((running + 1))
done
wait
for t in "$bin"/test_*.exe; do
  name=$(basename "$t" .exe)
  out=$work/$name.out
  trc=$(cat "$work/$name.rc" 2>/dev/null || echo 1)
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$out" | tail -1)
  bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$out" | tail -1)
  if [ -z "$ok$bad" ]; then
    # The C test prints "N passed, M failed".
    ok=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1/p' "$out" | tail -1)
    bad=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\2/p' "$out" | tail -1)
  fi
  ok=${ok:-0}
  bad=${bad:-0}
  if [ "$trc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$out" | tail -1)
  echo "$name: $ok passed, $bad failed, ${skipped:-0} skipped (exit $trc)"
  if [ "$trc" -ne 0 ] || [ "$bad" -ne 0 ]; then
    rc=1
    grep -E -B3 -A12 'Failure|FAILED|exception' "$out" | head -80 || tail -40 "$out"
  fi
done

# start_sim NAME ARGS...: starts the simulator on a free loopback port, its log in
# $work/NAME.log; sets sim_port.
start_sim() {
  local name=$1; shift
  rm -f "$work/$name.port"
  "$sim_bin" --tcp-listen 127.0.0.1:0 --port-file "$work/$name.port" --duration 60 "$@" 2>"$work/$name.log" &
  sims+=($!)
  for _ in $(seq 200); do [ -s "$work/$name.port" ] && break; sleep 0.05; done
  sim_port=$(cat "$work/$name.port")
}

# The DLL loaded at run time: every export by name and ordinal, the TCP client's
# identity, 1000 frames in order, 61 frames out, FreeLibrary with the device started.
start_sim loader --traffic can --count 1000 --verbose
status=0
(cd "$bin" && timeout 60 "$wine" ./dll_client_test.exe "$sim_port") || status=$?
if [ "$status" -eq 0 ]; then
  pass "dll_client_test"
else
  # 124: still running after 60 s; above 128: ended by signal (status - 128).
  fail "dll_client_test (exit status $status)"
fi
# The simulator saw the single frame, then the 61 as a packet of 60 and one of 1.
if grep -o 'rx [0-9.:]* CAN param=0x00 len=[0-9]*' "$work/loader.log" | awk '{print $NF}' | tr '\n' ' ' |
  grep -q 'len=24 len=1440 len=24'; then
  pass "61 frames sent as packets of 60 and 1"
else
  fail "61 frames sent as packets of 60 and 1"
  grep -v '^ ' "$work/loader.log" | head -20
fi

# Load, start a TCP client and a TCP server with frames flowing, FreeLibrary: 20 times,
# each cycle receiving on both, FreeLibrary returning with the DLL gone, and the
# thread count back to its start (tests/windows/unload_cycles_test.c).
start_sim cycles --traffic can --rate 500 --duration 120
cycles_port=$sim_port
server_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$sim_bin" --tcp-connect "127.0.0.1:$server_port" --reconnect-ms 50 --traffic can --rate 500 --duration 120 \
  2>"$work/cycles-server.log" &
sims+=($!)
crc=0
(cd "$bin" && timeout 120 "$wine" ./unload_cycles_test.exe "$cycles_port" "$server_port" 20 >"$work/cycles.out" 2>&1) ||
  crc=$?
if [ "$crc" -eq 0 ] && grep -q '^unload_cycles_test: 20 cycles passed' <(tr -d '\r' <"$work/cycles.out"); then
  pass "20 unloads with started devices ($(tr -d '\r' <"$work/cycles.out" |
    sed -n 's/.*returned in \([0-9]*\) ms.*/\1/p' | sort -n | tail -1) ms the longest)"
else
  fail "20 unloads with started devices (exit $crc)"
  tr -d '\r' <"$work/cycles.out" | tail -5
fi

# A process that exits with a device started and connected, while another thread
# writes to the log file, ends at once with status 0: 50 times, each bounded.
start_sim exit --traffic can --rate 200 --duration 120
exit_dir=$work/exit
mkdir -p "$exit_dir"
cp "$bin/TERNLINK.dll" "$bin/exit_started_test.exe" "$exit_dir/"
hung=0
exit_failed=0
start=$(date +%s%N)
for run in $(seq 50); do
  : >"$exit_dir/TERNLINK.log"
  erc=0
  (cd "$exit_dir" && timeout 20 "$wine" ./exit_started_test.exe "$sim_port" >"$work/exit.out" 2>&1) || erc=$?
  if [ "$erc" -eq 124 ]; then
    hung=$((hung + 1))
  elif [ "$erc" -ne 0 ] || ! grep -q 'Set dest port:1$' "$exit_dir/TERNLINK.log"; then
    exit_failed=$((exit_failed + 1))
    echo "exit run $run: status $erc, $(grep -c 'Set dest port:1$' "$exit_dir/TERNLINK.log") lines of the logging thread"
    tr -d '\r' <"$work/exit.out" | head -5
  fi
done
if [ "$hung" -eq 0 ] && [ "$exit_failed" -eq 0 ]; then
  pass "50 exits with a started device and the log file ($((($(date +%s%N) - start) / 1000000)) ms in all)"
else
  fail "50 exits with a started device and the log file: $hung hung, $exit_failed failed"
fi

# The installed DLL: without debug information (kept in TERNLINK.dll.debug beside it),
# a version resource of the project's version, TERNLINK.def beside the import
# library; and the README's MinGW command, as written, builds an application that
# runs against it.
inst=$work/install
cmake --install build/windows --prefix "$inst" >/dev/null
objdump=x86_64-w64-mingw32-objdump
if ! "$objdump" -h "$inst/bin/TERNLINK.dll" | grep -q ' \.debug_' && [ -s "$inst/bin/TERNLINK.dll.debug" ] &&
  "$objdump" -h "$inst/bin/TERNLINK.dll" | grep -q ' \.gnu_debuglink' &&
  [ -s "$inst/lib/TERNLINK.def" ] && [ -s "$inst/lib/libTERNLINK.dll.a" ]; then
  pass "installed DLL without debug information, its debug file and TERNLINK.def"
else
  fail "installed DLL without debug information, its debug file and TERNLINK.def"
  find "$inst" -type f
fi
readme_cmd=$(sed -n 's/^- MinGW: `\(.*\)`\.$/\1/p' README.md)
app=$work/app
mkdir -p "$app"
cp tests/windows/version_app.c "$app/app.c"
cp "$inst/bin/TERNLINK.dll" "$app/"
if [ -n "$readme_cmd" ] && (eval "${readme_cmd/app.c/$app/app.c} -o $app/app.exe") &&
  (cd "$app" && timeout 30 "$wine" ./app.exe 2>&1 | tr -d '\r' >"$app/out"); then
  pass "README's MinGW command; $(cat "$app/out")"
else
  fail "README's MinGW command (${readme_cmd:-not found in README.md})"
  cat "$app/out" 2>/dev/null || true
fi

# The examples under Wine, checked as the Linux suite checks them
# (tests/examples/run_with_sim.sh starts the simulator and matches both outputs).
wrap() { # NAME: a command that runs NAME.exe under Wine, printing Unix line ends
  local w=$work/$1.sh
  printf '#!/usr/bin/env bash\nset -o pipefail\ncd %q && %q ./%q.exe "$@" 2>&1 | tr -d "\\r"\n' \
    "$bin" "$wine" "$1" >"$w"
  chmod +x "$w"
  echo "$w"
}
example() { # NAME RUN_WITH_SIM_ARGS...
  local name=$1; shift
  if tests/examples/run_with_sim.sh "$sim_bin" "$@" >"$work/example-$name.out" 2>&1; then
    pass "example $name"
  else
    fail "example $name"
    cat "$work/example-$name.out"
  fi
}
if "$(wrap settings)" | grep -q 'destination 127.0.0.1:8080, local port 4001'; then
  pass "example settings"
else
  fail "example settings"
fi
example demo listen '^received [1-9][0-9]* frames$' 'id=0x7E2' "$(wrap demo)" 1
example tcp_server connect '^client 0: 127\.0\.0\.1:[0-9]+$' 'id=0x18DA00F1 flags=0x0040 len=2 data=AB CD' \
  "$(wrap tcp_server)" 1
example udp udp '^received [1-9][0-9]* frames, 1 of them echoes$' - "$(wrap udp)" 1
example bitrate listen '^sent to the device: accepted$' \
  'body=\{"CAN":\{"CAN0":\{"DataBaud":\{"TSEG1":15,.*"NominalBaud":\{"TSEG1":31,"TSEG2":8,"SJW":8,"BRP":2\}' \
  "$(wrap bitrate)"

# The command-line tool: a frame sent reaches the simulator, and frames it streams
# are dumped in the log form.
start_sim cli --traffic can --channels 0 --rate 100 --count 3000 --verbose
if (cd "$bin" && timeout 30 "$wine" ./ternlink.exe send --model 48 --host 127.0.0.1 --port "$sim_port" \
  can0 123#DEADBEEF >"$work/cli-send.out" 2>&1) && sleep 0.3 && grep -q 'id=0x123 .*DE AD BE EF' "$work/cli.log"; then
  pass "ternlink send"
else
  fail "ternlink send"
  cat "$work/cli-send.out"; grep -v '^ ' "$work/cli.log" | tail -5
fi
if (cd "$bin" && timeout 30 "$wine" ./ternlink.exe dump --model 48 --host 127.0.0.1 --port "$sim_port" -L -n 5 can0 \
  2>/dev/null | tr -d '\r' >"$work/cli-dump.out") && [ "$(grep -cE '^\([0-9]+\.[0-9]{6}\) can0 [0-9A-F]{3}#' "$work/cli-dump.out")" = 5 ]; then
  pass "ternlink dump"
else
  fail "ternlink dump"
  cat "$work/cli-dump.out"
fi

# The socketcand gateway: python-can (on Linux, Debian's) reads through the Windows
# gateway what the simulator streams, and sends a frame that reaches the simulator.
start_sim socketcand --traffic can --channels 0 --rate 100 --count 3000 --verbose
pushd "$bin" >/dev/null
timeout 60 "$wine" ./ternlink.exe socketcand --model 48 --host 127.0.0.1 --port "$sim_port" --listen 127.0.0.1:0 \
  >/dev/null 2>"$work/socketcand.err" &
gateway=$!
popd >/dev/null
for _ in $(seq 400); do grep -q 'serving' "$work/socketcand.err" 2>/dev/null && break; sleep 0.05; done
gateway_port=$(tr -d '\r' <"$work/socketcand.err" | sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' | head -1)
if [ -n "$gateway_port" ] && timeout 30 /usr/bin/python3 - "$gateway_port" 2>/dev/null <<'PY' &&
import can, sys
with can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=int(sys.argv[1])) as bus:
    frames = [bus.recv(timeout=10) for _ in range(5)]
    assert all(f is not None and f.arbitration_id == 0x100 for f in frames), frames
    bus.send(can.Message(arbitration_id=0x321, data=[0x55], is_extended_id=False))
PY
  sleep 0.3 && grep -q 'id=0x321 .*55' "$work/socketcand.log"; then
  pass "ternlink socketcand with python-can"
else
  fail "ternlink socketcand with python-can"
  tr -d '\r' <"$work/socketcand.err"
fi
kill "$gateway" 2>/dev/null || true
wait "$gateway" 2>/dev/null || true

# The web page under Wine: served with the token, refused without it, streaming the
# simulator's frames; Ctrl-C (SIGINT) ends it.
start_sim web --traffic can --channels 0 --rate 100 --count 3000
rm -f "$work/web.url"
# Bounds are generous: under Wine on two loaded cores the start alone can take seconds.
(cd "$bin" && exec timeout -s INT 120 "$wine" ./ternlink.exe web --model 48 --host 127.0.0.1 --port "$sim_port" \
  --url-file "Z:$work/web.url" >"$work/web.out" 2>&1) &
web_job=$!
for _ in $(seq 1200); do [ -s "$work/web.url" ] && break; sleep 0.05; done
web_url=$(tr -d '\r' <"$work/web.url" 2>/dev/null || true)
web_base=${web_url%%/\?*}
web_port=${web_base##*:}
web_cookie="Cookie: ternlink_token_$web_port=${web_url#*token=}"
web_step="the address file"
if [ -n "$web_url" ] && web_step="403 without the token" &&
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$web_base/")" = 403 ] && web_step="303 with the token" &&
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$web_url")" = 303 ] && web_step="the page with the cookie" &&
  curl -s -H "$web_cookie" -o "$work/web.html" "$web_base/" && grep -q '<title>ternlink web</title>' "$work/web.html" &&
  web_step="frames in the updates" &&
  { timeout 30 curl -s -N -H "$web_cookie" "$web_base/api/events" || true; } | grep -m1 -qE '"total":[1-9]'; then
  pass "ternlink web"
else
  fail "ternlink web (at: $web_step)"
  cat "$work/web.out"
fi
kill -INT "$web_job" 2>/dev/null || true  # timeout hands the Ctrl-C to the page
wait "$web_job" || true

count "$passed" "$failed"
echo "windows: $passed passed, $failed failed"
exit "$rc"
