#!/bin/sh
# Builds pbxlink.dll for 64-bit and 32-bit Windows from a clean clone, with
# Debian's mingw-w64 cross compilers, and packs both with the header and the
# docs into one zip. Usage: scripts/build-windows.sh
#
#   build-win64/pbxlink.dll   64-bit DLL, with pbxlink.dll.a (import library)
#   build-win32/pbxlink.dll   32-bit DLL, with pbxlink.dll.a
#   dist/pbxlink-VERSION-windows.zip
#       x64/ and x86/: pbxlink.dll, pbxlink.dll.a, pbxlink.def
#       include/pbxlink/driver_context.h, examples/minimal_host_win.c,
#       docs/ (README.md, windows.md, integration.md, protocol.md), LICENSE
#
# Each DLL is checked with objdump: Run its one export, KERNEL32 and msvcrt
# its only imports. Extra CMake settings may come in PBX_CMAKE_ARGS.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
"$root/scripts/deps-windows.sh"

build() {  # bits, toolchain, triple
    dir="$root/build-win$1"
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$2.cmake" \
        -DPBX_BUILD_TESTS=OFF -DPBX_BUILD_DEMO=OFF ${PBX_CMAKE_ARGS:-} >/dev/null
    cmake --build "$dir" -j "$jobs" --target pbxlink minimal_host_win
    sh "$root/scripts/check_dll.sh" "$3-objdump" "$dir/pbxlink.dll"
}
build 64 mingw-w64-x86_64 x86_64-w64-mingw32
build 32 mingw-w64-i686 i686-w64-mingw32

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$root/build-win64/CMakeCache.txt")
name="pbxlink-$version-windows"
stage="$root/dist/$name"
rm -rf "$stage" "$root/dist/$name.zip"
mkdir -p "$stage/x64" "$stage/x86" "$stage/include/pbxlink" "$stage/examples" "$stage/docs"
for pair in "x64 64" "x86 32"; do
    set -- $pair
    cp "$root/build-win$2/pbxlink.dll" "$root/build-win$2/pbxlink.dll.a" "$root/driver/pbxlink.def" "$stage/$1/"
done
cp "$root/include/pbxlink/driver_context.h" "$stage/include/pbxlink/"
cp "$root/examples/minimal_host_win.c" "$stage/examples/"
cp "$root/README.md" "$stage/docs/"
[ -f "$root/LICENSE" ] && cp "$root/LICENSE" "$stage/"
# The integrator's documents; the Linux tools' own stay out.
for doc in windows.md integration.md protocol.md; do
    [ -f "$root/docs/$doc" ] && cp "$root/docs/$doc" "$stage/docs/"
done
(cd "$root/dist" && zip -qr "$name.zip" "$name")
rm -rf "$stage"
echo "built $root/dist/$name.zip:"
unzip -l "$root/dist/$name.zip"
