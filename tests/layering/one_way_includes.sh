#!/bin/sh
# The layers point one way. The engine (libsk/) includes no FUSE header and
# nothing of the program; the program (skarnfs/) includes no Lua or LuaJIT
# header and none of the engine's Lua-side units (the tokenizer, the code
# generator, the render pipeline, the natives): it talks to the engine
# through the site. Usage: one_way_includes.sh SOURCE_DIR
set -eu
src=$1
status=0

engine=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](fuse|skfs/)' "$src/libsk" || true)
if [ -n "$engine" ]; then
    echo "FAIL: the engine includes FUSE or program headers:" >&2
    echo "$engine" >&2
    status=1
fi

program=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](lua|lualib|lauxlib|luajit|luaconf|sk/(api|chunk|declare|json|lua_access|compiler|parser|render|template_object))[.a-z_]*[>"]' "$src/skarnfs" || true)
if [ -n "$program" ]; then
    echo "FAIL: the program includes Lua or engine-internal headers:" >&2
    echo "$program" >&2
    status=1
fi

# The check itself must see the includes it is about.
grep -rqE '#include "sk/site.hpp"' "$src/skarnfs" || { echo "FAIL: no include of the site found in skarnfs/" >&2; status=1; }
exit $status
