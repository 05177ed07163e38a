#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole suite: a normal build with
# warnings as errors, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the threaded tests under ThreadSanitizer, and a bounded fuzz run of the decoder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERNLINK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
passed=0
failed=0
run_ctest() {  # run_ctest DIR [ctest args...]; adds to the totals printed at the end
  local dir=$1; shift
  local out
  out=$(mktemp)
  local rc=0
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" | tee "$out" || rc=$?
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1)
  rm -f "$out"
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + ${total:-0} - ${bad:-0}))
  failed=$((failed + ${bad:-0}))
  return "$rc"
}

echo "== normal build"
build build/ci
run_ctest build/ci
scripts/check-exports.sh build/ci/src/libTERNLINK.so

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/ci-asan -DTERNLINK_SANITIZE=address,undefined -DTERNLINK_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/ci-asan

echo "== ThreadSanitizer (threaded layers)"
build build/ci-tsan -DTERNLINK_SANITIZE=thread -DTERNLINK_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/ci-tsan -L threaded

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh 60
fi

echo "tests: $passed passed, $failed failed"
