#!/bin/sh
# markdown_check.py against fixtures: each broken one must fail with the
# fault it plants, and the one in order must pass, so that the check of the
# real documentation (docs.markdown) can fail, and fails only for real faults.
#
# usage: markdown_check_test.sh SOURCE_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../pkg/lib.sh"
source_dir=$1
command -v cmark >/dev/null 2>&1 || skip "cmark not installed (scripts/setup-deps installs it)"
fixtures=$here/fixtures
out=$(mktemp "${TMPDIR:-/tmp}/skarnfs-mdcheck.XXXXXX")
trap 'rm -f "$out"' EXIT

failures=0
# FIXTURE|a fault the check must report (a fixed string; one line each)
while IFS='|' read -r fixture expected; do
    [ -n "$fixture" ] || continue
    if /usr/bin/python3 "$here/markdown_check.py" "$source_dir" "$fixtures/$fixture" >"$out" 2>&1; then
        echo "FAIL: $fixture passed the check; expected: $expected" >&2
        failures=$((failures + 1))
    elif ! grep -qF -- "$expected" "$out"; then
        echo "FAIL: $fixture: expected a fault '$expected', got:" >&2
        cat "$out" >&2
        failures=$((failures + 1))
    fi
done <<'TABLE'
fence_closed_by_text.md|fence_closed_by_text.md:7: a fence that is never closed
fence_closed_by_text.md|heading shown as text inside that code block: ## The next section
fence_closed_by_list_end.md|fence_closed_by_list_end.md:5: a fence that ends without its closing fence
indented_heading.md|indented_heading.md:5: a code block that is not a closed fence
indented_heading.md|heading shown as text inside that code block: ## Not a heading, but code
broken_links.md|link to a file that does not exist: no-such-page.md
broken_links.md|link to an anchor that tests/docs/fixtures/broken_links.md does not have: #no-such-heading
broken_links.md|does not have: good.md#no-such-heading
broken_links.md|link to a file that does not exist: no-such-image.png
missing_path.md|repository path that does not exist: contrib/systemd/skarnfs@.service
missing_path.md|repository path that does not exist: tests/docs/fixtures/no-such-fixture.md
TABLE

if ! /usr/bin/python3 "$here/markdown_check.py" "$source_dir" "$fixtures/good.md" >"$out" 2>&1; then
    echo "FAIL: good.md, which is in order, failed the check:" >&2
    cat "$out" >&2
    failures=$((failures + 1))
fi
# The summary counts every fault: a broken fixture reports no more than it plants.
for f in broken_links.md:4 missing_path.md:2 fence_closed_by_text.md:2 indented_heading.md:2 \
         fence_closed_by_list_end.md:1; do
    /usr/bin/python3 "$here/markdown_check.py" "$source_dir" "$fixtures/${f%:*}" >"$out" 2>&1 || true
    grep -qF "1 Markdown files checked, ${f#*:} faults" "$out" || {
        echo "FAIL: ${f%:*}: expected exactly ${f#*:} faults, got:" >&2
        cat "$out" >&2
        failures=$((failures + 1))
    }
done
[ "$failures" = 0 ] || fail "$failures expectations not met"
echo "PASS: every planted fault reported, the fixture in order passes"
