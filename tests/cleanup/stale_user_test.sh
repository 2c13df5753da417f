#!/bin/sh
# The clean-up run before the tests removes the test user of a run that was
# killed even while a process still runs as that user (a command a test
# started in a process group of its own outlives a kill of the test's
# group, and userdel refuses a user with processes).
#
# usage: stale_user_test.sh STALE_RUNS
set -eu
here=$(cd "$(dirname "$0")/../pkg" && pwd)
. "$here/lib.sh"

stale_runs=$1
require_root "making a user with useradd"
for tool in useradd userdel setpriv setsid pgrep; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (scripts/setup-deps installs it)"
done

# A process id that no process has: the maker of this user is gone.
pid=$(($(cat /proc/sys/kernel/pid_max) - 1))
while [ -d "/proc/$pid" ]; do pid=$((pid - 1)); done
name="skfstest${pid}x0"

holder=
cleanup() {
    [ -z "$holder" ] || kill -KILL "$holder" 2>/dev/null || true
    if id "$name" >/dev/null 2>&1; then userdel "$name" >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT INT TERM

useradd --system --no-create-home --shell /usr/sbin/nologin "$name"
setsid setpriv --reuid="$name" --regid="$(id -g "$name")" --clear-groups sleep 120 </dev/null >/dev/null 2>&1 &
holder=$!
tries=0
until pgrep -u "$name" >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || fail "no process of $name after 10 s"
    sleep 0.1
done

status=0
out=$("$stale_runs" 2>&1) || status=$?
[ "$status" -eq 0 ] || fail "stale_runs exited with $status: $out"
case $out in
*"ended the processes of the test user $name of an ended run"*) ;;
*) fail "no line about ending the processes of $name in: $out" ;;
esac
case $out in
*"removed the test user $name of an ended run"*) ;;
*) fail "no line about removing $name in: $out" ;;
esac
! id "$name" >/dev/null 2>&1 || fail "$name is still a user"
! kill -0 "$holder" 2>/dev/null || fail "the process of $name still runs"
holder=
echo "PASS: $name and its process are gone"
