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
lane=$(mktemp -d)
lane_pid=
# An interrupted run stops the second lane (below) too: it runs as a process group
# of its own, which a signal to the group ends whole; each stage's own clean-up runs.
stop_lane() {
  [ -z "$lane_pid" ] || kill -TERM -- "-$lane_pid" 2>/dev/null || true
}
trap 'stop_lane; rm -rf "$TERNLINK_TOTALS" "$lane"' EXIT
trap 'exit 130' INT TERM

stage_name() { local name; name=$(basename "$1" .sh); echo "${name#*-}"; }

# Two lanes. A stage that needs nothing of the stages before it but one (its build,
# say) names that one in a line "# Runs beside: STAGE"; when that stage runs too, such
# stages run once it has ended, one after another in a second lane beside the stages
# that follow it, so that one lane's work fills the time the other spends waiting (on
# Wine, a browser, sockets, a single-threaded step).
# Compiles run at a lower priority than tests (scripts/ci/lib.sh), so a test waiting
# on a time-out is not starved by the other lane's compiler. A second-lane stage's
# output is shown whole once it has ended, between the stages of the first lane.
stages=() beside=() after=
for stage in scripts/ci/[0-9]*.sh; do
  if selected "$stage" "$@"; then stages+=("$stage"); fi
done
for stage in "${stages[@]}"; do
  wanted=$(sed -n 's/^# Runs beside: //p' "$stage")
  [ -n "$wanted" ] || continue
  # The lane opens after one stage: the first one named.
  [ -z "$after" ] || [ "$after" = "$wanted" ] || continue
  for other in "${stages[@]}"; do
    if [ "$(stage_name "$other")" = "$wanted" ]; then
      beside+=("$stage") after=$wanted
      break
    fi
  done
done
in_lane() { # STAGE-FILE: true when it runs in the second lane
  local s
  for s in "${beside[@]}"; do [ "$s" != "$1" ] || return 0; done
  return 1
}

# The second lane: LANE-DIR STAGE-FILE...; each stage's output and "STATUS SECONDS"
# go to LANE-DIR/NAME.out and NAME.status.
# shellcheck disable=SC2016 # expanded by the lane's own shell
lane_script='
lane=$1
shift
for stage; do
  name=$(stage_name "$stage")
  started=$SECONDS rc=0
  bash "$stage" >"$lane/$name.out" 2>&1 </dev/null || rc=$?
  echo "$rc $((SECONDS - started))" >"$lane/$name.status"
done'

failed_stages=()
declare -A seconds_of
shown=0
# show_lane: prints the second-lane stages that have ended and are not yet shown, in order.
show_lane() {
  local stage name rc took
  while ((shown < ${#beside[@]})); do
    stage=${beside[$shown]}
    name=$(stage_name "$stage")
    [ -f "$lane/$name.status" ] || return 0
    read -r rc took <"$lane/$name.status"
    echo "== $name (beside the stages after $after)"
    cat "$lane/$name.out"
    if [ "$rc" -ne 0 ]; then
      failed_stages+=("$name")
      echo "== $name: FAILED"
    fi
    seconds_of[$name]=$took
    shown=$((shown + 1))
  done
}

for stage in "${stages[@]}"; do
  in_lane "$stage" && continue
  name=$(stage_name "$stage")
  echo "== $name"
  started=$SECONDS
  if ! bash "$stage"; then
    failed_stages+=("$name")
    echo "== $name: FAILED"
  fi
  seconds_of[$name]=$((SECONDS - started))
  if [ "$name" = "$after" ]; then
    setsid bash -c "$(declare -f stage_name)$lane_script" lane "$lane" "${beside[@]}" &
    lane_pid=$!
  fi
  show_lane
done
if [ -n "$lane_pid" ]; then
  wait "$lane_pid" || true
  lane_pid=
  show_lane
  # A stage the lane never ended (the lane itself was killed) counts as failed.
  for stage in "${beside[@]:shown}"; do
    name=$(stage_name "$stage")
    echo "== $name: FAILED (the second lane ended before it did)"
    failed_stages+=("$name")
  done
fi

timings=()
for stage in "${stages[@]}"; do
  name=$(stage_name "$stage")
  timing="$name ${seconds_of[$name]:-0} s"
  ! in_lane "$stage" || timing+=" (beside)"
  timings+=("$timing")
done
list=$(IFS=,; echo "${timings[*]}")
echo "stage times: ${list//,/, } (total $SECONDS s)"

passed=$(awk '$1 == "passed" {n += $2} END {print n + 0}' "$TERNLINK_TOTALS")
failed=$(awk '$1 == "failed" {n += $2} END {print n + 0}' "$TERNLINK_TOTALS")
if ((${#failed_stages[@]})); then
  echo "failed stages: ${failed_stages[*]}"
  ((failed > 0)) || failed=${#failed_stages[@]}
fi
echo "tests: $passed passed, $failed failed"
((${#failed_stages[@]} == 0))
