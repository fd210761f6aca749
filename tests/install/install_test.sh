#!/bin/sh
# Installs the build into a temporary prefix and uses it as an integrator
# would: a C consumer through find_package(pbxlink 0.1 CONFIG), and the
# minimal example host through pkg-config, run against a PBX peer: pbxsim
# when the build has it, else the scripted peer of this directory.
# Usage: install_test.sh SOURCE BUILD VERSION pbxsim|scripted PEER [CC]
# PEER is the peer's executable. Either peer listens on a free port and
# prints "listening ADDR:PORT" first. The scripted peer answers a keep-alive
# and the check-in, posts one fixed charge and hangs up; pbxsim is stopped
# once the host has posted a charge, and its log must then show the
# keep-alive and the check-in confirmed and that very charge acknowledged.
set -eu
src=$1 build=$2 version=$3 kind=$4 peer_exe=$5 cc=${6:-cc}
tmp=$(mktemp -d)
peer_pid=
cleanup() { [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
case $kind in
pbxsim)
    peer="$peer_exe --listen 127.0.0.1:0 --log $tmp/sim.jsonl --seed 12 --charge-every 0.2"
    peer="$peer --status-every 0 --keepalive-every 0 --drop-window 0.1 --duration 30"
    ;;
scripted) peer="$peer_exe --listen 127.0.0.1:0" ;;
*) fail "no such peer: $kind" ;;
esac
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
timeout 60 "$tmp/minimal_host" --once --check-in 101 "$address" "$port" >"$tmp/host.log" 2>&1 &
host_pid=$!
if [ "$kind" = pbxsim ]; then
    # pbxsim charges a checked-in room every 0.2 s; once the host has posted
    # one and pbxsim has logged an answered charge (the driver answers before
    # it posts), SIGTERM makes pbxsim settle its log and hang up.
    tries=0
    until grep -q '^charge: ' "$tmp/host.log" &&
        grep -F '"command":"PostCharge"' "$tmp/sim.jsonl" 2>/dev/null | grep -qF '"outcome":"acknowledged"'; do
        tries=$((tries + 1))
        [ $tries -le 300 ] || { cat "$tmp/host.log"; fail "no charge posted within 30 s"; }
        kill -0 "$host_pid" 2>/dev/null || { cat "$tmp/host.log"; fail "the host ended before a charge"; }
        sleep 0.1
    done
    kill -TERM "$peer_pid"
fi
wait "$host_pid" || { cat "$tmp/host.log"; fail "minimal host exit"; }
wait "$peer_pid" || { cat "$tmp/peer.log" "$tmp/host.log"; fail "peer exit"; }
peer_pid=
wait
cat "$tmp/host.log"
grep -q '^link: connected' "$tmp/host.log" || fail "host never connected"
[ "$(grep -c 'message: .* Primljen je ACK$' "$tmp/host.log")" -ge 2 ] || fail "keep-alive and check-in not confirmed"
grep -q '^job: 78 for 101 released$' "$tmp/host.log" || fail "check-in job not released"
grep -q '^stopped: Run returned 0$' "$tmp/host.log" || fail "Run did not return 0"
if [ "$kind" = scripted ]; then
    grep -q '^charge: code 105 room 101 number 0981234567 start 2007-03-05 14:30:00 seconds 3725 amount 12.50$' \
        "$tmp/host.log" || fail "charge not posted"
else
    # What pbxsim says it did, from its log: one JSON object a line.
    log=$tmp/sim.jsonl
    job() {  # command, then the items that must be on its line
        pattern="\"kind\":\"job\",\"direction\":\"received\",\"command\":\"$1\""
        shift
        lines=$(grep -F "$pattern" "$log" | grep -F '"outcome":"confirmed"') || return 1
        for item in "$@"; do lines=$(echo "$lines" | grep -F "$item") || return 1; done
    }
    job KeepAlive || { cat "$log"; fail "pbxsim did not confirm a keep-alive"; }
    job CheckIn '"Room":"101"' || { cat "$log"; fail "pbxsim did not confirm the check-in of 101"; }
    # The first charge the host posted, as pbxsim generated and logged it.
    charge=$(grep -m1 '^charge: ' "$tmp/host.log")
    # shellcheck disable=SC2086
    set -- $charge
    [ "$#" -eq 14 ] && [ "$3" = 105 ] && [ "$5" = 101 ] || fail "charge line: $charge"
    number=$7 day=$9 time=${10} seconds=${12} amount=${14}
    wire_day=$(echo "$day" | awk -F- '{ print $3 "." $2 "." $1 }')
    record=$(grep -F '"kind":"record","direction":"sent","command":"PostCharge"' "$log" |
        grep -F '"outcome":"acknowledged"' | grep -F "\"Room\":\"101\",\"CalledNumber\":\"$number\"" |
        grep -F "\"Duration\":\"$seconds\",\"Charge\":\"$amount\",\"StartDate\":\"$wire_day\",\"StartTime\":\"$time\"") ||
        { cat "$log"; fail "pbxsim logged no acknowledged charge like the host's: $charge"; }
    tail -n1 "$log" | grep -q '"kind":"summary"' || fail "pbxsim wrote no summary"
fi
ls "$tmp"/*-minimal-1.trace >/dev/null 2>&1 || fail "no trace file beside the host"
echo "install test passed"
