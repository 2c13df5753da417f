#!/bin/sh
# The documentation describes the API the program really offers: a mount of
# the built binary lists the functions of sk and the methods of tmpl as the
# interpreter holds them, and the Lua definitions and the man page must name
# exactly those.
# usage: lua_api_test.sh SKARNFS_BINARY DEFINITIONS MANPAGE
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

binary=$1
defs=$2
manpage=$3
command -v luajit >/dev/null 2>&1 || skip "luajit not installed (scripts/setup-deps installs it)"
require_fuse

work=$(make_workdir api)
mnt=$work/mnt
mount_pid=
trap 'cleanup_mount "$mnt"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
mkdir "$mnt"

cat >"$work/probe.lua" <<'LUA'
-- Lists, one per line and sorted, the functions in a table; with `methods`
-- set, leaves out metamethods.
function api_names(t, methods)
  local out = {}
  for k, v in pairs(t) do
    if type(v) == "function" and not (methods and k:sub(1, 2) == "__") then
      out[#out + 1] = k
    end
  end
  table.sort(out)
  return table.concat(out, "\n") .. "\n"
end
sk.addString("sk_api", api_names(sk))
sk.addString("tmpl_api", "<% api_names(getmetatable(tmpl), true) %>")
LUA

start_mount "$binary" "$work/probe.lua" "$mnt" "$work/skarnfs.log"
timeout 10 cat "$mnt/sk_api" >"$work/sk_api" || fail "reading sk_api failed"
timeout 10 cat "$mnt/tmpl_api" >"$work/tmpl_api" || fail "reading tmpl_api failed"
fusermount3 -u "$mnt"
wait_mount_exit
[ -s "$work/sk_api" ] && [ -s "$work/tmpl_api" ] || fail "the mount listed no functions"

# The same lists from the definitions file.
luajit - "$defs" "$work" <<'LUA'
local path, work = ...
dofile(path)
local function names(t)
  local out = {}
  for k, v in pairs(t) do if type(v) == "function" then out[#out + 1] = k end end
  table.sort(out)
  return table.concat(out, "\n") .. "\n"
end
assert(io.open(work .. "/defs_sk_api", "w")):write(names(sk))
assert(io.open(work .. "/defs_tmpl_api", "w")):write(names(tmpl))
LUA

status=0
diff -u "$work/sk_api" "$work/defs_sk_api" || { echo "sk functions differ from $defs" >&2; status=1; }
diff -u "$work/tmpl_api" "$work/defs_tmpl_api" || { echo "tmpl methods differ from $defs" >&2; status=1; }

# The man page documents each of them as sk.NAME( and tmpl:NAME(.
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$manpage" 2>/dev/null)
while read -r name; do
    printf '%s\n' "$text" | grep -qF "sk.$name(" || { echo "man page lacks sk.$name" >&2; status=1; }
done <"$work/sk_api"
while read -r name; do
    printf '%s\n' "$text" | grep -qF "tmpl:$name(" || { echo "man page lacks tmpl:$name" >&2; status=1; }
done <"$work/tmpl_api"

[ "$status" -eq 0 ] || fail "documentation and program disagree"
echo "PASS: sk: $(tr '\n' ' ' <"$work/sk_api")"
echo "      tmpl: $(tr '\n' ' ' <"$work/tmpl_api")"
