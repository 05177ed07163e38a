#!/usr/bin/env bash
# Builds the packet fuzzer with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer),
# generates its seed corpus and fuzzes for about the given number of seconds (default 60).
# Exits non-zero on any crash, leak, sanitizer report or broken invariant; the input that
# caused it is left in build/ci-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
dir=build/ci-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTERNLINK_BUILD_FUZZ=ON -DTERNLINK_BUILD_TESTS=OFF -DTERNLINK_BUILD_BENCH=OFF \
  -DTERNLINK_SANITIZE=address,undefined -DTERNLINK_WERROR=ON >/dev/null
cmake --build "$dir" --target packet_fuzzer

rm -rf "$dir/seeds"
python3 scripts/gen_fuzz_seeds.py "$dir/seeds"
mkdir -p "$dir/corpus" "$dir/artifacts"

# New inputs go to corpus/; the seeds are read only.
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/fuzz/packet_fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus" "$dir/seeds"
