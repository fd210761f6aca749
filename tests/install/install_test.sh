#!/bin/sh
# Installs the build into a temporary prefix and uses it as an integrator
# would: a C consumer through find_package(pbxlink 0.1 CONFIG), and the
# minimal example host through pkg-config, run against a PBX peer.
# Usage: install_test.sh SOURCE BUILD VERSION "PEER COMMAND" [CC]
# The peer command must listen on a free port and print "listening ADDR:PORT"
# first; the scripted peer of this directory does, and so may a simulator.
set -eu
src=$1 build=$2 version=$3 peer=$4 cc=${5:-cc}
tmp=$(mktemp -d)
peer_pid=
cleanup() { [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install"; }

# What the library and development parts consist of.
lib=$(find "$prefix" -name "libpbxlink.so.$version" -type f)
[ -n "$lib" ] || fail "no libpbxlink.so.$version"
libdir=$(dirname "$lib")
[ "$(readlink "$libdir/libpbxlink.so.0")" = "libpbxlink.so.$version" ] || fail "libpbxlink.so.0 link"
[ "$(readlink "$libdir/libpbxlink.so")" = "libpbxlink.so.0" ] || fail "development link"
objdump -p "$lib" | grep -q 'SONAME *libpbxlink\.so\.0$' || fail "soname"
for f in include/pbxlink/driver_context.h; do [ -f "$prefix/$f" ] || fail "no $f"; done
for f in pkgconfig/pbxlink.pc cmake/pbxlink/pbxlinkConfig.cmake cmake/pbxlink/pbxlinkConfigVersion.cmake \
         cmake/pbxlink/pbxlinkTargets.cmake; do
    [ -f "$libdir/$f" ] || fail "no $f beside the library"
done
echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"

# The CMake package.
cmake -S "$src/tests/install/find_package_consumer" -B "$tmp/fp" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/fp.log" 2>&1 || { cat "$tmp/fp.log"; fail "find_package configure"; }
cmake --build "$tmp/fp" >>"$tmp/fp.log" 2>&1 || { cat "$tmp/fp.log"; fail "find_package build"; }
"$tmp/fp/consumer" "$tmp/fp" || fail "find_package consumer"

# The pkg-config file, and the example host built with it alone.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion pbxlink)" = "$version" ] || fail "pkg-config version"
[ "$(pkg-config --variable=libdir pbxlink)" = "$libdir" ] || fail "pkg-config libdir"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$tmp/minimal_host" "$src/examples/minimal_host.c" \
    $(pkg-config --cflags --libs pbxlink) -Wl,-rpath,"$libdir" || fail "minimal host build"

# The peer says where it listens; the host checks one room in and stops when
# the peer hangs up.
mkfifo "$tmp/peer.fifo"
# shellcheck disable=SC2086
$peer >"$tmp/peer.fifo" &
peer_pid=$!
exec 3<"$tmp/peer.fifo"
read -r first <&3 || fail "the peer printed nothing"
cat <&3 >"$tmp/peer.log" &
case $first in listening\ *:*) ;; *) fail "the peer said: $first" ;; esac
port=${first##*:}
address=${first#listening }
address=${address%:*}
timeout 60 "$tmp/minimal_host" --once --check-in 101 "$address" "$port" >"$tmp/host.log" 2>&1 || {
    cat "$tmp/host.log"; fail "minimal host exit"; }
wait "$peer_pid" || { cat "$tmp/peer.log" "$tmp/host.log"; fail "peer exit"; }
peer_pid=
wait
cat "$tmp/host.log"
grep -q '^link: connected' "$tmp/host.log" || fail "host never connected"
[ "$(grep -c 'message: .* Primljen je ACK$' "$tmp/host.log")" -ge 2 ] || fail "keep-alive and check-in not confirmed"
grep -q '^job: 78 for 101 released$' "$tmp/host.log" || fail "check-in job not released"
grep -q '^charge: code 105 room 101 number 0981234567 start 2007-03-05 14:30:00 seconds 3725 amount 12.50$' \
    "$tmp/host.log" || fail "charge not posted"
grep -q '^stopped: Run returned 0$' "$tmp/host.log" || fail "Run did not return 0"
ls "$tmp"/*-minimal-1.trace >/dev/null 2>&1 || fail "no trace file beside the host"
echo "install test passed"
