#!/usr/bin/env bash
# `ternlink web` in a real browser: Debian's Chromium, headless, driven by Selenium
# against the simulator on loopback. The page's screenshot of the run is left in
# build/web/page.png (the README shows a copy of it).
# Package sets: build test cli web
# Runs beside: normal
set -euo pipefail
. "$(dirname "$0")/lib.sh"

scripts/install-deps.sh web >/dev/null
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" --target ternlink-cli ternlink-sim

mkdir -p build/web
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
TERNLINK_BUILD=$PWD/build/dev TERNLINK_WEB_SCREENSHOT=$PWD/build/web/page.png \
  /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/web | tee "$out" || rc=$?

count_pytest "$out" "$rc"
exit "$rc"
