#!/usr/bin/env bash
# The tracked C and C++ sources are formatted as .clang-format says: clang-format in
# dry-run mode lists every line it would change and fails the stage if there is one.
# Fix with: git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 -i
# Package sets: format
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/../.."

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "format: no clang-format (scripts/deps/format.txt)" >&2
  count 0 1
  exit 1
fi
rc=0
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 "$format" --dry-run --Werror || rc=$?
if [ "$rc" -eq 0 ]; then count 1 0; else count 0 1; fi
exit "$rc"
