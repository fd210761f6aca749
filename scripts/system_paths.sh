#!/bin/sh
# Prints what the machine holds at the paths an installed pbxhost uses (its
# database, its trace and settings, its units and programs): one line a file,
# with its size and modification time, or "absent". CI prints this before and
# after the tests and fails when the two differ, so no test reads into or
# writes over a live installation.
set -u
for path in /var/lib/pbxlink /var/log/pbxlink /etc/default/pbxhost /etc/pbxlink \
    /usr/bin/pbxhost /usr/bin/pbxsim /lib/systemd/system/pbxhost.service /usr/lib/systemd/system/pbxhost.service \
    /etc/systemd/system/pbxhost.service; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        find "$path" -printf '%p %y %s %T@\n' 2>/dev/null | sort
    else
        echo "$path absent"
    fi
done
