#!/bin/sh
# Formats every C and C++ source of the tree in the house style
# (.clang-format). Usage: scripts/format.sh [--check]
# --check changes nothing and exits nonzero when a file is not formatted.
# The layering test's fixture tree is left as written.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=${CLANG_FORMAT:-clang-format-19}
if ! command -v "$format" >/dev/null 2>&1; then
    echo "format.sh: $format is missing (Debian: apt-get install clang-format-19)" >&2
    exit 1
fi
files=$(git ls-files '*.c' '*.h' '*.cpp' | grep -v '^tests/layering/')
if [ "${1:-}" = "--check" ]; then
    # shellcheck disable=SC2086
    exec "$format" --dry-run --Werror $files
fi
# shellcheck disable=SC2086
"$format" -i $files
