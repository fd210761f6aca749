#!/bin/sh
# Builds the Debian packages of a build directory into a temporary
# directory and checks each: its files, exactly; its dependencies and
# control files; and that lintian finds no error in it.
# Usage: package_test.sh BUILD VERSION "PACKAGES" LIBDIR CONFIG [STATIC]
# (STATIC: 1 when the build installs the static library too)
# Exits 77 (skipped) when lintian is missing; scripts/deps.sh installs it.
set -eu
build=$1 version=$2 packages=$3 libdir=$4 config=$5 static=${6:-0}
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB -B "$tmp" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1 || {
    cat "$tmp/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)

# The regular files and links of a package, one a line, sorted.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort; }
expect() {  # package, then its files
    package=$1
    shift
    deb="$tmp/${package}_${version}_${arch}.deb"
    [ -f "$deb" ] || fail "no $package package"
    printf '%s\n' "$@" "/usr/share/doc/$package/changelog.gz" "/usr/share/doc/$package/copyright" | sort >"$tmp/want"
    contents "$deb" >"$tmp/have"
    diff -u "$tmp/want" "$tmp/have" || fail "$package holds other files than these"
    echo "$package: $(tr '\n' ' ' <"$tmp/have")"
}
field() { dpkg-deb -f "$tmp/${1}_${version}_${arch}.deb" "$2"; }

expect libpbxlink0 "/usr/$libdir/libpbxlink.so.0" "/usr/$libdir/libpbxlink.so.$version"
field libpbxlink0 Depends | grep -q 'libstdc++6' || fail "libpbxlink0 does not depend on libstdc++6"
dpkg-deb -e "$tmp/libpbxlink0_${version}_${arch}.deb" "$tmp/control0"
grep -qx "libpbxlink 0 libpbxlink0 (= $version)" "$tmp/control0/shlibs" || fail "shlibs"
grep -qx 'activate-noawait ldconfig' "$tmp/control0/triggers" || fail "ldconfig trigger"
dpkg-deb --fsys-tarfile "$tmp/libpbxlink0_${version}_${arch}.deb" | tar -xO "./usr/$libdir/libpbxlink.so.$version" \
    >"$tmp/lib.so"
objdump -p "$tmp/lib.so" | grep -q 'SONAME *libpbxlink\.so\.0$' || fail "packaged soname"
sh "$(dirname "$0")/../../scripts/check_exports.sh" "$tmp/lib.so" >/dev/null || fail "packaged exports"

cmake_dir="/usr/$libdir/cmake/pbxlink"
archive=
[ "$static" = 1 ] && archive="/usr/$libdir/libpbxlink_static.a"
expect libpbxlink-dev /usr/include/pbxlink/driver_context.h "/usr/$libdir/libpbxlink.so" \
    "/usr/$libdir/pkgconfig/pbxlink.pc" "$cmake_dir/pbxlinkConfig.cmake" "$cmake_dir/pbxlinkConfigVersion.cmake" \
    "$cmake_dir/pbxlinkTargets.cmake" "$cmake_dir/pbxlinkTargets-$config.cmake" ${archive:+"$archive"}
field libpbxlink-dev Depends | grep -qx "libpbxlink0 (= $version)" || fail "libpbxlink-dev dependency"
dpkg-deb --fsys-tarfile "$tmp/libpbxlink-dev_${version}_${arch}.deb" | tar -xO "./usr/$libdir/pkgconfig/pbxlink.pc" |
    grep -qx 'prefix=/usr' || fail "the packaged pkg-config file names another prefix"

case " $packages " in *" pbxlink-tools "*)
    expect pbxlink-tools /usr/bin/pbxhost /usr/bin/pbxsim /usr/share/man/man1/pbxhost.1.gz \
        /usr/share/man/man1/pbxsim.1.gz /usr/lib/systemd/system/pbxhost.service /etc/default/pbxhost \
        /usr/lib/tmpfiles.d/pbxhost.conf
    field pbxlink-tools Depends | grep -q "libpbxlink0 (= $version)" || fail "pbxlink-tools dependency"
    dpkg-deb -e "$tmp/pbxlink-tools_${version}_${arch}.deb" "$tmp/control-tools"
    grep -qx /etc/default/pbxhost "$tmp/control-tools/conffiles" || fail "conffile not marked"
    ;;
esac

# lintian: errors fail the test; warnings are shown.
lintian --fail-on error "$tmp"/*.deb || fail "lintian"
echo "package test passed: $packages"
