#!/bin/sh
# Checks that every folder of the driver includes only the folders below it.
#
#   scripts/check_layering.sh [--print] [source-root]
#
# Reads every #include "..." in driver/ host/ link/ protocol/ jobs/ xml/
# trace/ platform/ tools/ examples/ and checks the folder it names against
# the table below. A folder may always include its own files and the public
# header (include/pbxlink/, written "pbxlink/..."); tests/, fuzz/ and bench/
# may include anything and are not checked. An include is looked up beside
# the including file, then (for a program in tools/ or examples/) in that
# program's own directory, then at the root, under include/ and under
# tests/; one found nowhere counts as a folder of its own name and is
# refused.
# --print shows, for each folder, the folders it includes instead.
set -eu

print=0
if [ "${1:-}" = "--print" ]; then
    print=1
    shift
fi
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)

# The folders each folder may include besides itself and include/pbxlink.
allowed() {
    case $1 in
        xml) echo "" ;;
        platform) echo "" ;;
        host) echo "platform" ;;
        trace) echo "host platform" ;;
        link) echo "host trace platform" ;;
        protocol) echo "link xml host trace platform" ;;
        jobs) echo "protocol link xml host trace platform" ;;
        driver) echo "jobs protocol link xml host trace platform" ;;
        tools | examples) echo "" ;;
    esac
}

# The folder an include of a file names: include/pbxlink, the top folder of
# the file it finds, or "?" and the include when it finds none.
folder_of() {  # including file, included path
    case $2 in
        pbxlink/*) echo "include/pbxlink"; return ;;
    esac
    dir=$(dirname "$1")
    # A program's own directory: tools/NAME or examples/NAME.
    program=""
    case ${1#"$root"/} in
        tools/*/* | examples/*/*)
            rel=${1#"$root"/}
            top=${rel%%/*}
            rest=${rel#*/}
            program="$root/$top/${rest%%/*}"
            ;;
    esac
    for base in "$dir" $program "$root" "$root/include" "$root/tests"; do
        if [ -f "$base/$2" ]; then
            path=$(cd "$(dirname "$base/$2")" && pwd)/$(basename "$2")
            rel=${path#"$root"/}
            case $rel in
                include/pbxlink/*) echo "include/pbxlink" ;;
                */*) echo "${rel%%/*}" ;;
                *) echo "." ;;
            esac
            return
        fi
    done
    echo "?$2"
}

status=0
for folder in driver host link protocol jobs xml trace platform tools examples; do
    [ -d "$root/$folder" ] || continue
    seen=""
    files=$(find "$root/$folder" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)
    for file in $files; do
        includes=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
        for inc in $includes; do
            target=$(folder_of "$file" "$inc")
            [ "$target" = "$folder" ] && continue
            case " $seen " in
                *" $target "*) ;;
                *) seen="$seen $target" ;;
            esac
            [ "$print" -eq 1 ] && continue
            [ "$target" = "include/pbxlink" ] && continue
            case " $(allowed "$folder") " in
                *" $target "*) continue ;;
            esac
            echo "${file#"$root"/}: includes \"$inc\" ($target), which $folder/ may not" >&2
            status=1
        done
    done
    if [ "$print" -eq 1 ]; then
        list=$(echo "$seen" | tr ' ' '\n' | sed '/^$/d' | sort | paste -sd ' ' -)
        echo "$folder -> ${list:-(nothing)}"
    fi
done
[ "$print" -eq 1 ] && exit 0
[ "$status" -eq 0 ] && echo "every include follows the layering"
exit "$status"
