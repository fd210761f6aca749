#!/bin/sh
# Builds pbxlink and runs every test. Usage: scripts/test.sh [build-dir]
# Extra CMake settings may come in PBX_CMAKE_ARGS (CI passes -DPBX_WERROR=ON).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
# The tests' packages, the package test's among them.
"$root/scripts/deps.sh" test
jobs=$(nproc 2>/dev/null || echo 2)
# The tests are asked for: the demo builds in the same directory without them.
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPBX_BUILD_TESTS=ON ${PBX_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
