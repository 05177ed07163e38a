#!/usr/bin/env bash
# Installs the dependencies, builds the library and runs the example application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERNLINK_BUILD_TESTS=OFF -DTERNLINK_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j "$(nproc)"
build/demo/examples/settings
