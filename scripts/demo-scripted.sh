#!/bin/sh
# Builds pbxlink and runs the scripted demo: the driver in-process against a
# scripted host, printing everything the driver shows and does.
# Usage: scripts/demo-scripted.sh (scripts/demo.sh is the live one)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target pbx_demo
"$build/tests/demo/pbx_demo"
