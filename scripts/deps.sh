#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Safe to run again: it installs nothing that is there.
# As root it runs apt-get itself, otherwise through sudo when sudo is there;
# without either it prints the exact command to run and exits nonzero. On a
# system without apt it names the packages and exits nonzero.
# Add a package by appending its Debian name to the list below.
set -eu
packages="g++ clang libclang-rt-14-dev cmake make libgtest-dev libgmock-dev binutils libxml2-dev pkg-config"
# pbxhost: its database, command line and JSON; the tests read times in Europe/Zagreb.
packages="$packages libsqlite3-dev libcli11-dev nlohmann-json3-dev tzdata"
# The install and package tests: packages built, checked and linted; man pages.
packages="$packages dpkg-dev file lintian help2man"
# pbxsim, the PBX simulator in tools/pbxsim/, and libfaketime for its
# lost-answer test.
packages="$packages libpugixml-dev faketime"
# The end-to-end tests, the soak and the demo drive both tools from python3.
packages="$packages python3"

if ! command -v dpkg >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "This system has no apt. Install the equivalents of these Debian packages:"
    echo "  $packages"
    exit 1
fi
missing=""
for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

install="DEBIAN_FRONTEND=noninteractive apt-get install -y -o DPkg::Lock::Timeout=600$missing"
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
elif command -v sudo >/dev/null 2>&1; then
    sudo="sudo"
else
    echo "missing:$missing"
    echo "Run as root, then try again:"
    echo "  apt-get update && $install"
    exit 1
fi
echo "installing:$missing"
$sudo apt-get update -qq -o DPkg::Lock::Timeout=600
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing
