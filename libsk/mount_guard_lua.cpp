// The mount guard's side in the interpreter: the standard functions that
// take a path, wrapped (see sk/mount_guard_lua.hpp).
#include "sk/mount_guard_lua.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <lua.hpp>

namespace sk {

namespace {

enum class Refusal : std::uint8_t {
    nilMessageErrno,  // nil, message, error number (like io.open)
    nilMessage,       // nil, message (like loadfile)
    nilMessageOpen,   // nil, message, "open" (like package.loadlib)
    raise,            // a Lua error with the message
};

struct Guarded {
    const char* table;  // a global table, or nullptr for a global function
    const char* field;
    int args[2];  // the arguments that name paths (0: none)
    Refusal refusal;
};

const Guarded kGuarded[] = {
    {"io", "open", {1, 0}, Refusal::nilMessageErrno},
    {"io", "lines", {1, 0}, Refusal::raise},
    {"io", "input", {1, 0}, Refusal::raise},
    {"io", "output", {1, 0}, Refusal::raise},
    {"os", "remove", {1, 0}, Refusal::nilMessageErrno},
    {"os", "rename", {1, 2}, Refusal::nilMessageErrno},
    {nullptr, "dofile", {1, 0}, Refusal::raise},
    {nullptr, "loadfile", {1, 0}, Refusal::nilMessage},
    {"package", "loadlib", {1, 0}, Refusal::nilMessageOpen},
};

// 1: inside the mount, 0: not, -1: out of memory.
int verdict(const MountGuard& guard, std::string_view path) noexcept {
    try {
        return guard.entersMount(path) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

const MountGuard& guardOf(lua_State* L) {
    return *static_cast<const MountGuard*>(lua_touserdata(L, lua_upvalueindex(2)));
}

// Upvalues: the original function, the guard, the index into kGuarded.
int guardedCall(lua_State* L) {
    const MountGuard& guard = guardOf(L);
    const Guarded& wrapped = kGuarded[lua_tointeger(L, lua_upvalueindex(3))];
    for (int arg : wrapped.args) {
        if (arg == 0 || (lua_type(L, arg) != LUA_TSTRING && lua_type(L, arg) != LUA_TNUMBER)) continue;
        std::size_t len = 0;
        const char* path = lua_tolstring(L, arg, &len);
        const int v = verdict(guard, std::string_view(path, len));
        if (v < 0) return luaL_error(L, "not enough memory");
        if (v == 0) continue;
        if (wrapped.refusal == Refusal::raise) return luaL_error(L, kInsideMountFormat, path);
        lua_pushnil(L);
        lua_pushfstring(L, kInsideMountFormat, path);
        if (wrapped.refusal == Refusal::nilMessage) return 2;
        if (wrapped.refusal == Refusal::nilMessageOpen) lua_pushliteral(L, "open");
        else lua_pushinteger(L, EDEADLK);
        return 3;
    }
    const int n = lua_gettop(L);
    luaL_checkstack(L, 1, "too many arguments");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
}

// Whether `file` can be opened for reading, as the searchers test it.
bool readable(const char* file) noexcept {
    std::FILE* f = std::fopen(file, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Upvalues: the original searcher, the guard, the package table, the name of
// the search path field ("path" or "cpath"), and whether only the module
// name up to its first dot is searched (the all-in-one C searcher).
int guardedSearcher(lua_State* L) {
    const MountGuard& guard = guardOf(L);
    const char* name = luaL_checkstring(L, 1);
    const bool rootOnly = lua_toboolean(L, lua_upvalueindex(5));
    const int base = lua_gettop(L);
    lua_pushstring(L, name);
    if (rootOnly) {
        const char* dot = std::strchr(name, '.');
        lua_pop(L, 1);
        if (!dot) return 0;  // nothing to search for, as for the original
        lua_pushlstring(L, name, static_cast<std::size_t>(dot - name));
    }
    const char* modname = luaL_gsub(L, lua_tostring(L, -1), ".", "/");  // [.., root, modname]
    lua_getfield(L, lua_upvalueindex(3), lua_tostring(L, lua_upvalueindex(4)));
    const char* searchPath = lua_tostring(L, -1);
    // The candidates in the order the searcher tries them: up to the first
    // readable one, every one must lie outside the mount.
    while (searchPath && *searchPath) {
        while (*searchPath == ';') ++searchPath;
        if (!*searchPath) break;
        const char* stop = std::strchr(searchPath, ';');
        if (!stop) stop = searchPath + std::strlen(searchPath);
        lua_pushlstring(L, searchPath, static_cast<std::size_t>(stop - searchPath));
        searchPath = stop;
        const char* file = luaL_gsub(L, lua_tostring(L, -1), "?", modname);
        const int v = verdict(guard, file);
        if (v < 0) return luaL_error(L, "not enough memory");
        if (v > 0) return luaL_error(L, kInsideMountFormat, file);
        const bool found = readable(file);
        lua_pop(L, 2);
        if (found) break;
    }
    lua_settop(L, base);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, base, LUA_MULTRET);
    return lua_gettop(L);
}

}  // namespace

void installMountGuard(lua_State* L, const MountGuard& guard) {
    const int top = lua_gettop(L);
    for (std::size_t k = 0; k < std::size(kGuarded); ++k) {
        const Guarded& g = kGuarded[k];
        if (g.table) lua_getglobal(L, g.table);
        else lua_pushvalue(L, LUA_GLOBALSINDEX);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        lua_getfield(L, -1, g.field);  // [t, original]
        if (!lua_isfunction(L, -1)) {
            lua_pop(L, 2);
            continue;
        }
        lua_pushlightuserdata(L, const_cast<MountGuard*>(&guard));
        lua_pushinteger(L, static_cast<lua_Integer>(k));
        lua_pushcclosure(L, guardedCall, 3);  // [t, wrapped]
        lua_setfield(L, -2, g.field);
        lua_pop(L, 1);
    }

    // require's searchers: 2 looks along package.path, 3 along package.cpath,
    // 4 along package.cpath for the name up to its first dot.
    struct Searcher {
        int index;
        const char* pathField;
        bool rootOnly;
    };
    constexpr Searcher kSearchers[] = {{2, "path", false}, {3, "cpath", false}, {4, "cpath", true}};
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "loaders");  // [package, loaders]
        if (lua_istable(L, -1)) {
            for (const Searcher& s : kSearchers) {
                lua_rawgeti(L, -1, s.index);  // [package, loaders, original]
                if (!lua_isfunction(L, -1)) {
                    lua_pop(L, 1);
                    continue;
                }
                lua_pushlightuserdata(L, const_cast<MountGuard*>(&guard));
                lua_pushvalue(L, -4);
                lua_pushstring(L, s.pathField);
                lua_pushboolean(L, s.rootOnly);
                lua_pushcclosure(L, guardedSearcher, 5);  // [package, loaders, wrapped]
                lua_rawseti(L, -2, s.index);
            }
        }
    }
    lua_settop(L, top);
}

}  // namespace sk
