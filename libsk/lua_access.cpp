#include "sk/lua_access.hpp"

#include <algorithm>
#include <cstring>

#include "sk/interrupt.hpp"

namespace sk {

namespace detail {

void raiseHostError(lua_State* L, Error e) {
    char buf[128];
    const std::string_view name = errorName(e);
    int n = std::snprintf(buf, sizeof buf, "Host Error: %.*s", static_cast<int>(name.size()), name.data());
    if (n < 0) n = 0;
    lua_pushlstring(L, buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
    lua_error(L);
    __builtin_unreachable();
}

}  // namespace detail

SkState& getState(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kRegistryState);
    void* p = lua_touserdata(L, -1);
    lua_pop(L, 1);
    return *static_cast<SkState*>(p);
}

std::string_view luaCheckString(lua_State* L, int idx) {
    std::size_t len = 0;
    const char* s = luaL_checklstring(L, idx, &len);
    return {s, len};
}

std::string_view luaToString(lua_State* L, int idx) noexcept {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    if (!s) return {};
    return {s, len};
}

std::string_view luaErrorText(lua_State* L, int idx, ErrorTextRoom& room) noexcept {
    if (lua_type(L, idx) == LUA_TSTRING || lua_type(L, idx) == LUA_TNUMBER) return luaToString(L, idx);
    if (idx < 0 && idx > LUA_REGISTRYINDEX) idx = lua_gettop(L) + idx + 1;
    // As lua.c does: the text of a __tostring metamethod, when it gives a
    // string. The metamethod runs in a protected call (it may raise, or be
    // interrupted), and its text takes the error value's place on the stack
    // so that it lives as long as the view. luaL_getmetafield pushes only
    // values that exist already ("__tostring" is a fixed string of the
    // interpreter), so nothing here raises outside the protected call.
    if (lua_checkstack(L, 2) && luaL_getmetafield(L, idx, "__tostring")) {  // [..., __tostring]
        lua_pushvalue(L, idx);                                                // [..., __tostring, value]
        const int rc = [&] {
            interrupt::Scope running(L);
            return lua_pcall(L, 1, 1, 0);  // [..., text or error]
        }();
        if (rc == 0 && lua_type(L, -1) == LUA_TSTRING) {
            lua_replace(L, idx);
            return luaToString(L, idx);
        }
        lua_pop(L, 1);
    }
    const int n = std::snprintf(room.text, sizeof room.text, "(error object is a %s value)", luaL_typename(L, idx));
    return {room.text, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof room.text - 1) : 0};
}

}  // namespace sk
