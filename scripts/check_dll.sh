#!/bin/sh
# Checks a built pbxlink.dll with objdump -p: it exports Run, undecorated,
# and nothing else, and it imports from KERNEL32.dll and msvcrt.dll only
# (the C and C++ runtimes are linked in). Usage: check_dll.sh OBJDUMP DLL
set -eu
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort)
echo "exports:"; printf '  %s\n' $exports
echo "imports:"; printf '  %s\n' $imports
status=0
[ "$exports" = "Run" ] || { echo "the DLL must export Run and nothing else"; status=1; }
expected=$(printf 'KERNEL32.dll\nmsvcrt.dll\n' | sort)
[ "$imports" = "$expected" ] || { echo "the DLL must import KERNEL32.dll and msvcrt.dll only"; status=1; }
[ $status -eq 0 ] && echo "pbxlink.dll: one export, two imports"
exit $status
