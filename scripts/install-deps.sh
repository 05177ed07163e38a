#!/usr/bin/env bash
# Installs the Debian packages of the named sets (files scripts/deps/SET.txt, one
# package a line); with no argument, every set. Runs apt-get only when something is
# missing, so repeated runs are quick.
#   scripts/install-deps.sh build     what building the library and the demo needs
set -euo pipefail
cd "$(dirname "$0")/deps"

sets=("$@")
if ((${#sets[@]} == 0)); then
  sets=()
  for f in *.txt; do sets+=("${f%.txt}"); done
fi
packages=()
for s in "${sets[@]}"; do
  [ -f "$s.txt" ] || { echo "install-deps: no package set '$s'" >&2; exit 2; }
  while read -r p; do packages+=("$p"); done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$s.txt")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
