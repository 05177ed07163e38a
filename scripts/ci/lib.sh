# Sourced by the stages of scripts/test.sh. Totals go to the file named by
# TERNLINK_TOTALS as lines "passed N" and "failed N".
# TERNLINK_JOBS caps the parallel compiles (default: every core). The suites' tests
# wait on sockets and time-outs for much of their time, so twice as many of them run
# at once (TERNLINK_TEST_JOBS).
jobs=${TERNLINK_JOBS:-$(nproc)}
test_jobs=${TERNLINK_TEST_JOBS:-$((jobs * 2))}

# A compiler cache shared by the stages and by later runs on the same machine. Paths
# are hashed relative to each build folder, so builds at the same depth below the
# source tree (build/release, build/install-shared, ...) share their objects.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

# Compiles run at a lower priority than tests: where stages run side by side
# (scripts/test.sh), a test waiting on a time-out gets a processor before a compiler.
compile=(nice -n 10)

# preset_build PRESET: configures and builds a preset of CMakePresets.json.
preset_build() {
  cmake --preset "$1" >/dev/null
  "${compile[@]}" cmake --build --preset "$1" -j "$jobs"
}

# count PASSED FAILED: adds to the totals.
count() {
  echo "passed $1" >>"$TERNLINK_TOTALS"
  echo "failed $2" >>"$TERNLINK_TOTALS"
}

# run_ctest PRESET [ctest args...]: runs a test preset and adds its counts.
run_ctest() {
  local preset=$1; shift
  local out rc=0
  out=$(mktemp)
  ctest --preset "$preset" -j "$test_jobs" "$@" | tee "$out" || rc=$?
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1)
  rm -f "$out"
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  [ -n "$line" ] || bad=1
  count $((${total:-0} - ${bad:-0})) "${bad:-0}"
  return "$rc"
}

# count_pytest OUTPUT RC: adds the counts of pytest's summary line in the file OUTPUT;
# a failed run (RC not 0) with no failure in it counts as one (nothing collected, or
# pytest itself failed).
count_pytest() {
  local summary passed=0 failed=0 n
  summary=$(grep -E '^(=+ )?[0-9]+ (passed|failed|error)' "$1" | tail -1 || true)
  for n in $(grep -oE '[0-9]+ passed' <<<"$summary" | grep -oE '^[0-9]+'); do passed=$((passed + n)); done
  for n in $(grep -oE '[0-9]+ (failed|errors?)' <<<"$summary" | grep -oE '^[0-9]+'); do failed=$((failed + n)); done
  if [ "$2" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
  count "$passed" "$failed"
}
