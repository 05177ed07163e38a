#!/usr/bin/env bash
# The Python package and its python-can interface, with Debian's interpreter and
# python-can, against the simulator over the three transports. The package is first
# installed offline into a scratch folder, so the tests run the installed copy and
# python-can finds the interface through its entry point.
# Package sets: build test cli python
# Runs beside: normal
set -euo pipefail
. "$(dirname "$0")/lib.sh"

# The library and the simulator of the normal build (built or brought up to date here).
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" --target TERNLINK ternlink-sim

py=/usr/bin/python3
site=$(mktemp -d)
package=$(mktemp -d)
out=$(mktemp)
trap 'rm -rf "$site" "$package" "$out"' EXIT
# Built from a copy: a build in the tree would write into it while other stages read it.
cp -R python/. "$package"
"$py" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation --no-index --no-deps --target "$site" "$package"

rc=0
(cd python && PYTHONPATH="$site" TERNLINK_BUILD="$PWD/../build/dev" \
  "$py" -m pytest -p no:cacheprovider -q tests) | tee "$out" || rc=$?

count_pytest "$out" "$rc"
exit "$rc"
