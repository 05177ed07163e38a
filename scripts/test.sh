#!/usr/bin/env bash
# Installs the dependencies, then runs every stage of scripts/ci/ (NN-name.sh, in
# order): the normal build with warnings as errors, the suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, a bounded
# fuzz run, and the legs the other stages add. Every stage runs even when an earlier
# one failed; the script ends with the totals and fails if any stage did.
#   scripts/test.sh [STAGE...]   only the named stages (for example: normal tsan), and
#                                only the package sets they name
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the package sets of the stages that run (each stage names its sets in a line
# "# Package sets: ..."); every set when all stages run.
selected() { # STAGE-FILE: true when the stage is to run
  local name
  name=$(basename "$1" .sh)
  name=${name#*-}
  ! (($# > 1)) || printf '%s\n' "${@:2}" | grep -qx "$name"
}
if (($#)); then
  sets=()
  for stage in scripts/ci/[0-9]*.sh; do
    selected "$stage" "$@" || continue
    read -ra stage_sets < <(sed -n 's/^# Package sets: //p' "$stage")
    sets+=("${stage_sets[@]}")
  done
  mapfile -t sets < <(printf '%s\n' "${sets[@]}" | sort -u)
  ((${#sets[@]} == 0)) || scripts/install-deps.sh "${sets[@]}"
else
  scripts/install-deps.sh
fi

TERNLINK_TOTALS=$(mktemp)
export TERNLINK_TOTALS
trap 'rm -f "$TERNLINK_TOTALS"' EXIT

failed_stages=()
timings=()
for stage in scripts/ci/[0-9]*.sh; do
  selected "$stage" "$@" || continue
  name=$(basename "$stage" .sh)
  name=${name#*-}
  echo "== $name"
  started=$SECONDS
  if ! bash "$stage"; then
    failed_stages+=("$name")
    echo "== $name: FAILED"
  fi
  timings+=("$name $((SECONDS - started)) s")
done

echo "stage times: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"

passed=$(awk '$1 == "passed" {n += $2} END {print n + 0}' "$TERNLINK_TOTALS")
failed=$(awk '$1 == "failed" {n += $2} END {print n + 0}' "$TERNLINK_TOTALS")
if ((${#failed_stages[@]})); then
  echo "failed stages: ${failed_stages[*]}"
  ((failed > 0)) || failed=${#failed_stages[@]}
fi
echo "tests: $passed passed, $failed failed"
((${#failed_stages[@]} == 0))
