#!/bin/sh
# scripts/deps.sh in each situation it must handle, with stand-ins for id,
# dpkg, apt-get and sudo on a PATH of their own: nothing is installed. Each
# set (demo, package, test) names what its command needs and no more.
# Usage: deps_test.sh SOURCE
set -eu
deps="$1/scripts/deps.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# A PATH with sh and env and the stand-ins a case asks for. The stand-ins
# log their calls to $tmp/calls; dpkg knows every package but g++.
stub_path() {  # case name, then the stand-ins: id0 or id1000, dpkg, apt, sudo
    dir="$tmp/$1"
    shift
    mkdir -p "$dir"
    ln -s "$(command -v env)" "$dir/env"
    for stub in "$@"; do
        case $stub in
        id0) printf '#!/bin/sh\necho 0\n' >"$dir/id" ;;
        id1000) printf '#!/bin/sh\necho 1000\n' >"$dir/id" ;;
        dpkg) printf '#!/bin/sh\n[ "$1" = -s ] && [ "$2" != g++ ]\n' >"$dir/dpkg" ;;
        apt) printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$tmp" >"$dir/apt-get" ;;
        sudo) printf '#!/bin/sh\necho "sudo $1" >>"%s/calls"\nexec "$@"\n' "$tmp" >"$dir/sudo" ;;
        esac
    done
    chmod 755 "$dir"/*
    echo "$dir"
}

check() {  # name, exit (0 or nonzero), text in the output (none: no output), calls, PATH
    name=$1 want_rc=$2 want_out=$3 want_calls=$4 path=$5
    rm -f "$tmp/calls"
    touch "$tmp/calls"
    rc=0
    PATH="$path" /bin/sh "$deps" >"$tmp/out" 2>&1 || rc=$?
    calls=$(tr '\n' '|' <"$tmp/calls")
    ok=1
    if [ "$want_rc" = 0 ]; then [ "$rc" -eq 0 ] || ok=0; else [ "$rc" -ne 0 ] || ok=0; fi
    if [ -n "$want_out" ]; then grep -qF -- "$want_out" "$tmp/out" || ok=0; else [ ! -s "$tmp/out" ] || ok=0; fi
    [ "$calls" = "$want_calls" ] || ok=0
    if [ $ok -eq 1 ]; then
        echo "ok: $name"
    else
        echo "FAIL: $name: exit $rc, calls '$calls', output:"
        cat "$tmp/out"
        failures=$((failures + 1))
    fi
}

lock="-o DPkg::Lock::Timeout=600"
# Every package present: the stand-in dpkg of this case knows g++ too.
present=$(stub_path present id1000 apt)
printf '#!/bin/sh\nexit 0\n' >"$present/dpkg"
chmod 755 "$present/dpkg"
check "nothing missing installs nothing" 0 "" "" "$present"
check "root installs with apt-get" 0 "installing: g++" \
    "apt-get update -qq $lock|apt-get install -y -qq $lock g++|" "$(stub_path root id0 dpkg apt)"
check "a user with sudo installs through sudo" 0 "installing: g++" \
    "sudo apt-get|apt-get update -qq $lock|sudo env|apt-get install -y -qq $lock g++|" \
    "$(stub_path sudo id1000 dpkg apt sudo)"
check "a user without sudo is told the exact command" 1 \
    "apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $lock g++" "" \
    "$(stub_path nosudo id1000 dpkg apt)"
check "without apt the packages are named" 1 "g++ clang" "" "$(stub_path noapt id0)"

# Each command asks for its own set: on a machine that has none of the
# packages (as root), the packages apt-get is asked for, one a line.
none=$(stub_path none id0 apt)
printf '#!/bin/sh\nexit 1\n' >"$none/dpkg"
chmod 755 "$none/dpkg"
installs() {  # deps.sh's arguments
    rm -f "$tmp/calls"
    PATH="$none" /bin/sh "$deps" "$@" >"$tmp/out" 2>&1 || { echo "deps.sh $* exited nonzero"; cat "$tmp/out"; }
    sed -n 's/^apt-get install -y -qq -o DPkg::Lock::Timeout=600 //p' "$tmp/calls" | tr ' ' '\n' | sort
}
wants() {  # case name, the installed list, then +PACKAGE (named) or -PACKAGE (not named)
    name=$1 list=$2
    shift 2
    ok=1
    for want in "$@"; do
        case $want in
        +*) echo "$list" | grep -qx -- "${want#+}" || { ok=0; echo "FAIL: $name: ${want#+} is not installed"; } ;;
        -*) if echo "$list" | grep -qx -- "${want#-}"; then ok=0; echo "FAIL: $name: ${want#-} is installed"; fi ;;
        esac
    done
    [ -z "$(echo "$list" | uniq -d)" ] || { ok=0; echo "FAIL: $name: a package is named twice"; }
    if [ $ok -eq 1 ]; then echo "ok: $name"; else failures=$((failures + 1)); fi
}
demo=$(installs demo)
wants "the demo installs the build, the tools' libraries and libfaketime, nothing for tests or packages" "$demo" \
    +g++ +cmake +make +libsqlite3-dev +libcli11-dev +nlohmann-json3-dev +libpugixml-dev +python3 +faketime \
    -lintian -help2man -dpkg-dev -libgtest-dev -libgmock-dev -libxml2-dev -clang
package=$(installs package)
wants "packaging adds lintian and what cpack uses to the build, nothing for tests" "$package" \
    +g++ +cmake +libsqlite3-dev +python3 +lintian +dpkg-dev -libgtest-dev -libxml2-dev -clang
test=$(installs test)
# shellcheck disable=SC2046
wants "the tests add GoogleTest, libxml2 and clang to the demo and packaging (the package test runs with them)" \
    "$test" $(echo "$demo" "$package" | sed 's/^/+/') +libgtest-dev +libgmock-dev +libxml2-dev +clang +tzdata
if [ "$(installs)" = "$test" ]; then
    echo "ok: without a set, the tests' set"
else
    echo "FAIL: without a set, not the tests' set"
    failures=$((failures + 1))
fi
rc=0
rm -f "$tmp/calls"
PATH="$none" /bin/sh "$deps" demo bogus >"$tmp/out" 2>&1 || rc=$?
if [ $rc -eq 2 ] && grep -q "unknown set 'bogus'" "$tmp/out" && [ ! -s "$tmp/calls" ]; then
    echo "ok: an unknown set is refused before anything is installed"
else
    echo "FAIL: an unknown set: exit $rc: $(cat "$tmp/out")"
    failures=$((failures + 1))
fi

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "deps.sh behaves in every case"
