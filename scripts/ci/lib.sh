# Sourced by the stages of scripts/test.sh. Totals go to the file named by
# TERNLINK_TOTALS as lines "passed N" and "failed N".
# TERNLINK_JOBS caps the parallel compiles and tests (default: every core).
jobs=${TERNLINK_JOBS:-$(nproc)}

# A compiler cache shared by the stages and by later runs on the same machine. Paths
# are hashed relative to each build folder, so builds at the same depth below the
# source tree (build/release, build/install-shared, ...) share their objects.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

# preset_build PRESET: configures and builds a preset of CMakePresets.json.
preset_build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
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
  ctest --preset "$preset" -j "$jobs" "$@" | tee "$out" || rc=$?
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1)
  rm -f "$out"
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  [ -n "$line" ] || bad=1
  count $((${total:-0} - ${bad:-0})) "${bad:-0}"
  return "$rc"
}
