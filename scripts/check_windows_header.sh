#!/bin/sh
# Compiles the ABI header as a Windows host would, without running anything:
#   - alone, for 32-bit and 64-bit Windows with clang's MSVC targets (as C11
#     and as C++20; freestanding, since Debian has no Windows SDK for them),
#     so the header's 32-bit layout asserts are checked by a second
#     compiler family;
#   - beside <windows.h>, before and after it, with both mingw-w64
#     compilers (tests/windows/header_and_windows_h.c says which ways).
# Prints one line per check and "N passed, N failed" at the end; exits
# nonzero when any check failed. A compiler that is not installed fails.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
header="$root/include/pbxlink/driver_context.h"
host="$root/tests/windows/header_and_windows_h.c"
passed=0
failed=0
check() {  # description, expected (ok, or error:TEXT the messages must hold), command...
    what=$1
    expected=$2
    shift 2
    if output=$("$@" 2>&1); then got=ok; else got=error; fi
    case $expected in
        error:*)
            text=${expected#error:}
            if [ "$got" = error ] && printf '%s' "$output" | grep -q "$text"; then got=$expected; fi ;;
    esac
    if [ "$got" = "$expected" ]; then
        passed=$((passed + 1)); echo "ok     $what"
    else
        failed=$((failed + 1)); echo "FAILED $what (expected $expected, got $got)"
        printf '%s\n' "$output" | head -20
    fi
}
warn="-Wall -Wextra -Werror"
for target in i686-pc-windows-msvc x86_64-pc-windows-msvc; do
    check "header alone, C11, clang $target" ok \
        clang --target=$target -ffreestanding -fsyntax-only $warn -Wpedantic -std=c11 -x c "$header"
    check "header alone, C++20, clang $target" ok \
        clang --target=$target -ffreestanding -fsyntax-only $warn -Wpedantic -std=c++20 -x c++ "$header"
done
for cc in i686-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc-posix; do
    inc="-I$root/include"
    check "<windows.h> first, $cc" ok $cc -fsyntax-only $warn -std=c11 $inc -DPBX_WINDOWS_H_FIRST "$host"
    check "<windows.h> first, as C++, $cc" ok \
        $cc -fsyntax-only $warn -std=c++20 -x c++ $inc -DPBX_WINDOWS_H_FIRST "$host"
    check "header first, #undef GetJob, $cc" ok $cc -fsyntax-only $warn -std=c11 $inc -DPBX_UNDEF_GET_JOB "$host"
    check "header first, WIN32_LEAN_AND_MEAN, $cc" ok $cc -fsyntax-only $warn -std=c11 $inc -DPBX_LEAN "$host"
    check "header first, no remedy, fails on GetJobA, $cc" error:GetJobA $cc -fsyntax-only -std=c11 $inc "$host"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
