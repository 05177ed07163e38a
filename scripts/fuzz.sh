#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# generates their seed corpus and fuzzes for about the given number of seconds in all
# (default 60), split between the packet decoder and the device's receive path.
# Exits non-zero on any crash, leak, sanitizer report or broken invariant; the input that
# caused it is left in build/ci-fuzz/artifacts/TARGET-.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
dir=build/ci-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTERNLINK_BUILD_FUZZ=ON -DTERNLINK_BUILD_TESTS=OFF -DTERNLINK_BUILD_BENCH=OFF \
  -DTERNLINK_SANITIZE=address,undefined -DTERNLINK_WERROR=ON >/dev/null
cmake --build "$dir" --target packet_fuzzer device_fuzzer

rm -rf "$dir/seeds"
python3 scripts/gen_fuzz_seeds.py "$dir/seeds"
mkdir -p "$dir/artifacts"

# The packet decoder gets the larger share: it runs many more inputs a second. New
# inputs go to each target's own corpus; the seeds, which both read, are read only.
device_seconds=$((seconds / 3 > 0 ? seconds / 3 : 1))
packet_seconds=$((seconds - device_seconds > 0 ? seconds - device_seconds : 1))
# The two targets fuzz side by side, each on a core of its own where there are two.
pids=()
for run in "packet_fuzzer $packet_seconds" "device_fuzzer $device_seconds"; do
  read -r target time <<<"$run"
  mkdir -p "$dir/corpus-$target"
  echo "== $target for ${time}s"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$dir/fuzz/$target" -max_total_time="$time" -max_len=16384 -timeout=25 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/artifacts/$target-" -print_final_stats=1 "$dir/corpus-$target" "$dir/seeds" \
    >"$dir/$target.log" 2>&1 &
  pids+=($!)
done
rc=0
for pid in "${pids[@]}"; do wait "$pid" || rc=$?; done
for target in packet_fuzzer device_fuzzer; do
  echo "== $target"
  tail -n 40 "$dir/$target.log"
done
exit "$rc"
