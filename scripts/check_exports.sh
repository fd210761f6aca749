#!/bin/sh
# Lists the dynamic symbols the shared library defines and fails unless they
# are exactly Run, in its default version PBXLINK_0 (Run@@PBXLINK_0), and
# the version node PBXLINK_0 itself (an absolute symbol). Usage:
# scripts/check_exports.sh path/to/libpbxlink.so
set -eu
lib="$1"
# objdump -T: "address flags section<TAB>size version name"; a version in
# parentheses is not the default one. Each defined symbol becomes
# "section name@@version" (or "name@version" for a non-default version).
symbols=$(objdump -T "$lib" | awk -F '\t' '
    NF >= 2 {
        n = split($1, head, " "); section = head[n]
        if (section == "*UND*") next
        split($2, tail, " "); version = tail[2]; name = tail[3]
        if (name == "") { name = version; version = "" }
        if (version ~ /^\(.*\)$/) { gsub(/[()]/, "", version); sep = "@" } else sep = "@@"
        print section " " name (version == "" ? "" : sep version)
    }')
echo "defined dynamic symbols:"; echo "$symbols"
echo "$symbols" | grep -qx '\.text Run@@PBXLINK_0' || { echo "Run@@PBXLINK_0 is not exported"; exit 1; }
others=$(echo "$symbols" | grep -vx '\.text Run@@PBXLINK_0' | grep -vx '\*ABS\* PBXLINK_0@@PBXLINK_0' || true)
if [ -n "$others" ]; then echo "unexpected exports:"; echo "$others"; exit 1; fi
echo "only Run@@PBXLINK_0 is exported"
