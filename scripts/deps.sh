#!/bin/sh
# Installs the Debian packages a command needs, when they are missing. Safe
# to run again: it installs nothing that is there. How it installs, and what
# it says when it cannot: install_packages.sh.
#
#   deps.sh [demo|test|package]...    (none: test)
#
#   demo     the build of the driver, pbxhost and pbxsim, their libraries,
#            and what the live demo runs (python3, libfaketime)
#   package  the demo's, and what the Debian packages are made and checked
#            with (cpack's dpkg-shlibdeps, lintian; the man pages need
#            python3 and gzip, which the demo has)
#   test     the demo's and the package's (the package test is one of the
#            tests), and GoogleTest, libxml2, the clang build and what the
#            install, end-to-end and time-zone tests use
#
# Add a package by appending its Debian name to its set below.
set -eu
# The build, and pbxhost's database, command line and JSON; its HTTP API
# (cpp-httplib, found by pkg-config, with OpenSSL for HTTPS and the
# tokens); pbxsim's XML; the demo (scripts/hotel_day.py) in python3 under
# libfaketime.
demo="g++ cmake make libsqlite3-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev pkg-config libpugixml-dev python3 faketime"
# The Debian packages: built by cpack (dpkg-shlibdeps), checked and linted.
package="$demo dpkg-dev binutils file lintian"
# The tests: GoogleTest, libxml2 for the reader's differential test, clang
# and its sanitizer runtime for CI's clang builds, objdump (binutils) for the
# export check, pkg-config for the install test's consumer; the tests read
# times in Europe/Zagreb (tzdata); the end-to-end tests drive both tools
# from python3 under libfaketime, as the demo does; the HTTP API's tests
# check every answer against docs/openapi.json (jsonschema), talk HTTP
# (requests), read /metrics with a real Prometheus parser and make the
# HTTPS case's certificate (openssl); the status page's browser test drives
# Debian's chromium through chromedriver with selenium.
test="g++ clang libclang-rt-14-dev $package libgtest-dev libgmock-dev libxml2-dev pkg-config tzdata python3-jsonschema python3-requests python3-prometheus-client openssl chromium chromium-driver python3-selenium"

[ $# -gt 0 ] || set -- test
packages=""
for name in "$@"; do
    case $name in
    demo) packages="$packages $demo" ;;
    package) packages="$packages $package" ;;
    test) packages="$packages $test" ;;
    *)
        echo "deps.sh: unknown set '$name' (demo, test or package)" >&2
        exit 2
        ;;
    esac
done
# Each package once, in the order first named (with the shell alone: a bare
# system may lack every other program).
wanted=""
for p in $packages; do
    case " $wanted " in *" $p "*) ;; *) wanted="$wanted $p" ;; esac
done

# The script's own directory without dirname, which a bare system may lack.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/install_packages.sh"
# shellcheck disable=SC2086
install_packages $wanted
