#!/bin/sh
# Installs the Debian packages the Windows build and its tests need, when
# they are missing: the mingw-w64 cross compilers (POSIX thread model),
# Wine (64-bit), GoogleTest's sources to build with the cross compilers,
# clang for the header checks, and zip for the release archive. Safe to run
# again: it installs nothing that is there. 32-bit Wine (wine32:i386) is not
# installed: it needs the i386 architecture enabled, which upgrades system
# libraries; see scripts/test-windows.sh.
set -eu
packages="cmake make clang g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 \
binutils-mingw-w64-i686 wine wine64 googletest zip python3"
missing=""
for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=600 $missing
