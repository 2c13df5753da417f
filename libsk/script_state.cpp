#include "sk/script_state.hpp"

#include "sk/api.hpp"
#include "sk/interrupt.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/mount_guard.hpp"
#include "sk/paths.hpp"

namespace sk {

ListingIndex::ListingIndex(Allocator a) : dirs_(a) { dirs_.max_load_factor(0.8f); }

void ListingIndex::add(std::string_view path) {
    if (path.size() >= kMaxPath) {
        ++long_paths_;
        return;
    }
    const auto parent = dirname(path);
    // The root lists a path without a parent whole; any other directory
    // lists what follows it and its '/'.
    const std::string_view dir = parent ? *parent : path.substr(0, 0);
    const std::string_view name = parent ? path.substr(parent->size() + 1) : path;
    if (name.empty() || name.find('/') != std::string_view::npos) return;
    auto [it, created] = dirs_.try_emplace(dir);
    try {
        it->second.push_back(name.data());
    } catch (...) {
        // The new directory's key is a view into `path`, which the caller
        // is about to drop.
        if (created) dirs_.erase(it);
        throw;
    }
}

std::span<const char* const> ListingIndex::names(std::string_view dir) const noexcept {
    const auto it = dirs_.find(dir);
    if (it == dirs_.end()) return {};
    return {it->second.data(), it->second.size()};
}

void ListingIndex::clear() noexcept {
    dirs_.clear();
    long_paths_ = 0;
}

void FileTable::put(std::string_view outpath, SkFileContent::Tag tag, std::string_view text, bool copy) {
    // Build the new strings before touching the table, so a failed allocation
    // leaves the earlier declaration intact.
    Bytes content(text, map_.get_allocator());
    if (auto it = map_.find(outpath); it != map_.end()) {
        it->second.content.tag = tag;
        it->second.content.text = std::move(content);  // the earlier text is released here
        it->second.copy = copy;
        return;
    }
    auto [it, fresh] = map_.emplace(std::piecewise_construct, std::forward_as_tuple(outpath),
                                    std::forward_as_tuple(SkFile{SkFileContent{tag, std::move(content)}, copy}));
    try {
        index_.add(it->first);
    } catch (...) {
        map_.erase(it);  // a declared file is always listed
        throw;
    }
}

void FileTable::clear() noexcept {
    index_.clear();
    map_.clear();
}

namespace {

struct Reg {
    const char* name;
    lua_CFunction fn;
};

// The sk API, stored in this order.
constexpr Reg kSkFunctions[] = {
    {"addString", luaFunc<lAddString>},   {"addPath", luaFunc<lAddPath>}, {"addFile", luaFunc<lAddFile>},
    {"doTemplate", luaFunc<lDoTemplate>}, {"onDone", luaFunc<lOnDone>},   {"toJSON", luaFunc<lToJSON>},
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

Result<LuaPtr> initLuaState(SkState& state) {
    LuaPtr owner(luaL_newstate());
    if (!owner) return fail(Error::OutOfMemory);
    lua_State* L = owner.get();
    luaL_openlibs(L);

    // package.path = "<rootpath>/?.lua;" .. package.path
    auto pattern = catchOom([&]() -> Result<Bytes> {
        Bytes p(state.alloc);
        p.reserve(state.rootpath.size() + 8);
        p.append(state.rootpath);
        p.append("/?.lua;");
        return p;
    });
    if (!pattern) return fail(pattern.error());
    lua_getglobal(L, "_G");          // [_G]
    lua_getfield(L, -1, "package");  // [_G, package]
    lua_pushlstring(L, pattern->data(), pattern->size());
    lua_getfield(L, -2, "path");  // [_G, package, pattern, path]
    lua_concat(L, 2);             // [_G, package, pattern..path]
    lua_setfield(L, -2, "path");  // [_G, package]
    lua_pop(L, 2);

    lua_newtable(L);  // [sk]
    lua_newtable(L);
    lua_setfield(L, -2, "opt");
    for (const Reg& r : kSkFunctions) {
        lua_pushcfunction(L, r.fn);
        lua_setfield(L, -2, r.name);
    }
    lua_setglobal(L, "sk");

    lua_pushlightuserdata(L, &state);
    lua_setfield(L, LUA_REGISTRYINDEX, kRegistryState);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kRegistryOnDone);

    initMetatable(L);
    if (const MountGuard* guard = processMountGuard()) installMountGuard(L, *guard);
    return owner;
}

Status loadSKFile(lua_State* L, const char* path) {
    if (luaL_loadfile(L, path) != 0) {
        log::err("loading skarn file: {s}", luaToString(L, -1));
        return fail(Error::RootfileExec);
    }
    // The main chunk runs once: keep it out of the JIT, which also keeps a
    // loop written at its top level within reach of a signal's interrupt.
    luaJIT_setmode(L, -1, LUAJIT_MODE_FUNC | LUAJIT_MODE_OFF);
    int rc = 0;
    {
        interrupt::Scope running(L);
        rc = lua_pcall(L, 0, 0, 0);
    }
    if (rc != 0) {
        log::err("running skarn file: {s}", luaToString(L, -1));
        return fail(Error::RootfileExec);
    }
    return {};
}

}  // namespace sk
