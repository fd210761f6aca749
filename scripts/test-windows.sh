#!/bin/sh
# Cross-builds the unit and scenario tests for Windows with mingw-w64 and
# runs them under Wine. Usage: scripts/test-windows.sh [64|32|both] (64 by
# default). Build directories: build-win64-tests/, build-win32-tests/.
# Extra CMake settings may come in PBX_CMAKE_ARGS (CI passes -DPBX_WERROR=ON).
# The example host also runs against pbxsim when a Linux build has made one:
# PBX_PBXSIM names it, or else build/tools/pbxsim/pbxsim is taken when there.
#
# The wine server is started, and the prefix's Windows services brought up,
# before CTest runs, all with their output sent to /dev/null: a service that
# the first test program started would hold CTest's output pipe open and
# CTest would wait on it forever. The server is stopped afterwards.
#
# 32-bit: Debian's wine64 alone cannot run 32-bit programs, and such a
# program then exits 0 having run nothing; the tests match GoogleTest's
# closing line, so they would fail rather than pass unseen. The 32-bit tests
# need 32-bit Wine (the wine32:i386 package): scripts/deps-windows.sh
# installs it when asked (PBX_WINE32=1 or --wine32) and always under
# CI=true, which .ci/run sets. Without it the 32-bit tests are built and
# skipped with a message, except under CI=true, where that is a failure.
#
# Each build's prefix (build-win*-tests/wine) is made after the packages are
# installed, and made anew when 32-bit Wine came or went since it was made:
# a prefix made by wine64 alone has no 32-bit system (no syswow64), so a
# 32-bit program in it fails to load kernel32.dll. The prefix's
# .pbxlink-wine stamp says which Wine made it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-64}
jobs=$(nproc 2>/dev/null || echo 2)
"$root/scripts/deps-windows.sh"

has_wine32() { [ -x /usr/lib/wine/wine ] || [ -x /usr/lib/i386-linux-gnu/wine/wine ]; }
wine_kind() { if has_wine32; then echo "wine64 with wine32"; else echo "wine64 alone"; fi; }

run() {  # bits, toolchain
    bits=$1
    build="$root/build-win$bits-tests"
    pbxsim=${PBX_PBXSIM:-}
    [ -z "$pbxsim" ] && [ -x "$root/build/tools/pbxsim/pbxsim" ] && pbxsim="$root/build/tools/pbxsim/pbxsim"
    # shellcheck disable=SC2086
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$2.cmake" -DPBX_BUILD_DEMO=OFF \
        -DPBX_PBXSIM="$pbxsim" ${PBX_CMAKE_ARGS:-} >/dev/null
    cmake --build "$build" -j "$jobs"
    if [ "$bits" = 32 ] && ! has_wine32; then
        if [ "${CI:-}" = true ]; then
            echo "32-bit tests built but not run: no 32-bit Wine (wine32:i386), though CI=true should have installed it" >&2
            return 1
        fi
        echo "32-bit tests built but not run: this machine has no 32-bit Wine (wine32:i386);"
        echo "PBX_WINE32=1 $0 32 installs it (see docs/windows.md)"
        return 0
    fi
    WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
    stamp="$WINEPREFIX/.pbxlink-wine"
    if [ -d "$WINEPREFIX" ] && [ "$(cat "$stamp" 2>/dev/null)" != "$(wine_kind)" ]; then
        echo "making the Wine prefix $WINEPREFIX anew: made by $(cat "$stamp" 2>/dev/null || echo "an unknown Wine"), now $(wine_kind)"
        wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    # Fails harmlessly when a server for this prefix is already up.
    wineserver -p >/dev/null 2>&1 </dev/null || true
    # The stamp only once the prefix is whole, so a cut-short one is redone.
    if wineboot -i >/dev/null 2>&1 </dev/null; then wine_kind >"$stamp"; fi
    status=0
    ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
    wineserver -k >/dev/null 2>&1 || true
    return $status
}

case $which in
    64) run 64 mingw-w64-x86_64 ;;
    32) run 32 mingw-w64-i686 ;;
    both) run 64 mingw-w64-x86_64 && run 32 mingw-w64-i686 ;;
    *) echo "usage: $0 [64|32|both]" >&2; exit 2 ;;
esac
