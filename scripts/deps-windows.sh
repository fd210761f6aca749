#!/bin/sh
# Installs the Debian packages the Windows build and its tests need, when
# they are missing: the mingw-w64 cross compilers (POSIX thread model),
# 64-bit Wine, GoogleTest's sources to build with the cross compilers, clang
# for the header checks, python3 for the example's peers, and zip for the
# release archive. Safe to run again: it installs nothing that is there.
# As root it runs apt-get itself, otherwise through sudo when sudo is there;
# without either it prints the exact command to run and exits nonzero. On a
# system without apt it names the packages and exits nonzero.
# 32-bit Wine (wine32:i386) is not installed: it needs the i386 architecture
# enabled, which upgrades system libraries; see docs/windows.md.
set -eu
packages="cmake make clang g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix"
packages="$packages binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 googletest zip python3"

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
