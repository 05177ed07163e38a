#!/bin/sh
# Runs a command inside a network namespace of its own: loopback up, multicast on,
# and the multicast range 224.0.0.0/4 routed to loopback, so that tests may send to
# groups without touching any interface of the machine. Every test that needs a
# namespace goes through here (the C++ tests through support/netns.h).
#   tests/support/netns.sh COMMAND [ARGS...]
# Exits with the command's status, or 77 when no namespace can be made here (no
# unshare, no ip, or not allowed); callers report that as a skip.
set -u
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
# Root makes a plain network namespace; anyone else a user namespace with one.
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
if ! command -v unshare >/dev/null 2>&1 || ! command -v ip >/dev/null 2>&1 ||
   ! unshare $flags ip link set lo up >/dev/null 2>&1; then
  echo "netns.sh: cannot make a network namespace here" >&2
  exit 77
fi
exec unshare $flags sh -c 'ip link set lo up && ip link set lo multicast on &&
  ip route add 224.0.0.0/4 dev lo && exec "$@"' netns.sh "$@"
