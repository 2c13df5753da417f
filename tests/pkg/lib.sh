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

# Skips unless a FUSE mount can work here: the built fuse_probe (named by
# SKARNFS_FUSE_PROBE, which CTest sets) makes the same check as the
# end-to-end tests and prints the reason when it fails.
require_fuse() {
    [ -n "${SKARNFS_FUSE_PROBE:-}" ] || fail "SKARNFS_FUSE_PROBE does not name the fuse_probe program (run through ctest)"
    probe_status=0
    reason=$("$SKARNFS_FUSE_PROBE") || probe_status=$?
    case $probe_status in
    0) ;;
    77) skip "$reason" ;;
    *) fail "$SKARNFS_FUSE_PROBE exited with $probe_status: $reason" ;;
    esac
}

# Skips unless running as root, saying what needs it.
require_root() {  # WHAT
    [ "$(id -u)" -eq 0 ] || skip "$1 needs root"
}

# Makes a fresh work directory in /tmp and prints its path. Its name carries
# this shell's process id, so that the clean-up run before the tests
# (tests/cleanup/stale_runs.cpp) removes it, and detaches what is mounted in
# it, when a killed test left it behind, and never while the test runs.
make_workdir() {  # NAME
    mktemp -d "/tmp/skarnfs-pkg-$$-$1.XXXXXX"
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
