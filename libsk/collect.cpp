#include "sk/collect.hpp"

#include <malloc.h>

#include <lua.hpp>

#include "sk/interrupt.hpp"

namespace sk {

namespace {

int collectAll(lua_State* L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

}  // namespace

std::size_t luaHeapBytes(lua_State* L) noexcept {
    return static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
           static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

void collectGarbage(lua_State* L) noexcept {
    const int top = lua_gettop(L);
    {
        interrupt::Scope running(L);
        lua_cpcall(L, collectAll, nullptr);
    }
    lua_settop(L, top);
}

bool collectLargeGarbage(lua_State* L, std::size_t before) noexcept {
    const std::size_t now = luaHeapBytes(L);
    if (now < before || now - before < kLargeGarbage || now - before < before / 2) return false;
    collectGarbage(L);
    // Each cycle also halves LuaJIT's string buffer, which a large string
    // built by the render (string.rep, s:upper(), table.concat, ...) grew to
    // its size or more: go on while a cycle still gives back much.
    for (int i = 0; i < 8; ++i) {
        const std::size_t was = luaHeapBytes(L);
        collectGarbage(L);
        const std::size_t is = luaHeapBytes(L);
        if (is >= was || was - is < kLargeGarbage / 4) break;
    }
    return true;
}

void trimHeap() noexcept { ::malloc_trim(0); }

}  // namespace sk
