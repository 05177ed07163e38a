#!/usr/bin/env bash
# Where the debugger output goes, by TERNLINK_LOG: nowhere when unset, standard error
# for "stderr", appended to the file it names otherwise; a file that cannot be opened
# is reported once on standard error and the program runs on.
#   log_target_test.sh PROGRAM
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

setting=' Device::SetReference<[0-9]+> : Set dest ip:127\.0\.0\.1$'
model=' type 99 is not a known model'
config=' Device::SetDynamicCfg<[0-9]+> : key CAN0_NOMINALBAUD: value "500k" is not a decimal number, nothing stored$'
# The caller's mistakes, one line each.
mistakes=(
  ' YCAN_InitCAN<[0-9]+> : CAN channel 5 is beyond the model.s 2 CAN channels$'
  ' YCAN_Transmit<[0-9]+> : CAN channel 5 is beyond the model.s 2 CAN channels$'
  ' YCAN_StartCAN<[0-9]+> : no open device of type 99 index 0 '
  ' YCAN_Receive<[0-9]+> : handle 0 addresses no device '
  ' YCAN_GetReference<[0-9]+> : no open device of type 99 index 0 '
)
connect=' cc_socket_connect<[0-9]+> : connect to not-an-address:5000 failed: the destination is not a dotted IPv4 address'

env -u TERNLINK_LOG "$program" 2>"$work/err" || fail "unset: program failed"
[ ! -s "$work/err" ] || fail "unset: standard error holds $(cat "$work/err")"

TERNLINK_LOG=stderr "$program" 2>"$work/err" || fail "stderr: program failed"
for line in "$setting" "$model" "$config" "${mistakes[@]}"; do
  [ "$(grep -cE "$line" "$work/err")" = 1 ] || fail "stderr: not one line '$line' in: $(cat "$work/err")"
done
grep -qE "$connect" "$work/err" || fail "stderr: no line '$connect' in: $(cat "$work/err")"

printf 'kept\n' >"$work/debug.txt"
for _ in 1 2; do
  TERNLINK_LOG=$work/debug.txt "$program" 2>"$work/err" || fail "file: program failed"
  [ ! -s "$work/err" ] || fail "file: standard error holds $(cat "$work/err")"
done
[ "$(head -1 "$work/debug.txt")" = kept ] || fail "file: earlier contents not kept"
[ "$(grep -cE "$setting" "$work/debug.txt")" = 2 ] || fail "file: not appended by both runs: $(cat "$work/debug.txt")"
[ "$(grep -cE "$config" "$work/debug.txt")" = 2 ] || fail "file: diagnostics missing"

TERNLINK_LOG=$work/missing/debug.txt "$program" 2>"$work/err" || fail "unopenable: program failed"
[ "$(grep -c "TERNLINK_LOG file $work/missing/debug.txt cannot be opened" "$work/err")" = 1 ] ||
  fail "unopenable: not reported once: $(cat "$work/err")"

((failed == 0)) && echo "log targets: ok"
exit "$failed"
