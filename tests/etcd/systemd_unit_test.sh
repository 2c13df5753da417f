#!/bin/sh
# skarn-etcd@.service: systemd accepts it beside skarnfs@.service without a
# single remark, it is bound to the mount of the same instance, and it runs
# `skarn etcd` on that mount with the options of its environment file.
# usage: systemd_unit_test.sh CONTRIB_SYSTEMD_DIR SKARN_BINARY SKARNFS_BINARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../pkg/lib.sh"

units=$1
skarn=$2
skarnfs=$3
unit=$units/system/skarn-etcd@.service
command -v systemd-analyze >/dev/null 2>&1 || skip "systemd-analyze not installed (scripts/setup-deps installs systemd)"

for line in 'BindsTo=skarnfs@%i.service' 'After=skarnfs@%i.service network-online.target' \
    'WantedBy=skarnfs@%i.service' 'ExecStart=skarn etcd ${SKARNFS_MOUNTPOINT} $SKARN_ETCD_ARGS' \
    'EnvironmentFile=-/etc/skarnfs/%i.env' 'EnvironmentFile=/etc/skarnfs/%i.etcd.env'; do
    grep -qxF "$line" "$unit" || fail "$unit lacks the line: $line"
done
echo "PASS: bound to skarnfs@NAME and runs skarn etcd on its mount point"

work=$(mktemp -d "${TMPDIR:-/tmp}/skarn-etcd-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The units run bare program names from the system's search path; here they
# run the built binaries, so that the check needs no installed copy.
sed "s|^ExecStart=skarnfs |ExecStart=$skarnfs |" "$units/system/skarnfs@.service" >"$work/skarnfs@.service"
cp "$work/skarnfs@.service" "$work/skarnfs@test.service"
sed "s|^ExecStart=skarn |ExecStart=$skarn |" "$unit" >"$work/skarn-etcd@test.service"
# --man=no: the man page named in Documentation= is not installed here.
out=$(cd "$work" && systemd-analyze --man=no verify ./skarn-etcd@test.service 2>&1) ||
    fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
echo "PASS: systemd-analyze verify of skarn-etcd@.service is clean"
