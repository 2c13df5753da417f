#!/bin/sh
# Configures and builds the program afresh in a temporary directory, makes
# the Debian package there with CPack, installs it into this machine with dpkg, checks what a user gets (the man page, the systemd unit, the
# installed quickstart example served by the installed binary) and removes
# the package again, so that the machine is left as it was found, also when a
# check fails.
#
# usage: deb_test.sh SOURCE_DIR SANITIZE
#   SOURCE_DIR  the project's source tree
#   SANITIZE    ON when run from a sanitizer build's test suite; skipped
#               there, since the plain build's suite runs the same test
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

source_dir=$1
sanitize=${2:-OFF}

[ "$sanitize" != ON ] || skip "sanitizer build; the plain build's suite packages and installs"
require_root "installing a package with dpkg"
for tool in cmake cpack dpkg dpkg-deb dpkg-shlibdeps fakeroot file; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (scripts/setup-deps installs it)"
done
require_fuse
# Never touch an installation the test did not make.
if dpkg-query -W -f='${db:Status-Status}' skarnfs 2>/dev/null | grep -qv '^not-installed$'; then
    skip "a skarnfs package is already on this machine; leaving it alone"
fi
[ ! -e /usr/bin/skarnfs ] || skip "/usr/bin/skarnfs exists outside dpkg; leaving it alone"

work=$(make_workdir deb)
mnt=$work/mnt
installed=0
mount_pid=

cleanup() {
    set +e
    cleanup_mount "$mnt"
    if [ "$installed" = 1 ]; then
        dpkg --purge skarnfs >"$work/purge.log" 2>&1 || {
            cat "$work/purge.log" >&2
            echo "WARNING: could not remove the skarnfs package" >&2
        }
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---- build the package in a tree of its own ----
# A build tree that other tests use at the same time is never touched, and the
# package holds a plain build whatever options that tree has.
jobs=$(nproc 2>/dev/null || echo 2)
if ! { cmake -S "$source_dir" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
             -DSKARNFS_TESTS=OFF -DSKARNFS_BENCH=OFF &&
       cmake --build "$work/build" -j "$jobs" &&
       (cd "$work/build" && cpack -B "$work/out"); } >"$work/build.log" 2>&1; then
    tail -n 50 "$work/build.log" >&2
    fail "building the package failed"
fi
set -- "$work"/out/skarnfs_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { ls -l "$work/out" >&2; fail "expected one skarnfs_*.deb"; }
deb=$1
echo "built $(basename "$deb")"

depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for dep in libfuse3-3 libluajit-5.1-2 fuse3; do
    echo "$depends" | grep -Eq "(^|, )$dep( |,|$)" || fail "package does not depend on $dep"
done
[ "$(dpkg-deb --field "$deb" Section)" = utils ] || fail "Section is not utils"
[ -n "$(dpkg-deb --field "$deb" Maintainer)" ] || fail "no Maintainer field"

dpkg-deb --contents "$deb" | awk '{ print $NF }' >"$work/contents"
for path in ./usr/bin/skarnfs ./usr/bin/skarn \
            ./usr/share/man/man1/skarnfs.1.gz ./usr/share/man/man1/skarn.1.gz \
            ./usr/share/bash-completion/completions/skarn \
            ./usr/share/doc/skarnfs/examples/quickstart/site.lua \
            ./usr/share/skarnfs/lua/skarnfs.lua \
            ./usr/lib/systemd/user/skarnfs@.service \
            ./usr/lib/systemd/system/skarnfs@.service; do
    grep -qxF "$path" "$work/contents" || { cat "$work/contents" >&2; fail "package lacks $path"; }
done

# ---- install ----
installed=1
# Tells the clean-up run before the next tests to purge the package if this
# script is killed (SIGKILL runs no trap).
: >"$work/installed-by-deb-test"
# The include options override a dpkg configuration (common in container
# images) that drops man pages and /usr/share/doc.
if ! dpkg --path-include='/usr/share/man/man1/skarnfs.1.gz' --path-include='/usr/share/man/man1/skarn.1.gz' \
          --path-include='/usr/share/doc/skarnfs/*' \
          -i "$deb" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    fail "dpkg -i failed"
fi
echo "installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' skarnfs)"

[ -x /usr/bin/skarnfs ] || fail "/usr/bin/skarnfs not installed"
manpath=$(man -w skarnfs 2>/dev/null || true)
[ "$manpath" = /usr/share/man/man1/skarnfs.1.gz ] || fail "man -w skarnfs gave '$manpath'"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings skarnfs 2>&1 >/dev/null)
[ -z "$man_warnings" ] || fail "installed man page renders with warnings: $man_warnings"
echo "man -w skarnfs: $manpath"

if command -v luajit >/dev/null 2>&1; then
    luajit -e 'dofile("/usr/share/skarnfs/lua/skarnfs.lua")' || fail "installed Lua definitions do not load"
fi

# The installed unit, with the installed binary and man page in place, must
# verify without a single remark.
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir "$work/run"
    verify=$(XDG_RUNTIME_DIR=$work/run systemd-analyze --user verify skarnfs@pkgtest.service 2>&1) ||
        fail "systemd-analyze verify failed: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
    echo "systemd-analyze --user verify skarnfs@pkgtest.service: clean"
    verify=$(systemd-analyze verify skarnfs@pkgtest.service 2>&1) ||
        fail "systemd-analyze verify (system) failed: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify (system): $verify"
    echo "systemd-analyze verify skarnfs@pkgtest.service: clean"
else
    echo "note: systemd-analyze not installed; unit not verified"
fi

# ---- serve the installed example with the installed binary ----
# As the README says: copied out of the read-only /usr/share/doc first.
installed_example=/usr/share/doc/skarnfs/examples/quickstart
example=$work/quickstart
cp -r "$installed_example" "$example"
# The installed skarn checks the same example without a mount.
(cd "$example" && /usr/bin/skarn check site.lua >"$work/check.out" 2>"$work/check.log") ||
    { cat "$work/check.log" >&2; fail "skarn check of the installed example failed"; }
grep -qx '7 files: 7 ok, 0 failed' "$work/check.out" || fail "skarn check printed: $(cat "$work/check.out")"
mkdir "$mnt"
start_mount /usr/bin/skarnfs "$example/site.lua" "$mnt" "$work/skarnfs.log"

motd=$(timeout 10 cat "$mnt/motd") || fail "reading motd from the mount failed"
first=$(printf '%s\n' "$motd" | head -n 1)
[ "$first" = "Hello, world!" ] || fail "motd begins with '$first'"
timeout 10 cat "$mnt/README.txt" >"$work/readme" || fail "reading README.txt failed"
cmp -s "$work/readme" "$example/README.txt" || fail "README.txt in the mount differs from its source"

printf 'sk.opt.user = "package"\n' >"$mnt/_skfs/eval" || fail "writing _skfs/eval failed"
first=$(timeout 10 cat "$mnt/motd" | head -n 1)
[ "$first" = "Hello, package!" ] || fail "after eval, motd begins with '$first'"
echo "mounted the installed example: motd and README.txt read, eval applied"

fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
wait_mount_exit
[ "$mount_status" -eq 0 ] || { cat "$work/skarnfs.log" >&2; fail "skarnfs exited with $mount_status"; }
grep -qx 'I: unmounted' "$work/skarnfs.log" || { cat "$work/skarnfs.log" >&2; fail "no 'I: unmounted' in the log"; }

# ---- remove; the machine must be as it was ----
if ! dpkg --purge skarnfs >"$work/purge.log" 2>&1; then
    cat "$work/purge.log" >&2
    fail "dpkg --purge failed"
fi
installed=0
rm -f "$work/installed-by-deb-test"
for path in /usr/bin/skarnfs /usr/bin/skarn /usr/share/man/man1/skarn.1.gz \
            /usr/share/bash-completion/completions/skarn /usr/share/man/man1/skarnfs.1.gz /usr/share/doc/skarnfs \
            /usr/share/skarnfs /usr/lib/systemd/user/skarnfs@.service \
            /usr/lib/systemd/system/skarnfs@.service; do
    [ ! -e "$path" ] || fail "$path left behind after dpkg --purge"
done
echo "removed again; nothing left behind"
echo "PASS"
