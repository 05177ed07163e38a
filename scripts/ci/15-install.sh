#!/usr/bin/env bash
# Installs the library into temporary prefixes, shared and static, and builds a small
# C and C++ program against each installation with CMake and with a plain compiler
# line through pkg-config; then embeds the source tree with add_subdirectory and
# FetchContent. First of all it follows the README's install commands themselves.
# Nothing outside the temporary directory is touched.
# Package sets: build
set -euo pipefail
. "$(dirname "$0")/lib.sh"
# Every check here compiles, so the whole stage runs at the compiles' priority.
renice -n 10 -p $$ >/dev/null

src=$PWD
consumer=$src/tests/install/consumer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The version's one place, which CMakeLists.txt reads for project().
version=$(sed -nE 's/^project\(TERNLINK VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
major=${version%%.*}
passed=0 failed=0

# check NAME COMMAND...: runs the command quietly, counts it, shows its output on failure.
check() {
  local name=$1; shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/out" | tail -30
  fi
}

# The library alone, installed into PREFIX.
install_library() { # BUILD PREFIX [cmake args...]
  local build=$1 prefix=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERNLINK_BUILD_TESTS=OFF \
    -DTERNLINK_BUILD_BENCH=OFF -DTERNLINK_BUILD_TOOLS=OFF -DTERNLINK_BUILD_EXAMPLES=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
    cmake --build "$build" -j "$jobs" && cmake --install "$build"
}

# Builds and runs the consumer against PREFIX with CMake; the programs must report the
# project's version.
cmake_consumer() { # BUILD PREFIX
  cmake -S "$consumer" -B "$1" -G Ninja -DCMAKE_PREFIX_PATH="$2" -DTERNLINK_WANT_VERSION="$major" &&
    cmake --build "$1" && "$1/consumer_c" | grep -qx "TERNLINK $version ($version): ok" &&
    "$1/consumer_cxx" | grep -qx "TERNLINK $version from C++: ok"
}

# Builds and runs the consumer with one compiler line each, flags from pkg-config.
pkgconfig_consumer() { # PREFIX OUT [--static]
  local prefix=$1 out=$2; shift 2
  local pc=(env PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name ternlink.pc)")" pkg-config)
  local libdir
  libdir=$("${pc[@]}" --variable=libdir ternlink)
  mkdir -p "$out"
  # shellcheck disable=SC2046
  cc -std=c99 -pedantic -Wall -Wextra -Werror "$consumer/consumer.c" -o "$out/c" \
    $("${pc[@]}" --cflags --libs "$@" ternlink) -Wl,-rpath,"$libdir" &&
    c++ -std=c++11 -pedantic -Wall -Wextra -Werror "$consumer/consumer.cpp" -o "$out/cxx" \
      $("${pc[@]}" --cflags --libs "$@" ternlink) -Wl,-rpath,"$libdir" &&
    "$out/c" | grep -q ': ok$' && "$out/cxx" | grep -q ': ok$'
}

# readme_block SECTION LANG N: the Nth fenced block of LANG under the README's
# "## SECTION" heading, exactly as written there.
readme_block() {
  awk -v section="## $1" -v lang="$2" -v want="$3" '
    /^## / { inside = ($0 == section) }
    inside && !fence && $0 == "```" lang { fence = 1; n++; next }
    fence && /^```$/ { fence = 0; next }
    fence && n == want { print }
  ' "$src/README.md"
}

# The README's own route, word for word, on a copy of the tree and a home of its own:
# configure without a prefix, install with --prefix "$HOME/.local" (a build without
# a warning), then build the README's example program with CMake and with the plain
# compiler line.
readme_route() {
  local home=$work/home tree=$work/readme-tree
  mkdir -p "$home" "$tree" "$work/readme-cmake/my_app" "$work/readme-cc"
  # Without what the other lane's Python tests may be writing meanwhile.
  tar -C "$src" --exclude=./build --exclude=./.git --exclude=__pycache__ -cf - . | tar -C "$tree" -xf -
  readme_block Example c 1 >"$work/readme-cmake/my_app/my_app.c"
  cp "$work/readme-cmake/my_app/my_app.c" "$work/readme-cc/my_app.c"
  {
    echo "cmake_minimum_required(VERSION 3.20)"
    echo "project(my_app C)"
    echo "add_executable(my_app my_app.c)"
    readme_block "Build and install" cmake 1
  } >"$work/readme-cmake/my_app/CMakeLists.txt"
  # The README's `cmake --build` takes its parallel jobs from the environment here.
  export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
  # The build prints no warning, the compiler's or CMake's (the compiler cache replays
  # those of the objects it serves).
  if ! (cd "$tree" && HOME=$home bash -euo pipefail -c "$(readme_block "Build and install" sh 1)") \
    >"$work/readme-build.log" 2>&1; then
    cat "$work/readme-build.log"
    return 1
  fi
  ! grep -i -B3 -A3 "warning" "$work/readme-build.log" || return 1
  (cd "$work/readme-cmake" && HOME=$home bash -euo pipefail -c "$(readme_block "Build and install" sh 2)") &&
    cmake --build "$work/readme-cmake/my_app/build" &&
    (cd "$work/readme-cc" && HOME=$home bash -euo pipefail -c "$(readme_block "Build and install" sh 3)") &&
    test -x "$work/readme-cc/my_app" &&
    grep -q "^prefix=\${pcfiledir}/" "$home/.local/lib/pkgconfig/ternlink.pc" &&
    "$home/.local/bin/ternlink" --version | grep -qx "ternlink $version" &&
    "$home/.local/bin/ternlink-sim" --version | grep -qx "ternlink-sim $version"
}
check "the README's install route, as written, without a warning" readme_route

# The shared library and what comes with it.
shared=$work/shared
# The library's builds sit at the depth of the README's build/release below the source
# tree, so that the compiler cache serves them the objects that build compiled.
rm -rf "$src/build/install-shared" "$src/build/install-static"
check "install shared" install_library "$src/build/install-shared" "$shared"
lib=$(dirname "$(find "$shared" -name 'libTERNLINK.so*' | head -1)")
check "libTERNLINK.so -> .so.$major -> .so.$version" \
  test "$(readlink "$lib/libTERNLINK.so")" = "libTERNLINK.so.$major" -a \
  "$(readlink "$lib/libTERNLINK.so.$major")" = "libTERNLINK.so.$version" -a -f "$lib/libTERNLINK.so.$version"
check "soname libTERNLINK.so.$major" sh -c "objdump -p '$lib/libTERNLINK.so.$version' | grep -q 'SONAME *libTERNLINK.so.$major\$'"
check "headers" test -f "$shared/include/ternlink.h" -a -f "$shared/include/ternlink_version.h"
check "CMake package with version file" test -f "$lib/cmake/TERNLINK/TERNLINKConfig.cmake" \
  -a -f "$lib/cmake/TERNLINK/TERNLINKConfigVersion.cmake"
check "licence installed and named" sh -c "test -f '$shared/share/doc/TERNLINK/LICENSE' &&
  grep -qx 'License: MIT' '$lib/pkgconfig/ternlink.pc' &&
  grep -q 'MIT licence' '$lib/cmake/TERNLINK/TERNLINKConfig.cmake'"
check "CMake consumer (shared)" cmake_consumer "$work/consumer-shared" "$shared"
check "pkg-config consumer (shared)" pkgconfig_consumer "$shared" "$work/pc-shared"
# The version file refuses another major version.
check "find_package refuses version $((major + 1))" sh -c "! cmake -S '$consumer' -B '$work/consumer-wrong' \
  -G Ninja -DCMAKE_PREFIX_PATH='$shared' -DTERNLINK_WANT_VERSION=$((major + 1))"

# One static archive, its dependencies named by the package files.
static=$work/static
check "install static" install_library "$src/build/install-static" "$static" -DBUILD_SHARED_LIBS=OFF
check "one archive, no shared library" sh -c "test \"\$(find '$static' -name 'libTERNLINK*' | xargs -n1 basename)\" = libTERNLINK.a"
check "CMake consumer (static)" cmake_consumer "$work/consumer-static" "$static"
check "pkg-config consumer (static)" pkgconfig_consumer "$static" "$work/pc-static" --static

# Embedded in another project: only the library is built, and no test framework is needed.
for how in subdir fetch; do
  check "embedded by $how" sh -c "cmake -S '$consumer' -B '$work/embed-$how' -G Ninja -DTERNLINK_USE=$how \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
    -DTERNLINK_SOURCE='$src' -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON &&
    cmake --build '$work/embed-$how' -j $jobs && '$work/embed-$how/consumer_c' && '$work/embed-$how/consumer_cxx' &&
    ! find '$work/embed-$how' -name 'test_*' -o -name 'ternlink-sim' -o -name 'bench_*' | grep -q ."
done

echo "install: $passed passed, $failed failed"
count "$passed" "$failed"
((failed == 0))
