#!/bin/sh
# "./dev run MOUNTPOINT" mounts the quickstart example on MOUNTPOINT taken
# from the directory it was given in, although the script changes into the
# example's directory before it starts skarnfs. The script runs from a copy
# of the tree with stand-ins for setup-deps and cmake (the "build" copies the
# binary under test), so the check installs and builds nothing.
# usage: dev_run_test.sh SOURCE_DIR SKARNFS_BINARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

source_dir=$1
binary=$2
require_fuse

work=$(make_workdir devrun)
mnt=$work/cwd/mnt2
mount_pid=
trap 'cleanup_mount "$mnt"; cleanup_mount "$work/tree/examples/quickstart/mnt2"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

mkdir -p "$work/tree/scripts" "$work/tree/examples" "$work/bin" "$work/cwd"
cp "$source_dir/dev" "$work/tree/dev"
cp -R "$source_dir/examples/quickstart" "$work/tree/examples/quickstart"
cat >"$work/tree/scripts/setup-deps" <<EOF
#!/bin/sh
echo "\$*" >>"$work/setup-deps.args"
EOF
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
# cmake --build --preset run ...: the binary under test stands in for the
# build, in the preset's directory.
if [ "\$1" = --build ] && [ "\$2" = --preset ] && [ "\$3" = run ]; then
    mkdir -p "$work/tree/build-run/skarnfs" && cp "$binary" "$work/tree/build-run/skarnfs/skarnfs"
fi
EOF
chmod +x "$work/tree/dev" "$work/tree/scripts/setup-deps" "$work/bin/cmake"

# The script execs skarnfs, so its process is the mount's.
(cd "$work/cwd" && PATH=$work/bin:$PATH exec ./../tree/dev run mnt2) 2>"$work/dev.log" &
mount_pid=$!
tries=0
while ! is_mounted "$mnt"; do
    if ! kill -0 "$mount_pid" 2>/dev/null; then
        wait "$mount_pid" || true
        mount_pid=
        cat "$work/dev.log" >&2
        is_mounted "$work/tree/examples/quickstart/mnt2" && fail "mounted inside examples/quickstart instead"
        fail "./dev run ended before the mount appeared at $mnt"
    fi
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || { cat "$work/dev.log" >&2; fail "no mount at $mnt after 10 s"; }
    sleep 0.1
done
[ ! -e "$work/tree/examples/quickstart/mnt2" ] || fail "./dev run created mnt2 inside examples/quickstart"
[ "$(cat "$work/setup-deps.args")" = build ] || fail "setup-deps was asked for '$(cat "$work/setup-deps.args")', not build"
grep -qF "mounting examples/quickstart at $mnt;" "$work/dev.log" || { cat "$work/dev.log" >&2; fail "the hint names another directory"; }

first=$(timeout 10 head -n 1 "$mnt/motd") || fail "reading motd from the mount failed"
[ "$first" = "Hello, world!" ] || fail "motd begins with '$first'"

fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
wait_mount_exit
[ "$mount_status" -eq 0 ] || { cat "$work/dev.log" >&2; fail "./dev run exited with $mount_status"; }
echo "PASS: ./dev run mnt2 mounted on $mnt"
