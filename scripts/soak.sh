#!/bin/sh
# The soak: pbxsim and `pbxhost run` together under libfaketime with one
# speed-up, at least 10,000 jobs and 10,000 call charges through lost and
# error answers, split and paused frames, noise, sequence gaps and a dropped
# connection every 30 seconds; then the simulator's log is reconciled with
# the database (tests/e2e/soak.py says what is checked).
#
# Usage: scripts/soak.sh [--short] [--jobs N] [--charges N] [--speed X] [--build DIR] [--dir DIR]
#   --short   2,000 jobs and 2,000 charges (what CI runs)
#   --speed   libfaketime's speed-up [10]
# Builds pbxhost, pbxsim and the driver in build/ (or --build) first.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
dir=""
jobs=10000
charges=10000
speed=10
seed=1
while [ $# -gt 0 ]; do
    case $1 in
        --short) jobs=2000; charges=2000 ;;
        --jobs) jobs=$2; shift ;;
        --charges) charges=$2; shift ;;
        --speed) speed=$2; shift ;;
        --seed) seed=$2; shift ;;
        --build) build=$2; shift ;;
        --dir) dir=$2; shift ;;
        *) echo "soak.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$dir" ] || dir=$(mktemp -d "${TMPDIR:-/tmp}/pbxlink-soak.XXXXXX")
"$root/scripts/deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target pbxhost pbxsim pbxlink
echo "soak: $jobs jobs, $charges charges, faketime x$speed, files in $dir"
start=$(date +%s)
status=0
faketime -f "+0 x$speed" python3 "$root/tests/e2e/soak.py" --build "$build" --dir "$dir" \
    --jobs "$jobs" --charges "$charges" --seed "$seed" || status=$?
echo "soak: $(($(date +%s) - start)) s of real time"
exit $status
