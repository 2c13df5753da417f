#!/bin/sh
# The layers point one way. The engine (libsk/) includes no FUSE header and
# nothing of the program; the program (skarnfs/) includes no Lua or LuaJIT
# header and none of the engine's Lua-side units (the tokenizer, the code
# generator, the render pipeline, the natives): it talks to the engine
# through the site. Besides the direct includes, every skfs/ header and
# every skarnfs/ source is compiled with -M (the include flags of the build,
# pkg-config's for fuse3 and luajit), and none of them may depend on a Lua
# header by way of another header. Usage: one_way_includes.sh SOURCE_DIR
# [CXX]
set -eu
src=$1
cxx=${2:-c++}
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

# What each unit of the program pulls in, through every header on the way.
flags="-std=c++20 -DFUSE_USE_VERSION=31 -I$src/libsk/include -I$src/skarnfs/include $(pkg-config --cflags fuse3 luajit)"
checked=0
for unit in "$src"/skarnfs/include/skfs/*.hpp "$src"/skarnfs/*.cpp; do
    # shellcheck disable=SC2086
    if ! deps=$("$cxx" $flags -x c++ -M "$unit" 2>&1); then
        echo "FAIL: cannot list the dependencies of $unit:" >&2
        echo "$deps" >&2
        status=1
        continue
    fi
    checked=$((checked + 1))
    lua=$(printf '%s\n' "$deps" | tr ' \\' '\n\n' | grep -E '(^|/)(lua\.h|lua\.hpp|lauxlib\.h|lualib\.h|luaconf\.h|luajit\.h)$|/luajit[^/]*/' || true)
    if [ -n "$lua" ]; then
        echo "FAIL: $unit depends on a Lua header:" >&2
        echo "$lua" | sort -u >&2
        status=1
    fi
done
[ "$checked" -gt 0 ] || { echo "FAIL: no unit of skarnfs/ was compiled" >&2; status=1; }

# The check itself must see the includes it is about.
grep -rqE '#include "sk/site.hpp"' "$src/skarnfs" || { echo "FAIL: no include of the site found in skarnfs/" >&2; status=1; }
exit $status
