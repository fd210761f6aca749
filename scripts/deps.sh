#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Safe to run again: it installs nothing that is there.
set -eu
packages="g++ clang libclang-rt-14-dev cmake make libgtest-dev libgmock-dev binutils libxml2-dev pkg-config"
# pbxhost: its database, command line and JSON; the tests read times in Europe/Zagreb.
packages="$packages libsqlite3-dev libcli11-dev nlohmann-json3-dev tzdata"
# pbxsim, the PBX simulator in tools/pbxsim/, and libfaketime for its
# lost-answer test.
packages="$packages libpugixml-dev faketime"
# The end-to-end tests, the soak and the demo drive both tools from python3.
packages="$packages python3"
missing=""
for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
