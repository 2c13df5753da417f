# Helpers shared by the packaging tests; sourced, not run. POSIX sh.
# Exit status 77 tells CTest that a test was skipped.

skip() {
    echo "SKIP: $*"
    exit 77
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A FUSE mount needs the device and the setuid helper that unmounts.
require_fuse() {
    [ -c /dev/fuse ] || skip "no /dev/fuse on this machine"
    command -v fusermount3 >/dev/null 2>&1 || skip "fusermount3 not installed"
}

is_mounted() {  # MOUNTPOINT
    awk -v m="$1" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# Starts BINARY SKARNFILE MOUNTPOINT in the background with its standard error
# in LOGFILE and waits up to ten seconds for the mount to appear. Sets
# mount_pid. Fails early when the program has already ended.
start_mount() {  # BINARY SKARNFILE MOUNTPOINT LOGFILE
    "$1" "$2" "$3" 2>"$4" &
    mount_pid=$!
    tries=0
    while ! is_mounted "$3"; do
        if ! kill -0 "$mount_pid" 2>/dev/null; then
            wait "$mount_pid" || true
            mount_pid=
            cat "$4" >&2
            fail "$1 ended before the mount appeared"
        fi
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || { cat "$4" >&2; fail "no mount at $3 after 10 s"; }
        sleep 0.1
    done
}

# Waits up to ten seconds for mount_pid to end and sets mount_status to its
# exit status.
wait_mount_exit() {
    tries=0
    while kill -0 "$mount_pid" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || fail "skarnfs still running 10 s after the unmount"
        sleep 0.1
    done
    mount_status=0
    wait "$mount_pid" || mount_status=$?
    mount_pid=
}

# Never fails: undoes whatever start_mount left behind.
cleanup_mount() {  # MOUNTPOINT
    if is_mounted "$1"; then fusermount3 -u -z "$1" 2>/dev/null || true; fi
    if [ -n "${mount_pid:-}" ]; then
        kill "$mount_pid" 2>/dev/null || true
        wait "$mount_pid" 2>/dev/null || true
        mount_pid=
    fi
}
