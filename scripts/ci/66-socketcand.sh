#!/usr/bin/env bash
# The socketcand gateway of the command-line tool: the normal build's gateway, the
# device simulator and the gateway's tests (the scripted client, python-can's
# socketcand interface with Debian's /usr/bin/python3, and the discovery beacon in a
# network namespace of the test's own), every test named Socketcand*.
# Package sets: build test cli
# Runs beside: normal
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" --target ternlink-cli ternlink-sim test_socketcand test_socketcand_protocol
run_ctest dev -R '^Socketcand'
