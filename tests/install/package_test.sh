#!/bin/sh
# Builds the Debian packages of a build directory into a temporary
# directory and checks each: its files, exactly; its dependencies and
# control files; the tools' units, man pages and maintainer scripts (run
# against stand-ins, never on the machine's own paths); and that lintian
# finds no error in it.
# Usage: package_test.sh BUILD VERSION "PACKAGES" LIBDIR CONFIG [STATIC]
# (STATIC: 1 when the build installs the static library too)
# Exits 77 (skipped) when lintian is missing; scripts/deps.sh package (and
# test, which CI's first suite runs) installs it.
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
# A host's developer gets the integration guide, the protocol and the
# example host beside the header.
dev_doc=/usr/share/doc/libpbxlink-dev
expect libpbxlink-dev /usr/include/pbxlink/driver_context.h "/usr/$libdir/libpbxlink.so" \
    "/usr/$libdir/pkgconfig/pbxlink.pc" "$cmake_dir/pbxlinkConfig.cmake" "$cmake_dir/pbxlinkConfigVersion.cmake" \
    "$cmake_dir/pbxlinkTargets.cmake" "$cmake_dir/pbxlinkTargets-$config.cmake" ${archive:+"$archive"} \
    "$dev_doc/integration.md" "$dev_doc/protocol.md" "$dev_doc/examples/minimal_host.c"
field libpbxlink-dev Depends | grep -qx "libpbxlink0 (= $version)" || fail "libpbxlink-dev dependency"
dpkg-deb --fsys-tarfile "$tmp/libpbxlink-dev_${version}_${arch}.deb" | tar -xO "./usr/$libdir/pkgconfig/pbxlink.pc" |
    grep -qx 'prefix=/usr' || fail "the packaged pkg-config file names another prefix"

case " $packages " in *" pbxlink-tools "*)
    tools_deb="$tmp/pbxlink-tools_${version}_${arch}.deb"
    expect pbxlink-tools /usr/bin/pbxhost /usr/bin/pbxsim /usr/share/man/man1/pbxhost.1.gz \
        /usr/share/man/man1/pbxsim.1.gz /usr/lib/systemd/system/pbxhost.service /etc/default/pbxhost \
        /usr/lib/tmpfiles.d/pbxhost.conf /usr/lib/systemd/system/pbxhost-prune-traces.service \
        /usr/lib/systemd/system/pbxhost-prune-traces.timer /usr/share/doc/pbxlink-tools/pbxhost-database.md \
        /usr/share/doc/pbxlink-tools/api.md /usr/share/doc/pbxlink-tools/openapi.json /usr/share/doc/pbxlink-tools/pbxsim.md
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
    # database and trace in directories systemd makes, with the mode the
    # postinst gives them (systemd sets it again at every start), its
    # options from the conffile, the trace directory named to the driver.
    unit="$tmp/tools/usr/lib/systemd/system/pbxhost.service"
    for line in User=pbxlink Group=pbxlink SupplementaryGroups=dialout StateDirectory=pbxlink \
        StateDirectoryMode=2770 LogsDirectory=pbxlink LogsDirectoryMode=2770 UMask=0007 \
        EnvironmentFile=-/etc/default/pbxhost \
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
    # The journal gets the staff's messages without the echoed packets, by
    # an option the packaged pbxhost run takes.
    grep -q '^PBXHOST_OPTIONS=".* --show staff[ "]' "$tmp/tools/etc/default/pbxhost" ||
        fail "the conffile's PBXHOST_OPTIONS do not show the staff's messages alone"
    # The API serves on loopback as shipped, by an option the run takes.
    grep -q '^PBXHOST_OPTIONS=".* --http 127.0.0.1:8470[ "]' "$tmp/tools/etc/default/pbxhost" ||
        fail "the conffile's PBXHOST_OPTIONS do not serve the HTTP API on 127.0.0.1:8470"
    "$tmp/tools/usr/bin/pbxhost" run --help | grep -q -- '--http ADDR:PORT' || fail "pbxhost run has no --http"
    "$tmp/tools/usr/bin/pbxhost" run --help | grep -q -- '--show all|staff|none' || fail "pbxhost run has no --show"
    grep -qx 'e /var/log/pbxlink - - - [0-9][0-9]*d' "$tmp/tools/usr/lib/tmpfiles.d/pbxhost.conf" ||
        fail "no tmpfiles.d rule ages the trace files"

    # The man pages answer what the programs' help does: every option that
    # pbxhost's --help-all (pbxsim's --help) names, and every option of each
    # command's own --help, down to `job wakeup` and `show charges`, each
    # command under a heading of its own; and the sections a reader looks
    # for beside them.
    for tool in pbxhost pbxsim; do
        page=$(gzip -dc "$tmp/tools/usr/share/man/man1/$tool.1.gz")
        upper=$(echo $tool | tr '[:lower:]' '[:upper:]')
        echo "$page" | grep -q "^\.TH $upper 1 \"[0-9-]*\" \"$tool $version\"" || fail "$tool.1 title or version"
        help_option=--help
        [ $tool = pbxhost ] && help_option=--help-all  # the help of every command
        help=$("$tmp/tools/usr/bin/$tool" $help_option) || fail "$tool $help_option"
        # Each command, as `pbxhost --help-all` lists them: the top ones
        # alone on a line, the ones below indented under "  Subcommands:".
        commands=$(echo "$help" | awk '
            /^Subcommands:/ { listing = 1; next }
            !listing { next }
            /^[a-z][a-z-]*$/ { top = $1; print top; below = 0; next }
            /^  Subcommands:/ { below = 1; next }
            /^  [A-Za-z]/ || /^$/ { below = 0 }
            below && /^    [a-z]/ { print top "," $1 }')
        [ $tool = pbxsim ] || [ -n "$commands" ] || fail "pbxhost --help-all lists no command"
        options=$(echo "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
        [ -n "$options" ] || fail "$tool --help names no option"
        checked=0
        for command in "" $commands; do
            words=$(echo "$command" | tr , ' ')
            if [ -n "$command" ]; then
                heading=$(echo "$tool $words" | sed 's/-/\\-/g')
                echo "$page" | grep -qxF ".SS $heading" || fail "$tool.1 has no heading for $tool $words"
                # shellcheck disable=SC2086
                sub=$("$tmp/tools/usr/bin/$tool" $words --help) || fail "$tool $words --help"
                options=$(echo "$sub" | grep -o -- '--[a-z][a-z-]*' | sort -u)
            fi
            for option in $options; do
                echo "$page" | grep -qF -- "$(echo "$option" | sed 's/-/\\-/g')" ||
                    fail "$tool.1 lacks $option of ${command:+$words }$help_option"
                checked=$((checked + 1))
            done
        done
        sections="NAME SYNOPSIS DESCRIPTION OPTIONS EXIT_STATUS SEE_ALSO"
        [ $tool = pbxhost ] && sections="$sections COMMANDS FILES ENVIRONMENT"
        for section in $sections; do
            echo "$page" | grep -qx ".SH $(echo "$section" | tr _ ' ')" || fail "$tool.1 has no section $section"
        done
        # A command's text never runs into the next heading, as help2man's
        # "... until SIGINT or SIGTERM Options:" did.
        if echo "$page" | grep -E '[a-z] (Options|Positionals|Subcommands):'; then fail "$tool.1 runs texts together"; fi
        echo "$tool.1: $checked options of $tool's help, in $(echo $commands | wc -w) commands"
    done
    # The page names the texts the package installs.
    gzip -dc "$tmp/tools/usr/share/man/man1/pbxhost.1.gz" | sed 's/\\-/-/g' |
        grep -qF /usr/share/doc/pbxlink-tools/pbxhost-database.md || fail "pbxhost.1 does not name the database text"
    gzip -dc "$tmp/tools/usr/share/man/man1/pbxhost.1.gz" | sed 's/\\-/-/g' | grep -E '\.md\b' | grep -v /usr/share/doc/ &&
        fail "pbxhost.1 names a text by its path in the source tree"
    gzip -dc "$tmp/tools/usr/share/man/man1/pbxhost.1.gz" | tr '\n' ' ' | sed 's/\\-/-/g' |
        grep -q 'PBXLINK_TRACE_DIR=/var/log/pbxlink' || fail "pbxhost.1 does not say where the service's trace goes"

    # The maintainer scripts, run against stand-ins that log their calls
    # (the user and group tools, chown, dpkg-statoverride, the systemd
    # helpers) with DPKG_ROOT naming a root of this test's own, so neither
    # the machine's /var nor its units are touched. "systemd runs" is a
    # directory of this test's too: the copies run here name it in place of
    # /run/systemd/system.
    mkdir "$tmp/bin" "$tmp/scripts"
    root="$tmp/root"
    for script in postinst prerm postrm; do
        sed "s|/run/systemd/system|$tmp/run/systemd/system|g" "$tmp/control-tools/$script" >"$tmp/scripts/$script"
    done
    grep -q "$tmp/run/systemd/system" "$tmp/scripts/prerm" || fail "prerm does not ask whether systemd runs"
    mkdir -p "$tmp/run/systemd/system"
    # deb-systemd-helper: debian-installed answers yes once $tmp/installed
    # exists (an upgrade); was-enabled answers yes, as it does for a unit
    # never seen. dpkg-statoverride knows an override once $tmp/override
    # exists.
    printf '#!/bin/sh\necho "deb-systemd-helper $*" >>"%s/units"\n[ "$1" != debian-installed ] || [ -e "%s/installed" ]\n' \
        "$tmp" "$tmp" >"$tmp/bin/deb-systemd-helper"
    for tool in deb-systemd-invoke systemctl; do
        printf '#!/bin/sh\necho "%s $*" >>"%s/units"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
    done
    printf '#!/bin/sh\n[ -e "%s/override" ]\n' "$tmp" >"$tmp/bin/dpkg-statoverride"
    for tool in addgroup adduser chown; do
        printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$tmp" >"$tmp/bin/$tool"
    done
    maintainer() {  # script, then its arguments
        script=$1
        shift
        : >"$tmp/calls"
        : >"$tmp/units"
        DPKG_ROOT="$root" PATH="$tmp/bin:$PATH" sh "$tmp/scripts/$script" "$@" || fail "$script $*"
    }
    called() {  # log, then an extended regular expression one of its lines must match
        grep -qE "$2" "$tmp/$1" || fail "no call matches '$2' in: $(tr '\n' '|' <"$tmp/$1")"
    }
    not_called() {
        if grep -E "$2" "$tmp/$1"; then fail "a call matches '$2'"; fi
    }

    # A first install: on configure the system group and user pbxlink are
    # made when missing and left alone when they are there; the database's
    # and the trace's directories are made, the service's own, set-group-ID
    # for the group (the units' modes), so pbxhost runs without systemd.
    for present in no yes; do
        printf '#!/bin/sh\n[ %s = yes ]\n' "$present" >"$tmp/bin/getent"
        chmod 755 "$tmp/bin"/*
        rm -rf "$root"
        maintainer postinst configure
        if [ $present = no ]; then
            called calls '^addgroup --system --quiet pbxlink$'
            called calls '^adduser --system .*--ingroup pbxlink .*--home /var/lib/pbxlink .*pbxlink$'
        else
            not_called calls '^add(user|group) '
        fi
        for dir in /var/lib/pbxlink /var/log/pbxlink; do
            [ -d "$root$dir" ] || fail "postinst does not make $dir"
            [ "$(stat -c %a "$root$dir")" = 2770 ] || fail "postinst gives $dir mode $(stat -c %a "$root$dir")"
            called calls "^chown pbxlink:pbxlink $root$dir\$"
            mode=$(grep "^$(echo "$dir" | sed 's|/var/lib/|StateDirectory|; s|/var/log/|LogsDirectory|; s|pbxlink$||')Mode=" "$unit") || fail "the unit sets no mode for $dir"
            [ "$mode" = "${mode%=*}=$(stat -c %04a "$root$dir")" ] || fail "the unit's $mode is not $dir's mode"
        done
        # The timer is enabled (was-enabled answers yes for a unit never
        # seen) and started; the service is not enabled on a first install,
        # as it waits for its options.
        called units '^deb-systemd-helper enable pbxhost-prune-traces.timer$'
        called units '^deb-systemd-invoke start .*pbxhost-prune-traces.timer'
        not_called units 'enable pbxhost.service'
    done
    # An override the administrator set is left as it is.
    touch "$tmp/override"
    maintainer postinst configure
    not_called calls '^chown '
    rm "$tmp/override"
    # An upgrade keeps the service enabled when it was, and restarts it on
    # the new program.
    touch "$tmp/installed"
    maintainer postinst configure 0.0.9
    called units '^deb-systemd-helper enable pbxhost.service$'
    called units '^deb-systemd-invoke restart .*pbxhost.service'
    # The upgrade's prerm leaves the service running (the postinst restarts
    # it); a removal stops it and the timer.
    maintainer prerm upgrade 0.1.0
    not_called units 'stop'
    maintainer prerm remove
    called units '^deb-systemd-invoke stop .*pbxhost.service'
    called units '^deb-systemd-invoke stop .*pbxhost-prune-traces.timer'
    # Removal masks both units; a purge forgets them, removes the trace
    # files and keeps the database (the hotel's charges).
    maintainer postrm remove
    called units '^deb-systemd-helper mask .*pbxhost.service'
    called units '^deb-systemd-helper mask .*pbxhost-prune-traces.timer'
    : >"$root/var/lib/pbxlink/pbxhost.db"
    : >"$root/var/log/pbxlink/20270101-pbx-1.trace"
    maintainer postrm purge
    called units '^deb-systemd-helper purge .*pbxhost.service'
    called units '^deb-systemd-helper purge .*pbxhost-prune-traces.timer'
    [ ! -e "$root/var/log/pbxlink" ] || fail "postrm purge keeps the trace files"
    [ -f "$root/var/lib/pbxlink/pbxhost.db" ] || fail "postrm purge removes the database"
    ;;
esac

# lintian: errors fail the test; warnings are shown.
lintian --fail-on error "$tmp"/*.deb || fail "lintian"
echo "package test passed: $packages"
