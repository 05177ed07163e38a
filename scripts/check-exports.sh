#!/usr/bin/env bash
# Fails unless the shared library exports exactly the names of src/api/exports.txt.
set -euo pipefail
lib=$1
table="$(dirname "$0")/../src/api/exports.txt"
want=$(grep -E '^[0-9]+' "$table" | awk '{print $2}' | sort)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWDBR]$/ {print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from src/api/exports.txt:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "exports: $(echo "$have" | wc -l) names, as listed"
