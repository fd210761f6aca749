#!/bin/sh
# Builds pbxlink and runs every test. Usage: scripts/test.sh [build-dir]
# Extra CMake settings may come in PBX_CMAKE_ARGS (CI passes -DPBX_WERROR=ON).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
"$root/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PBX_CMAKE_ARGS:-}
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
