#!/usr/bin/env bash
# Installs the dependencies, then runs every stage of scripts/ci/ (NN-name.sh, in
# order): the normal build with warnings as errors, the suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, the threaded tests under ThreadSanitizer, a bounded
# fuzz run, and the legs the other stages add. Every stage runs even when an earlier
# one failed; the script ends with the totals and fails if any stage did.
#   scripts/test.sh [STAGE...]   only the named stages (for example: normal tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

TERNLINK_TOTALS=$(mktemp)
export TERNLINK_TOTALS
trap 'rm -f "$TERNLINK_TOTALS"' EXIT

failed_stages=()
for stage in scripts/ci/[0-9]*.sh; do
  name=$(basename "$stage" .sh)
  name=${name#*-}
  if (($#)) && ! printf '%s\n' "$@" | grep -qx "$name"; then
    continue
  fi
  echo "== $name"
  if ! bash "$stage"; then
    failed_stages+=("$name")
    echo "== $name: FAILED"
  fi
done

passed=$(awk '$1 == "passed" {n += $2} END {print n + 0}' "$TERNLINK_TOTALS")
failed=$(awk '$1 == "failed" {n += $2} END {print n + 0}' "$TERNLINK_TOTALS")
if ((${#failed_stages[@]})); then
  echo "failed stages: ${failed_stages[*]}"
  ((failed > 0)) || failed=${#failed_stages[@]}
fi
echo "tests: $passed passed, $failed failed"
((${#failed_stages[@]} == 0))
