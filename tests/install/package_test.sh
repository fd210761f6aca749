#!/bin/sh
# Builds the Debian packages of a build directory into a temporary
# directory and checks each: its files, exactly; its dependencies and
# control files; and that lintian finds no error in it.
# Usage: package_test.sh BUILD VERSION "PACKAGES" LIBDIR CONFIG [STATIC]
# (STATIC: 1 when the build installs the static library too)
# Exits 77 (skipped) when lintian is missing; scripts/deps.sh installs it.
set -eu
build=$1 version=$2 libdir=$4 config=$5 static=${6:-0}
packages=$(echo "$3" | tr ';' ' ')  # CMake hands the list on with semicolons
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
    tools_deb="$tmp/pbxlink-tools_${version}_${arch}.deb"
    expect pbxlink-tools /usr/bin/pbxhost /usr/bin/pbxsim /usr/share/man/man1/pbxhost.1.gz \
        /usr/share/man/man1/pbxsim.1.gz /usr/lib/systemd/system/pbxhost.service /etc/default/pbxhost \
        /usr/lib/tmpfiles.d/pbxhost.conf /usr/lib/systemd/system/pbxhost-prune-traces.service \
        /usr/lib/systemd/system/pbxhost-prune-traces.timer
    # pbxhost loads the driver with dlopen, which dpkg-shlibdeps cannot see;
    # the rest comes from the binaries; the user set-up needs adduser.
    depends=$(field pbxlink-tools Depends)
    for want in "libpbxlink0 (= $version)" adduser libsqlite3-0 libstdc++6; do
        echo ", $depends," | grep -qF ", $want" || fail "pbxlink-tools does not depend on $want: $depends"
    done
    dpkg-deb -e "$tools_deb" "$tmp/control-tools"
    grep -qx /etc/default/pbxhost "$tmp/control-tools/conffiles" || fail "conffile not marked"
    for script in postinst prerm postrm; do
        [ -x "$tmp/control-tools/$script" ] || fail "no executable $script"
    done
    dpkg-deb -x "$tools_deb" "$tmp/tools"

    # The service: pbxhost run as pbxlink, in dialout for a serial line, its
    # database and trace in directories systemd makes, its options from the
    # conffile, the trace directory named to the driver.
    unit="$tmp/tools/usr/lib/systemd/system/pbxhost.service"
    for line in User=pbxlink Group=pbxlink SupplementaryGroups=dialout StateDirectory=pbxlink \
        StateDirectoryMode=2770 LogsDirectory=pbxlink UMask=0007 EnvironmentFile=-/etc/default/pbxhost \
        Environment=PBXLINK_TRACE_DIR=/var/log/pbxlink \
        'ExecStart=/usr/bin/pbxhost run --db /var/lib/pbxlink/pbxhost.db $PBXHOST_OPTIONS' \
        WantedBy=multi-user.target; do
        grep -qxF -- "$line" "$unit" || fail "the unit lacks $line"
    done
    # The daily trace removal: a timer beside the unit, and the oneshot
    # service it starts, run as the same user on the same trace directory
    # with the same protections.
    timer="$tmp/tools/usr/lib/systemd/system/pbxhost-prune-traces.timer"
    prune="$tmp/tools/usr/lib/systemd/system/pbxhost-prune-traces.service"
    for line in OnCalendar=daily Persistent=true WantedBy=timers.target; do
        grep -qxF -- "$line" "$timer" || fail "the timer lacks $line"
    done
    for line in Type=oneshot User=pbxlink Group=pbxlink EnvironmentFile=-/etc/default/pbxhost \
        Environment=PBXLINK_TRACE_DIR=/var/log/pbxlink LogsDirectory=pbxlink \
        'ExecStart=/usr/bin/pbxhost prune-traces $PBXHOST_PRUNE_TRACES_OPTIONS'; do
        grep -qxF -- "$line" "$prune" || fail "the pruning service lacks $line"
    done
    for key in NoNewPrivileges ProtectSystem ProtectHome PrivateTmp ProtectKernelTunables ProtectKernelModules \
        ProtectControlGroups RestrictSUIDSGID LogsDirectoryMode; do
        want=$(grep "^$key=" "$unit") || fail "the unit sets no $key"
        grep -qxF -- "$want" "$prune" || fail "the pruning service lacks the unit's $want"
    done
    # The budget the conffile sets is one the packaged pbxhost takes (on a
    # directory of this test's own).
    mkdir "$tmp/traces"
    : >"$tmp/traces/20000101-pbx-1.trace"
    budget=$(sed -n 's/^PBXHOST_PRUNE_TRACES_OPTIONS="\(.*\)"$/\1/p' "$tmp/tools/etc/default/pbxhost")
    [ -n "$budget" ] || fail "the conffile sets no PBXHOST_PRUNE_TRACES_OPTIONS"
    # shellcheck disable=SC2086
    "$tmp/tools/usr/bin/pbxhost" prune-traces --dir "$tmp/traces" $budget >"$tmp/prune.log" 2>&1 ||
        fail "the conffile's budget is refused: $(cat "$tmp/prune.log")"
    [ ! -e "$tmp/traces/20000101-pbx-1.trace" ] || fail "the conffile's budget keeps a trace file of 2000"
    # systemd's own reading of the units, where there is systemd: it names
    # no line of a unit (an unknown key, a value it cannot parse). The
    # missing /usr/bin/pbxhost of this machine, or a manager that cannot
    # start in a container, is no fault of the unit.
    if command -v systemd-analyze >/dev/null; then
        for checked in "$unit" "$prune" "$timer"; do
            systemd-analyze verify --man=no "$checked" >"$tmp/verify.log" 2>&1 || true
            if grep -F "$checked:" "$tmp/verify.log"; then fail "systemd refuses lines of $checked"; fi
        done
    fi
    grep -q '^PBXHOST_OPTIONS=' "$tmp/tools/etc/default/pbxhost" || fail "the conffile sets no PBXHOST_OPTIONS"
    grep -qx 'e /var/log/pbxlink - - - [0-9][0-9]*d' "$tmp/tools/usr/lib/tmpfiles.d/pbxhost.conf" ||
        fail "no tmpfiles.d rule ages the trace files"

    # The man pages are help2man's, made from the packaged programs' own
    # --help (pbxhost's --help-all): every option it names is in the page,
    # and so is where the trace goes.
    for tool in pbxhost pbxsim; do
        page=$(gzip -dc "$tmp/tools/usr/share/man/man1/$tool.1.gz")
        echo "$page" | grep -q '^\.\\" DO NOT MODIFY THIS FILE!  It was generated by help2man' || fail "$tool.1 is not help2man's"
        echo "$page" | grep -qF ".TH ${tool} \"1\"" || echo "$page" | grep -qiF ".TH $tool \"1\"" || fail "$tool.1 title"
        echo "$page" | grep -qF "\"$tool $version\"" || fail "$tool.1 does not carry version $version"
        help_option=--help
        [ $tool = pbxhost ] && help_option=--help-all  # the help of every command
        help=$("$tmp/tools/usr/bin/$tool" $help_option) || fail "$tool $help_option"
        options=$(echo "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
        [ -n "$options" ] || fail "$tool --help names no option"
        for option in $options; do
            echo "$page" | grep -qF -- "$(echo "$option" | sed 's/-/\\-/g')" || fail "$tool.1 lacks $option of its --help"
        done
        echo "$tool.1: $(echo "$options" | wc -l) options of its --help"
    done
    gzip -dc "$tmp/tools/usr/share/man/man1/pbxhost.1.gz" | tr '\n' ' ' | sed 's/\\-/-/g' |
        grep -q 'PBXLINK_TRACE_DIR=/var/log/pbxlink' || fail "pbxhost.1 does not say where the service's trace goes"

    # The user set-up, run against stand-ins that log their calls: on
    # configure it makes the system group and user pbxlink when missing, and
    # leaves them alone when they are there. The systemd helpers are
    # stand-ins too (logging to units), so the machine's own units are
    # never touched.
    mkdir "$tmp/bin"
    for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
        printf '#!/bin/sh\necho "%s $*" >>"%s/units"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
    done
    for present in no yes; do
        printf '#!/bin/sh\n[ %s = yes ]\n' "$present" >"$tmp/bin/getent"
        for tool in addgroup adduser; do
            printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
        done
        chmod 755 "$tmp/bin"/*
        : >"$tmp/calls"
        : >"$tmp/units"
        PATH="$tmp/bin:$PATH" sh "$tmp/control-tools/postinst" configure || fail "postinst configure"
        if [ $present = no ]; then
            grep -qx 'addgroup --system --quiet pbxlink' "$tmp/calls" || fail "postinst makes no group: $(cat "$tmp/calls")"
            grep -q '^adduser --system .*--ingroup pbxlink .*--home /var/lib/pbxlink .*pbxlink$' "$tmp/calls" ||
                fail "postinst makes no system user: $(cat "$tmp/calls")"
        else
            [ ! -s "$tmp/calls" ] || fail "postinst remade what was there: $(cat "$tmp/calls")"
        fi
        # A new install enables the timer (was-enabled answers yes for a
        # unit never seen).
        grep -qx 'deb-systemd-helper enable pbxhost-prune-traces.timer' "$tmp/units" ||
            fail "postinst does not enable the timer: $(cat "$tmp/units")"
    done
    # Removal stops and masks the timer; a purge forgets it.
    : >"$tmp/units"
    PATH="$tmp/bin:$PATH" sh "$tmp/control-tools/prerm" remove || fail "prerm remove"
    PATH="$tmp/bin:$PATH" sh "$tmp/control-tools/postrm" remove || fail "postrm remove"
    grep -qx 'deb-systemd-helper mask pbxhost-prune-traces.timer' "$tmp/units" ||
        fail "postrm remove does not mask the timer: $(cat "$tmp/units")"
    : >"$tmp/units"
    PATH="$tmp/bin:$PATH" sh "$tmp/control-tools/postrm" purge || fail "postrm purge"
    grep -qx 'deb-systemd-helper purge pbxhost-prune-traces.timer' "$tmp/units" ||
        fail "postrm purge does not purge the timer: $(cat "$tmp/units")"
    ;;
esac

# lintian: errors fail the test; warnings are shown.
lintian --fail-on error "$tmp"/*.deb || fail "lintian"
echo "package test passed: $packages"
