#!/bin/sh
# `cmake --install` of a build directory, into a temporary DESTDIR with the
# default prefix, so that the paths are the ones a source install gives
# (PREFIX=/usr/local unless the build set another).
#
# usage: cmake_install_test.sh SOURCE_DIR BUILD_DIR [program-only SANITIZE]
#   BUILD_DIR     installed as it is (the build directory the suite runs in)
#   program-only  instead, configure SOURCE_DIR afresh in a temporary
#                 directory without tests and benchmarks and build only the
#                 targets skarnfs and skarn, as the run preset (./dev run) does, then
#                 install that; skipped when SANITIZE is ON (a sanitizer
#                 build's suite), since the plain suite builds the same tree
#
# Checks that the install succeeds and that every file of the install rules
# is there: the program (executable), the man page (the gzip of
# doc/skarnfs.1), the changelog, the Lua definitions, both systemd units,
# the nginx drop-in and every file of examples/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../pkg/lib.sh"

source_dir=$1
build_dir=$2
mode=${3:-}
sanitize=${4:-OFF}

for tool in cmake gzip; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not installed (scripts/setup-deps installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/skarnfs-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

if [ "$mode" = program-only ]; then
    [ "$sanitize" != ON ] || skip "sanitizer build; the plain build's suite builds and installs the program alone"
    build_dir=$work/build
    jobs=$(nproc 2>/dev/null || echo 2)
    [ "$jobs" -le 4 ] || jobs=4
    if ! { cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                 -DSKARNFS_TESTS=OFF -DSKARNFS_BENCH=OFF &&
           cmake --build "$build_dir" --target skarnfs skarn -j "$jobs"; } >"$work/build.log" 2>&1; then
        tail -n 50 "$work/build.log" >&2
        fail "building the targets skarnfs and skarn alone failed"
    fi
fi

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
[ -n "$prefix" ] || fail "no CMAKE_INSTALL_PREFIX in $build_dir/CMakeCache.txt"
dest=$work/dest
if ! DESTDIR=$dest cmake --install "$build_dir" >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    fail "DESTDIR=$dest cmake --install $build_dir failed"
fi
root=$dest$prefix
doc=$root/share/doc/skarnfs

missing=
for f in bin/skarnfs bin/skarn share/man/man1/skarnfs.1.gz share/man/man1/skarn.1.gz \
         share/bash-completion/completions/skarn share/doc/skarnfs/changelog.Debian.gz \
         share/skarnfs/lua/skarnfs.lua lib/systemd/user/skarnfs@.service \
         lib/systemd/system/skarnfs@.service share/doc/skarnfs/nginx-skarnfs.conf; do
    [ -f "$root/$f" ] || missing="$missing $f"
done
(cd "$source_dir/examples" && find . -type f) | while IFS= read -r f; do
    [ -f "$doc/examples/$f" ] || echo "share/doc/skarnfs/examples/${f#./}"
done >"$work/missing-examples"
missing="$missing $(tr '\n' ' ' <"$work/missing-examples")"
[ -z "$(echo $missing)" ] || fail "not installed below $prefix:$missing"

for p in skarnfs skarn; do
    [ -x "$root/bin/$p" ] || fail "$prefix/bin/$p is not executable"
done
gzip -dc "$root/share/man/man1/skarnfs.1.gz" | cmp -s - "$source_dir/doc/skarnfs.1" ||
    fail "$prefix/share/man/man1/skarnfs.1.gz is not the gzip of doc/skarnfs.1"
cmp -s "$doc/nginx-skarnfs.conf" "$source_dir/contrib/systemd/nginx-skarnfs.conf" ||
    fail "$prefix/share/doc/skarnfs/nginx-skarnfs.conf differs from contrib/systemd/nginx-skarnfs.conf"

echo "PASS: cmake --install ${mode:+($mode) }put every file below DESTDIR$prefix"
