#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Safe to run again: it installs nothing that is there.
# How it installs, and what it says when it cannot: install_packages.sh.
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

# The script's own directory without dirname, which a bare system may lack.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/install_packages.sh"
# shellcheck disable=SC2086
install_packages $packages
