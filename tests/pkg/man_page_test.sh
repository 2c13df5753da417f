#!/bin/sh
# The man page must render without a single warning from man-db and groff,
# and have the sections a reader looks for (skarnfs(1)'s unless given).
# usage: man_page_test.sh MANPAGE [SECTION]...
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

page=$1
shift
[ $# -gt 0 ] || set -- NAME SYNOPSIS DESCRIPTION OPTIONS "THE MOUNTED TREE" TEMPLATES \
                       "EXIT STATUS" LOG FILES EXAMPLES "SEE ALSO"
[ -f "$page" ] || fail "no man page at $page"
checked=0

if command -v groff >/dev/null 2>&1; then
    out=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $out"
    [ -z "$out" ] || fail "groff -man -ww: $out"
    checked=1
fi
if command -v man >/dev/null 2>&1; then
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $out"
    [ -z "$out" ] || fail "man --warnings: $out"
    # Every section a reader looks for is there.
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
    for section in "$@"; do
        printf '%s\n' "$text" | grep -qx "$section" || fail "no section $section"
    done
    checked=1
fi
[ "$checked" = 1 ] || skip "neither groff nor man installed"
echo "PASS: $page renders without warnings"
