#!/usr/bin/env bash
# Fetches the pinned uPlot release from the npm registry, checks it against the pinned
# checksum and puts its script, style sheet and licence into third_party/uplot, from
# where the build embeds them into the tool. The copy is kept in the repository; run
# this to check it or to move to another version (change both pins together).
set -euo pipefail
version=1.6.32
integrity=sha512-KIMVnG68zvu5XXUbC4LQEPnhwOxBuLyW1AHtpm6IKTXImkbLgkMy+jabjLgSLMasNuGGzQm/ep3tOkyTxpiQIw==

here=$(cd "$(dirname "$0")" && pwd)
dst=$here/third_party/uplot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "uplot@$version" >/dev/null)
tarball=$work/uplot-$version.tgz
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "fetch-uplot: checksum mismatch for uplot $version: $actual" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work"
mkdir -p "$dst"
cp "$work/package/dist/uPlot.iife.min.js" "$work/package/dist/uPlot.min.css" "$work/package/LICENSE" "$dst/"
echo "uplot $version $integrity" >"$dst/VERSION"
echo "fetch-uplot: uplot $version in $dst"
