#!/usr/bin/env bash
# Fails unless the Windows DLL exports exactly the names of src/api/exports.txt at
# their ordinals and imports nothing but system DLLs.
set -euo pipefail
dll=$1
table="$(dirname "$0")/../src/api/exports.txt"
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
dump=$("$objdump" -p "$dll")

want=$(grep -E '^[0-9]+' "$table" | awk '{print $1, $2}' | sort -n)
# "[Ordinal/Name Pointer] Table" lines read "[ index] name"; the ordinal is the index
# plus the ordinal base.
base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$dump")
have=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([A-Za-z_0-9]*\).*/\1 \2/p' |
  awk -v base="${base:-1}" '{print $1 + base, $2}' | sort -n)
rc=0
if [ "$want" != "$have" ]; then
  echo "exports differ from src/api/exports.txt (ordinal name):"
  diff <(echo "$want") <(echo "$have") || true
  rc=1
fi
allowed='^(KERNEL32|msvcrt|WS2_32|WINMM)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
bad=$(grep -viE "$allowed" <<<"$imports" || true)
if [ -n "$bad" ]; then
  echo "imports of DLLs other than the system's:"
  echo "$bad"
  rc=1
fi
if [ "$rc" = 0 ]; then
  echo "exports: $(wc -l <<<"$have") names at their ordinals; imports: $(echo $imports)"
fi
exit "$rc"
