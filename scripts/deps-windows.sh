#!/bin/sh
# Installs the Debian packages the Windows build and its tests need, when
# they are missing: the mingw-w64 cross compilers (POSIX thread model),
# 64-bit Wine, GoogleTest's sources to build with the cross compilers, clang
# for the header checks, python3 for the example's peers, and zip for the
# release archive. Safe to run again: it installs nothing that is there.
# How it installs, and what it says when it cannot: install_packages.sh.
#
# Usage: scripts/deps-windows.sh [--wine32]
# 32-bit Wine (wine32:i386), which the 32-bit tests run under, is installed
# on request: with --wine32 or PBX_WINE32=1 in the environment, and always
# when CI=true (.ci/run sets it). It needs the i386 architecture, which this
# then enables (dpkg --add-architecture i386); apt brings the system
# libraries that gain an i386 twin to their current versions as it installs
# them (about 90 upgraded and 250 new packages, a minute, on Debian 12).
# Only on amd64 machines.
set -eu
wine32=${PBX_WINE32:-0}
[ "${CI:-}" = true ] && wine32=1
for arg in "$@"; do
    case $arg in
        --wine32) wine32=1 ;;
        *) echo "usage: $0 [--wine32]" >&2; exit 2 ;;
    esac
done

packages="cmake make clang g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix"
packages="$packages binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 googletest zip python3"

case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/install_packages.sh"
# shellcheck disable=SC2086
install_packages $packages

if [ "$wine32" = 1 ]; then
    if [ "$(dpkg --print-architecture)" != amd64 ]; then
        echo "32-bit Wine is installed only on amd64 machines; this one is $(dpkg --print-architecture)" >&2
        exit 1
    fi
    enable_architecture i386
    install_packages wine32:i386
fi
