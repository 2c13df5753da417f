// Arbitrary bytes rendered as a template by sk.doTemplate, in one Lua state
// that lives for the whole run, as it does in a mount.
//
// Properties, beyond not crashing:
// - the native leaves the stack at its entry height plus its one result, or
//   at its entry height when it fails;
// - afterwards the interpreter still renders a known template correctly;
// - once every value the input left behind is gone, a full collection frees
//   every template object: no template registry table survives it (and
//   LeakSanitizer sees the output buffers released).
//
// Templates reach the whole template object API through `tmpl` and every
// global through `_G`, so the fuzzer can store `tmpl` away, call its methods
// on a finished render, run `tmpl:__gc()`, set post-processors that fail,
// replace `sk` or `sk.opt`, nest renders, or loop forever.
//
// The state is fenced so that one input cannot spoil the next or the
// machine: no os/io/debug/package/jit libraries, no loading of chunks (LuaJIT
// trusts bytecode), no string.rep, no collectgarbage, no newproxy (a Lua
// finaliser could raise outside any protected call), no sk.addPath (it walks
// the filesystem). Unbounded recursion through C frames overflows the C stack
// before LuaJIT notices (plain LuaJIT crashes on it with string.gsub or
// nested coroutines alone), so string.gsub and coroutines are gone and
// sk.doTemplate refuses to nest deeper than kMaxNesting. The JIT is off,
// since a count hook never fires inside compiled traces; the hook ends a
// render after about a million VM instructions or when the C heap has grown
// by more than kHeapBudget (measured under AddressSanitizer), and the Lua
// heap may grow by kLuaHeapBudget at most. After every input the global table, every table it holds directly,
// sk.opt, the string and template metatables and the onDone list are put back
// as they were.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

#include <lua.hpp>

#include "quiet_stderr.hpp"
#include "sk/alloc.hpp"
#include "sk/api.hpp"
#include "sk/interpreter.hpp"
#include "sk/lua_access.hpp"
#include "sk/script_state.hpp"

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

[[noreturn]] void violated() { std::abort(); }
void require(bool ok) {
    if (!ok) violated();
}

constexpr int kHookEvery = 100;
constexpr int kMaxNesting = 64;
constexpr long kInstructionBudget = 1'000'000;
constexpr std::size_t kLuaHeapBudget = std::size_t{32} << 20;
constexpr std::size_t kHeapBudget = std::size_t{256} << 20;

long g_steps = 0;
std::size_t g_heapBase = 0;
int g_nesting = 0;

// Wraps the interpreter's own allocator and refuses to grow the Lua heap
// past `limit`; the interpreter turns the refusal into a memory error. A
// string that doubles on every instruction would otherwise reach gigabytes
// between two calls of the hook.
struct LuaHeap {
    lua_Alloc inner = nullptr;
    void* inner_ud = nullptr;
    std::size_t used = 0;
    std::size_t limit = SIZE_MAX;

    static void* alloc(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
        auto* h = static_cast<LuaHeap*>(ud);
        if (nsize > osize && nsize - osize > h->limit - std::min(h->used, h->limit)) return nullptr;
        void* p = h->inner(h->inner_ud, ptr, osize, nsize);
        if (p != nullptr || nsize == 0) h->used = h->used - osize + nsize;
        return p;
    }
};
LuaHeap g_luaHeap;

// lua_CFunction with the real sk.doTemplate as upvalue 1.
int nestingDoTemplate(lua_State* L) {
    if (g_nesting >= kMaxNesting) return luaL_error(L, "fuzz nesting limit");
    struct Level {  // runs also when a Lua error unwinds through this frame
        Level() { ++g_nesting; }
        ~Level() { --g_nesting; }
    } level;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

void budgetHook(lua_State* L, lua_Debug*) {
    g_steps += kHookEvery;
    bool over = g_steps > kInstructionBudget;
    if (!over && __sanitizer_get_current_allocated_bytes)
        over = __sanitizer_get_current_allocated_bytes() > g_heapBase + kHeapBudget;
    if (over) {
        // From now on every instruction raises, so that a template that
        // catches the error with pcall cannot keep running.
        lua_sethook(L, budgetHook, LUA_MASKCOUNT, 1);
        luaL_error(L, "fuzz budget exhausted");
    }
}

// Budgets for running the input's code; the harness's own work runs without.
void arm(lua_State* L) {
    g_steps = 0;
    g_nesting = 0;
    if (__sanitizer_get_current_allocated_bytes) g_heapBase = __sanitizer_get_current_allocated_bytes();
    g_luaHeap.limit = g_luaHeap.used + kLuaHeapBudget;
    lua_sethook(L, budgetHook, LUA_MASKCOUNT, kHookEvery);
}

void disarm(lua_State* L) {
    lua_sethook(L, nullptr, 0, 0);
    g_luaHeap.limit = SIZE_MAX;
}

// lua_CFunction: removes what the fence above keeps out, then records what
// restore() puts back: a list of {table, copy of its fields, its metatable}.
int buildSandbox(lua_State* L) {
    for (const char* name : {"os", "io", "debug", "package", "require", "module", "dofile", "loadfile", "load",
                             "loadstring", "jit", "collectgarbage", "gcinfo", "newproxy", "coroutine"}) {
        lua_pushnil(L);
        lua_setglobal(L, name);
    }
    lua_getglobal(L, "string");
    for (const char* name : {"rep", "dump", "gsub"}) {
        lua_pushnil(L);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
    lua_getglobal(L, "sk");
    lua_pushnil(L);
    lua_setfield(L, -2, "addPath");
    lua_getfield(L, -1, "doTemplate");
    lua_pushcclosure(L, nestingDoTemplate, 1);
    lua_setfield(L, -2, "doTemplate");
    lua_pop(L, 1);

    lua_newtable(L);  // [list]
    const int list = lua_gettop(L);
    int n = 0;
    const auto record = [&](int idx) {  // the table at idx, absolute
        lua_createtable(L, 3, 0);       // [list entry]
        lua_pushvalue(L, idx);
        lua_rawseti(L, -2, 1);
        lua_newtable(L);  // [list entry copy]
        lua_pushnil(L);
        while (lua_next(L, idx) != 0) {  // [list entry copy k v]
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, -4);
        }
        lua_rawseti(L, -2, 2);
        if (lua_getmetatable(L, idx)) lua_rawseti(L, -2, 3);
        lua_rawseti(L, list, ++n);
    };
    const auto recordTop = [&] {
        record(lua_gettop(L));
        lua_pop(L, 1);
    };

    lua_pushvalue(L, LUA_GLOBALSINDEX);
    recordTop();
    lua_pushnil(L);
    while (lua_next(L, LUA_GLOBALSINDEX) != 0) {  // [list k v]
        if (lua_istable(L, -1) && !lua_rawequal(L, -1, LUA_GLOBALSINDEX)) record(lua_gettop(L));
        lua_pop(L, 1);
    }
    lua_getglobal(L, "sk");
    lua_getfield(L, -1, "opt");
    recordTop();
    lua_pop(L, 1);
    lua_pushliteral(L, "");
    lua_getmetatable(L, -1);
    recordTop();
    lua_pop(L, 1);
    luaL_getmetatable(L, sk::kTemplateMeta);
    recordTop();
    lua_getfield(L, LUA_REGISTRYINDEX, sk::kRegistryOnDone);
    recordTop();
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_rawseti(L, list, 0);  // the globals themselves, for setfenv(0, ...)
    lua_settop(L, list);
    return 1;
}

// lua_CFunction, argument: the list built by buildSandbox.
int restore(lua_State* L) {
    const int list = 1;
    lua_rawgeti(L, list, 0);
    lua_replace(L, LUA_GLOBALSINDEX);
    const int n = static_cast<int>(lua_objlen(L, list));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, list, i);  // [entry]
        lua_rawgeti(L, -1, 1);    // [entry t]
        lua_rawgeti(L, -2, 2);    // [entry t copy]
        const int t = lua_gettop(L) - 1, copy = t + 1;
        lua_pushnil(L);
        while (lua_next(L, t) != 0) {  // [entry t copy k v]
            lua_pop(L, 1);
            lua_pushvalue(L, -1);
            lua_rawget(L, copy);
            const bool keep = !lua_isnil(L, -1);
            lua_pop(L, 1);
            if (!keep) {  // assigning nil to an existing field is allowed while traversing
                lua_pushvalue(L, -1);
                lua_pushnil(L);
                lua_rawset(L, t);
            }
        }
        lua_pushnil(L);
        while (lua_next(L, copy) != 0) {  // [entry t copy k v]
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, t);
        }
        lua_rawgeti(L, -3, 3);  // [entry t copy mt|nil]
        lua_setmetatable(L, t);
        lua_settop(L, t - 2);
    }
    return 0;
}

struct RenderCall {
    std::string_view text;
};

// lua_CFunction: calls the native behind sk.doTemplate on the text and
// checks its stack discipline.
int renderProtected(lua_State* L) {
    const auto* call = static_cast<const RenderCall*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_pushlstring(L, call->text.data(), call->text.size());
    const int base = lua_gettop(L);
    sk::Result<int> r = sk::fail(sk::Error::OutOfMemory);
    try {
        r = sk::lDoTemplate(L);
    } catch (const std::bad_alloc&) {
        r = sk::fail(sk::Error::OutOfMemory);
    }
    if (r) {
        require(*r == 1 && lua_gettop(L) == base + 1 && lua_type(L, -1) == LUA_TSTRING);
    } else {
        require(lua_gettop(L) == base);
    }
    return 0;
}

// Counts the registry entries under light-userdata keys: the registry
// tables of template objects that are still alive.
int countTemplateTables(lua_State* L) {
    int n = 0;
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX) != 0) {
        lua_pop(L, 1);
        if (lua_type(L, -1) == LUA_TLIGHTUSERDATA) ++n;
    }
    return n;
}

struct Harness {
    sk::SkState state{sk::heapAllocator(), "."};
    sk::LuaPtr lua;
    lua_State* L = nullptr;
    int sandbox = LUA_NOREF;

    Harness() {
        auto l = sk::initLuaState(state);
        require(l.has_value());
        lua = std::move(*l);
        L = lua.get();
        luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
        g_luaHeap.inner = lua_getallocf(L, &g_luaHeap.inner_ud);
        g_luaHeap.used = static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
                         static_cast<std::size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
        lua_setallocf(L, LuaHeap::alloc, &g_luaHeap);
        lua_pushcfunction(L, buildSandbox);
        require(lua_pcall(L, 0, 1, 0) == 0);
        sandbox = luaL_ref(L, LUA_REGISTRYINDEX);
        require(lua_gettop(L) == 0);
    }

    void renderOnce(std::string_view text) {
        RenderCall call{text};
        arm(L);
        lua_cpcall(L, renderProtected, &call);  // a raised Lua error is an acceptable outcome
        disarm(L);
        lua_settop(L, 0);
    }

    void reset() {
        lua_pushcfunction(L, restore);
        lua_rawgeti(L, LUA_REGISTRYINDEX, sandbox);
        require(lua_pcall(L, 1, 0, 0) == 0);
        state.files.clear();
    }

    // A known template through the installed sk.doTemplate.
    void checkUsable() {
        static constexpr std::string_view probe = "return sk.doTemplate('a<% opt.n + 1 %>b', {opt = {n = 41}})";
        arm(L);
        require(luaL_loadbuffer(L, probe.data(), probe.size(), "probe") == 0);
        require(lua_pcall(L, 0, 1, 0) == 0);
        disarm(L);
        require(sk::luaToString(L, -1) == "a42b");
        lua_pop(L, 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    require(lua_gettop(h.L) == 0);
    h.renderOnce(std::string_view(reinterpret_cast<const char*>(data), size));
    require(lua_gettop(h.L) == 0);
    h.reset();
    h.checkUsable();
    lua_gc(h.L, LUA_GCCOLLECT, 0);
    require(countTemplateTables(h.L) == 0);
    require(lua_gettop(h.L) == 0);
    return 0;
}
