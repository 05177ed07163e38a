#!/usr/bin/env bash
# Where the debugger output goes, by TERNLINK_LOG: nowhere when unset, standard error
# for "stderr", appended to the file it names otherwise; a file that cannot be opened
# is reported once on standard error and the program runs on. The log file beside the
# library gets its own lines only, none of the diagnostics.
#   log_target_test.sh PROGRAM LIBRARY
set -uo pipefail
program=$1 library=$2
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
connect=' cc_socket_connect<[0-9]+> : connect to 127\.0\.0\.1:1 failed: '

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

# A copy of the library with a log file beside it (the program finds the copy first).
mkdir "$work/lib"
cp "$library" "$work/lib/$(objdump -p "$library" | sed -nE 's/^ *SONAME *//p')"
: >"$work/lib/TERNLINK.log"
LD_LIBRARY_PATH=$work/lib TERNLINK_LOG=stderr "$program" 2>"$work/err" || fail "log file: program failed"
grep -q "Write to file\[$work/lib//TERNLINK.log\]" "$work/lib/TERNLINK.log" || fail "log file: the copy was not used"
[ "$(grep -cE "$setting" "$work/lib/TERNLINK.log")" = 1 ] || fail "log file: the setting line is missing"
for line in "$model" "$config" "${mistakes[@]}" "$connect"; do
  [ "$(grep -cE "$line" "$work/lib/TERNLINK.log")" = 0 ] || fail "log file: holds the diagnostic '$line'"
  grep -qE "$line" "$work/err" || fail "log file run: standard error lacks '$line'"
done
# Apart from the diagnostics, standard error holds exactly the file's lines.
grep -vE "$model|$config|$connect|$(IFS='|'; echo "${mistakes[*]}")" "$work/err" >"$work/err-lines"
grep -v -e 'Write to file\[' -e '=== Logging ===' "$work/lib/TERNLINK.log" | cmp -s - "$work/err-lines" ||
  fail "log file: lines differ from the debugger output: $(diff <(grep -v -e 'Write to file\[' -e '=== Logging ===' "$work/lib/TERNLINK.log") "$work/err-lines")"

((failed == 0)) && echo "log targets: ok"
exit "$failed"
