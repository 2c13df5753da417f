// The one interpreter of a mount: its set-up (standard libraries,
// package.path, the sk table, the registry entries, the template
// metatable), the skarn file run in it, and sk.onDone.
#include "sk/interpreter.hpp"

#include <lua.hpp>

#include "sk/api.hpp"
#include "sk/chunk.hpp"
#include "sk/interrupt.hpp"
#include "sk/json_read.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/mount_guard_lua.hpp"
#include "sk/paths.hpp"

namespace sk {

namespace {

struct Reg {
    const char* name;
    lua_CFunction fn;
};

// The sk API, stored in this order.
constexpr Reg kSkFunctions[] = {
    {"addString", luaFunc<lAddString>},   {"addPath", luaFunc<lAddPath>}, {"addFile", luaFunc<lAddFile>},
    {"doTemplate", luaFunc<lDoTemplate>}, {"onDone", luaFunc<lOnDone>},   {"toJSON", luaFunc<lToJSON>},
    {"setSizes", luaFunc<lSetSizes>},     {"fromJSON", lFromJSON},         {"keepOptions", lKeepOptions},
    {"spawn", luaFunc<lSpawn>},           {"onEval", luaFunc<lOnEval>},
};

// The template object's metatable entries, in this order.
constexpr Reg kTemplateMethods[] = {
    {"__gc", luaFunc<lGC>},
    {"pushLitIdx", luaFunc<lPushLitIdx>},
    {"pushValue", luaFunc<lPushValue>},
    {"setPostProcessor", luaFunc<lSetPostProcessor>},
    {"setMode", luaFunc<lSetMode>},
};

void initMetatable(lua_State* L) {
    luaL_newmetatable(L, kTemplateMeta);  // [mt]
    for (const Reg& r : kTemplateMethods) {
        lua_pushcfunction(L, r.fn);
        lua_setfield(L, -2, r.name);
    }
    lua_pushvalue(L, -1);  // [mt, mt]
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

}  // namespace

void LuaClose::operator()(lua_State* L) const noexcept { lua_close(L); }

Result<LuaPtr> initLuaState(SkState& state) {
    LuaPtr owner(luaL_newstate());
    if (!owner) return fail(Error::OutOfMemory);
    lua_State* L = owner.get();
    luaL_openlibs(L);
    // print writes a log line, at once; standard output stays unused.
    lua_pushcfunction(L, luaFunc<lPrint>);
    lua_setglobal(L, "print");

    // package.path = "<rootpath>/?.lua;" .. package.path
    lua_getglobal(L, "_G");          // [_G]
    lua_getfield(L, -1, "package");  // [_G, package]
    lua_pushlstring(L, state.rootpath.data(), state.rootpath.size());
    lua_pushliteral(L, "/?.lua;");
    lua_getfield(L, -3, "path");  // [_G, package, root, "/?.lua;", path]
    lua_concat(L, 3);             // [_G, package, pattern..path]
    lua_setfield(L, -2, "path");  // [_G, package]
    lua_pop(L, 2);

    lua_newtable(L);  // [sk]
    lua_newtable(L);
    lua_setfield(L, -2, "opt");
    for (const Reg& r : kSkFunctions) {
        lua_pushcfunction(L, r.fn);
        lua_setfield(L, -2, r.name);
    }
    pushJsonNull(L);
    lua_setfield(L, -2, "null");
    if (!state.options.mountpoint.empty()) {
        lua_pushlstring(L, state.options.mountpoint.data(), state.options.mountpoint.size());
        lua_setfield(L, -2, "mountpoint");
    }
    lua_setglobal(L, "sk");

    lua_pushlightuserdata(L, &state);
    lua_setfield(L, LUA_REGISTRYINDEX, kRegistryState);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kRegistryOnDone);

    initMetatable(L);
    if (state.guard) installMountGuard(L, *state.guard);
    return owner;
}

Status loadSKFile(lua_State* L, const char* path) {
    // The main chunk runs once: it stays out of the JIT like every chunk
    // of user code, which also keeps a loop written at its top level within
    // reach of a signal's interrupt.
    static constexpr ChunkRules kRules{"loading skarn file: {s}", Error::RootfileExec, "running skarn file: {s}",
                                       Error::RootfileExec};
    return runChunk(L, ChunkSource::fromFile(path), kRules);
}

// sk.onDone: appends a function to the list the interpreter keeps in its
// registry.
Result<int> lOnDone(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const int base = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, kRegistryOnDone);
    if (!lua_istable(L, -1)) {
        lua_settop(L, base);
        return fail(Error::Unexpected);
    }
    const int n = static_cast<int>(lua_objlen(L, -1));
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, n + 1);
    lua_settop(L, base);
    return 0;
}

}  // namespace sk
