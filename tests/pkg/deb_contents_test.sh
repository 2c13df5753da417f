#!/bin/sh
# The Debian package holds what Debian's tools expect, whoever builds it and
# from whatever checkout: built here from a copy of the sources made under
# umask 077 (files 0600, directories 0700, as a cautious user's clone has
# them), and with that umask, it must still give 0755 directories, 0644
# files and 0755 programs and scripts, all owned by root; its changelog must
# name the package's version; and lintian must find no error but the
# missing copyright file (the project has no licence yet). Needs no root:
# nothing is installed.
#
# usage: deb_contents_test.sh SOURCE_DIR SANITIZE
#   SANITIZE    ON when run from a sanitizer build's test suite; skipped
#               there, since the plain build's suite runs the same test
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

source_dir=$1
sanitize=${2:-OFF}
[ "$sanitize" != ON ] || skip "sanitizer build; the plain build's suite builds the package"
for tool in cmake cpack dpkg-deb dpkg-parsechangelog gzip; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (scripts/setup-deps installs it)"
done

umask 077
work=$(make_workdir debmodes)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# What a build without tests and benchmarks reads, copied without its modes.
mkdir "$work/src"
(cd "$source_dir" && tar -cf - --no-same-permissions CMakeLists.txt cmake libsk skarnfs skarn doc contrib examples) |
    (cd "$work/src" && tar -xf - --no-same-permissions)
# A script that the package copies as it is, next to templates that only
# look like scripts (a template sets its mode when rendered).
printf '#!/bin/sh\necho hello\n' >"$work/src/examples/quickstart/hello.sh"
[ "$(stat -c %a "$work/src/examples/quickstart/site.lua")" = 600 ] || fail "the copy kept wider modes; the check would prove nothing"

jobs=$(nproc 2>/dev/null || echo 2)
if ! { cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
             -DSKARNFS_TESTS=OFF -DSKARNFS_BENCH=OFF &&
       cmake --build "$work/build" -j "$jobs" &&
       (cd "$work/build" && cpack -G DEB -B "$work/out"); } >"$work/build.log" 2>&1; then
    tail -n 50 "$work/build.log" >&2
    fail "building the package failed"
fi
set -- "$work"/out/skarnfs_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { ls -l "$work/out" >&2; fail "expected one skarnfs_*.deb"; }
deb=$1
echo "built $(basename "$deb")"

# ---- modes and owners ----
dpkg-deb --contents "$deb" >"$work/contents"
awk '
    { mode = $1; owner = $2; path = $NF }
    owner != "root/root" { print "owner " owner ": " path; bad = 1 }
    mode ~ /^d/ && mode != "drwxr-xr-x" { print mode " " path; bad = 1 }
    mode ~ /^-/ {
        want = (path == "./usr/bin/skarnfs" || path == "./usr/bin/skarn" || path ~ /\/examples\/quickstart\/hello\.sh$/) ? "-rwxr-xr-x" : "-rw-r--r--"
        if (mode != want) { print mode " (want " want ") " path; bad = 1 }
    }
    END { exit bad }' "$work/contents" >"$work/badmodes" || {
    cat "$work/badmodes" >&2
    fail "entries of the package with unexpected modes or owners"
}
grep -q '/examples/quickstart/hello.sh$' "$work/contents" || fail "the fixture script is not in the package"
echo "PASS: directories 0755, files 0644, the program and scripts 0755, all root's"

# ---- changelog ----
grep -q ' ./usr/share/doc/skarnfs/changelog.Debian.gz$' "$work/contents" || fail "no changelog.Debian.gz in the package"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
gzip -dc "$work/unpacked/usr/share/doc/skarnfs/changelog.Debian.gz" >"$work/changelog"
cmp -s "$work/changelog" "$source_dir/contrib/debian/changelog" || fail "the packaged changelog differs from contrib/debian/changelog"
logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
version=$(dpkg-deb --field "$deb" Version)
[ "$logged" = "$version" ] || fail "the changelog's latest entry is $logged, the package is $version: add an entry"
echo "PASS: changelog.Debian.gz is there, its latest entry is $version"

# ---- lintian ----
command -v lintian >/dev/null 2>&1 ||
    skip "lintian not installed (apt-get install --no-install-recommends lintian); modes and changelog were checked"
status=0
lintian --fail-on error --suppress-tags no-copyright-file "$deb" >"$work/lintian" 2>&1 || status=$?
grep -v 'running with root privileges is not recommended' "$work/lintian" || true
[ "$status" -eq 0 ] || fail "lintian found errors (exit status $status)"
echo "PASS: lintian: no errors besides the missing copyright file"
