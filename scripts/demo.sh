#!/bin/sh
# The demo, from a fresh clone: installs what is missing, builds the driver,
# pbxhost and pbxsim, then plays a short hotel day on them for about 20
# seconds (scripts/hotel_day.py) and prints a summary. Everything it writes
# (database, trace file, the simulator's log) goes to a fresh directory,
# named at the end. Usage: scripts/demo.sh [--seconds N]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
# The build, the tools' libraries and libfaketime: nothing the tests or the
# packages need (the tests are not configured, so GoogleTest is not needed).
"$root/scripts/deps.sh" demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPBX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target pbxlink pbxhost pbxsim
dir=$(mktemp -d "${TMPDIR:-/tmp}/pbxlink-demo.XXXXXX")
# The wake-up call rings at the start of a minute: the demo's clock (and
# only the demo's, through libfaketime) is moved so that a minute begins
# ten seconds in.
sec=$(date +%S)
move=$((50 - ${sec#0}))
echo "demo: the clock moves ${move} s so that the wake-up call rings during the demo"
faketime -f "$( [ "$move" -ge 0 ] && echo "+" )${move}s" \
    python3 "$root/scripts/hotel_day.py" --build "$build" --dir "$dir" "$@"
