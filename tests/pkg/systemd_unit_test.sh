#!/bin/sh
# The systemd units: the user unit, the system unit and the nginx drop-in
# that orders nginx after the system unit are accepted by systemd without a
# single remark, and each unit's first start check, run as systemd would run
# it, explains a missing configuration in the unit's own words. The units
# run a bare "skarnfs" from the system's search path; here they are pointed
# at the built binary so that the check does not depend on an installed copy.
# (The package test verifies the installed units as they are.)
# usage: systemd_unit_test.sh CONTRIB_SYSTEMD_DIR SKARNFS_BINARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

units=$1
binary=$2
command -v systemd-analyze >/dev/null 2>&1 || skip "systemd-analyze not installed (scripts/setup-deps installs systemd)"
for unit in "$units/user/skarnfs@.service" "$units/system/skarnfs@.service"; do
    grep -q '^Type=notify$' "$unit" || fail "$unit is not Type=notify"
    grep -q '^ExecStart=skarnfs ' "$unit" || fail "ExecStart of $unit does not run skarnfs"
done

work=$(make_workdir unit)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run" "$work/units" "$work/units/nginx.service.d"
at_binary() { sed "s|^ExecStart=skarnfs |ExecStart=$binary |" "$1"; }

# ---- systemd's verdict ----
at_binary "$units/user/skarnfs@.service" >"$work/skarnfs@test.service"
# --man=no: the man page named in Documentation= is not installed here.
out=$(cd "$work" && XDG_RUNTIME_DIR=$work/run systemd-analyze --user --man=no verify ./skarnfs@test.service 2>&1) ||
    fail "systemd-analyze --user verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze --user verify: $out"
echo "PASS: systemd-analyze --user verify of the user unit is clean"

at_binary "$units/system/skarnfs@.service" >"$work/units/skarnfs@.service"
cp "$work/units/skarnfs@.service" "$work/skarnfs@test.service"
out=$(cd "$work" && systemd-analyze --man=no verify ./skarnfs@test.service 2>&1) ||
    fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
echo "PASS: systemd-analyze verify of the system unit is clean"

# ---- the start checks ----
# The shell text of a unit's first "ExecStartPre=/bin/sh -c '...'", with the
# specifiers systemd fills in: %h the home directory, %i the instance, $$ a $.
start_check() {  # UNIT HOME
    sed -n "s|^ExecStartPre=/bin/sh -c '\\(.*\\)'\$|\\1|p" "$1" | head -n 1 |
        sed -e "s|%h|$2|g" -e 's|%i|demo|g' -e 's|\$\$|$|g'
}
failures=0
# Runs the check with the environment that systemd would have read and
# compares what it says; an empty EXPECTED means that it passes silently.
expect() {  # SCRIPT EXPECTED [VAR=VALUE]
    script=$1 expected=$2
    shift 2
    status=0
    said=$(env -u SKARNFS_MOUNTPOINT "$@" sh -c "$script" 2>&1) || status=$?
    if [ -z "$expected" ]; then
        [ "$status" -eq 0 ] && [ -z "$said" ] && return 0
    else
        [ "$status" -ne 0 ] && [ "$said" = "$expected" ] && return 0
    fi
    echo "with '$*': status $status, said: $said" >&2
    echo "  expected: ${expected:-(nothing, status 0)}" >&2
    failures=$((failures + 1))
}

home=$work/home
conf=$home/.config/skarnfs
user_check=$(start_check "$units/user/skarnfs@.service" "$home")
[ -n "$user_check" ] || fail "no ExecStartPre=/bin/sh -c check in the user unit"
mkdir -p "$home"
expect "$user_check" "skarnfs@demo: no skarn file $conf/demo/site.lua: put the configuration in $conf/demo/"
mkdir -p "$conf/demo" && : >"$conf/demo/site.lua"
expect "$user_check" "skarnfs@demo: no $conf/demo.env: create it with the line SKARNFS_MOUNTPOINT=DIR, DIR relative to $home"
: >"$conf/demo.env"
bad_mountpoint="skarnfs@demo: set SKARNFS_MOUNTPOINT in $conf/demo.env to a directory relative to $home"
expect "$user_check" "$bad_mountpoint"
expect "$user_check" "$bad_mountpoint" SKARNFS_MOUNTPOINT=/mnt/cfg
expect "$user_check" "" SKARNFS_MOUNTPOINT=cfg/demo

# The system unit's paths below /etc/skarnfs, moved into the work directory.
etc=$work/etc/skarnfs
system_check=$(start_check "$units/system/skarnfs@.service" /root | sed "s|/etc/skarnfs|$etc|g")
[ -n "$system_check" ] || fail "no ExecStartPre=/bin/sh -c check in the system unit"
default_mountpoint=$(sed -n 's|^Environment=SKARNFS_MOUNTPOINT=\([^ ]*\) .*|\1|p' "$units/system/skarnfs@.service" | sed 's|%i|demo|g')
[ "$default_mountpoint" = /run/skarnfs/demo ] || fail "the system unit's default mount point is '$default_mountpoint'"
expect "$system_check" "skarnfs@demo: no skarn file $etc/demo/site.lua: put the configuration in $etc/demo/" \
    SKARNFS_MOUNTPOINT="$default_mountpoint"
mkdir -p "$etc/demo" && : >"$etc/demo/site.lua"
expect "$system_check" "" SKARNFS_MOUNTPOINT="$default_mountpoint"
expect "$system_check" "skarnfs@demo: SKARNFS_MOUNTPOINT in $etc/demo.env must be an absolute path" \
    SKARNFS_MOUNTPOINT=srv/demo

[ "$failures" -eq 0 ] || fail "$failures start checks said something else"
echo "PASS: the start checks of both units name what is missing"

# The drop-in, over Debian's own nginx.service, with the system unit that
# it requires in the same search path.
nginx_unit=
for d in /usr/lib/systemd/system /lib/systemd/system; do
    [ -f "$d/nginx.service" ] && { nginx_unit=$d/nginx.service; break; }
done
[ -n "$nginx_unit" ] || skip "nginx.service not installed (scripts/setup-deps installs nginx); the nginx drop-in is unchecked"
cp "$nginx_unit" "$work/units/nginx.service"
cp "$units/nginx-skarnfs.conf" "$work/units/nginx.service.d/skarnfs.conf"
out=$(SYSTEMD_UNIT_PATH=$work/units: systemd-analyze --man=no verify nginx.service 2>&1) ||
    fail "systemd-analyze verify nginx.service with the drop-in failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify nginx.service with the drop-in: $out"
echo "PASS: nginx.service with the drop-in verifies, requiring skarnfs@nginx.service"
