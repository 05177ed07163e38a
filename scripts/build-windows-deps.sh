#!/usr/bin/env bash
# Cross-builds what the Windows build needs beyond the MinGW sysroot into
# build/windows-deps (the folder cmake/mingw-w64.cmake searches):
#   cjson/  from Debian's cjson source package, with CJSON_HIDE_SYMBOLS so that none
#           of its functions is exported by the DLL;
#   gtest/  GoogleTest from /usr/src/googletest (libgtest-dev's sources);
#   httplib/ the header-only cpp-httplib from Debian's cpp-httplib source package (the
#           installed libcpp-httplib-dev splits it into a header and a Linux library).
# A deb-src entry for the system's own archive is added when there is none.
# Does nothing for a part that is already built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/windows-deps
prefix=x86_64-w64-mingw32
jobs=$(nproc)
((jobs > 8)) && jobs=8

# unpack_source PACKAGE DIR: Debian's source package, its patches applied, under DIR.
# A deb-src entry for the system's own archive is added when there is none.
unpack_source() {
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    # The same archives and suites as the binary entries, for source packages.
    sed -n 's/^Types: deb$/Types: deb-src/p; /^URIs:/p; /^Suites:/p; /^Components:/p; /^Signed-By:/p; /^$/p' \
      /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/ternlink-src.sources >/dev/null
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  (cd "$2" && apt-get source -qq --download-only "$1" 2>/dev/null && dpkg-source -x --no-check "$1"_*.dsc >/dev/null)
}

build_cjson() {
  local dst=$out/cjson src_dir=$out/cjson/src pkg
  [ -f "$dst/lib/libcjson.a" ] && [ -f "$dst/include/cjson/cJSON.h" ] && return 0
  mkdir -p "$src_dir"
  compgen -G "$src_dir/cjson-*/cJSON.c" >/dev/null || unpack_source cjson "$src_dir"
  pkg=$(dirname "$(compgen -G "$src_dir/cjson-*/cJSON.c" | head -1)")
  mkdir -p "$dst/include/cjson" "$dst/lib"
  $prefix-gcc-posix -O2 -std=c99 -DCJSON_HIDE_SYMBOLS -c "$pkg/cJSON.c" -o "$dst/cJSON.o"
  $prefix-ar rcs "$dst/lib/libcjson.a" "$dst/cJSON.o"
  cp "$pkg/cJSON.h" "$dst/include/cjson/cJSON.h"
  echo "windows-deps: $(basename "$pkg") built"
}

build_gtest() {
  local dst=$out/gtest
  [ -f "$dst/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  cmake -S /usr/src/googletest -B "$out/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$dst" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$out/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$out/gtest-build" >/dev/null
  echo "windows-deps: GoogleTest built"
}

build_httplib() {
  local dst=$out/httplib src_dir=$out/httplib/src pkg
  [ -f "$dst/include/httplib.h" ] && return 0
  mkdir -p "$src_dir" "$dst/include"
  compgen -G "$src_dir/cpp-httplib-*/httplib.h" >/dev/null || unpack_source cpp-httplib "$src_dir"
  pkg=$(dirname "$(compgen -G "$src_dir/cpp-httplib-*/httplib.h" | head -1)")
  cp "$pkg/httplib.h" "$pkg/LICENSE" "$dst/include/"
  echo "windows-deps: $(basename "$pkg") unpacked"
}

build_cjson
build_gtest
build_httplib
