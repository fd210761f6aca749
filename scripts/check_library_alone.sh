#!/bin/sh
# Checks that the library configures and builds with nothing but a compiler
# and CMake: the README's library-only command, with every package the tree
# looks for hidden from CMake (-DCMAKE_DISABLE_FIND_PACKAGE_<name>=ON for
# each name in a find_package of any CMakeLists.txt or .cmake file, so a
# package added later is hidden too). The tools must then be skipped, each
# with its note naming the Debian packages, and libpbxlink.so be built.
# Usage: scripts/check_library_alone.sh [build-dir] (build-library-alone/ by
# default). Extra CMake settings may come in PBX_CMAKE_ARGS.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-library-alone"}
jobs=$(nproc 2>/dev/null || echo 2)

# The project's own package is found only by the install test's consumer, a
# project of its own; everything else is hidden.
names=$(find "$root" \( -path "$root/.git" -o -path "$root/build*" -o -path "$root/dist" \) -prune -o \
        \( -name CMakeLists.txt -o -name '*.cmake' \) -type f -exec sed -n 's/.*find_package( *\([A-Za-z0-9_]*\).*/\1/p' {} + |
    sort -u | grep -vx pbxlink | tr '\n' ' ' | sed 's/ $//')
[ -n "$names" ] || { echo "check_library_alone: found no find_package in $root" >&2; exit 1; }
hide=""
for name in $names; do
    hide="$hide -DCMAKE_DISABLE_FIND_PACKAGE_$name=ON"
done
echo "hidden from CMake: $names"

rm -rf "$build"
mkdir -p "$build"
log="$build/configure.log"
# The README's command, with the packages hidden.
# shellcheck disable=SC2086
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPBX_BUILD_TESTS=OFF -DPBX_BUILD_DEMO=OFF \
    $hide ${PBX_CMAKE_ARGS:-} >"$log" 2>&1; then
    cat "$log" >&2
    echo "check_library_alone: the library does not configure without the tools' and tests' packages" >&2
    exit 1
fi
status=0
for tool in pbxhost pbxsim; do
    if ! grep -q "$tool is not built: .*(Debian: [a-z0-9 .+-]*;" "$log"; then
        echo "check_library_alone: no note that $tool is skipped, naming its Debian packages" >&2
        status=1
    fi
done
if [ $status -ne 0 ]; then
    cat "$log" >&2
    exit 1
fi
grep "is not built" "$log"
cmake --build "$build" -j "$jobs"
if [ ! -f "$build/libpbxlink.so" ]; then
    echo "check_library_alone: $build/libpbxlink.so was not built" >&2
    exit 1
fi
echo "the library alone: configured and built without $names"
