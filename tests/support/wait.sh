# Waiting in the test scripts (bash; source this file): polls a command until it
# succeeds or an upper bound has passed. Bounds are generous; a passing run goes on as
# soon as the command succeeds.
#   wait_until SECONDS WHAT COMMAND [ARGS...]
# Returns 0 once COMMAND succeeds; else says on standard error what it waited for and
# returns 1.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS >= deadline)); then
      echo "waited $seconds s for $what" >&2
      return 1
    fi
    sleep 0.05
  done
}
