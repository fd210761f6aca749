#!/bin/sh
# Installs the Debian packages the Windows build and its tests need, when
# they are missing: the mingw-w64 cross compilers (POSIX thread model),
# 64-bit Wine, GoogleTest's sources to build with the cross compilers, clang
# for the header checks, python3 for the example's peers, and zip for the
# release archive. Safe to run again: it installs nothing that is there.
# How it installs, and what it says when it cannot: install_packages.sh.
# 32-bit Wine (wine32:i386) is not installed: it needs the i386 architecture
# enabled, which upgrades system libraries; see docs/windows.md.
set -eu
packages="cmake make clang g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix"
packages="$packages binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 googletest zip python3"

case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
. "$here/install_packages.sh"
# shellcheck disable=SC2086
install_packages $packages
