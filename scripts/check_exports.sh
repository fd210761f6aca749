#!/bin/sh
# Lists the dynamic symbols the shared library defines and fails unless Run
# is the only one of ours.
set -eu
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' || true)
echo "defined dynamic symbols:"; echo "$symbols"
echo "$symbols" | grep -qx 'Run' || { echo "Run is not exported"; exit 1; }
others=$(echo "$symbols" | grep -vx 'Run' | grep -v '^PBXLINK_' || true)
if [ -n "$others" ]; then echo "unexpected exports:"; echo "$others"; exit 1; fi
echo "only Run is exported"
