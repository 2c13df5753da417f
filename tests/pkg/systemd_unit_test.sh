#!/bin/sh
# systemd accepts the user unit without a single remark. The unit runs a bare
# "skarnfs" from the system's search path; here it is pointed at the built
# binary so that the check does not depend on an installed copy. (The package
# test verifies the installed unit as it is.)
# usage: systemd_unit_test.sh UNIT SKARNFS_BINARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

unit=$1
binary=$2
command -v systemd-analyze >/dev/null 2>&1 || skip "systemd-analyze not installed"
grep -q '^ExecStart=skarnfs ' "$unit" || fail "ExecStart does not run skarnfs"

work=$(mktemp -d "${TMPDIR:-/tmp}/skarnfs-unit.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/run"
sed "s|^ExecStart=skarnfs |ExecStart=$binary |" "$unit" >"$work/skarnfs@test.service"
# --man=no: the man page named in Documentation= is not installed here.
out=$(cd "$work" && XDG_RUNTIME_DIR=$work/run systemd-analyze --user --man=no verify ./skarnfs@test.service 2>&1) ||
    fail "systemd-analyze verify failed: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
echo "PASS: systemd-analyze --user verify is clean"
