#include "sk/render.hpp"

#include <new>
#include <utility>

#include "sk/api.hpp"
#include "sk/interrupt.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/script_state.hpp"
#include "sk/template_object.hpp"

namespace sk {

namespace {

constexpr const char* kDefaultTemplateName = "<dotemplate>";

// lua_CFunction: returns sk.opt, refusing an `sk` that is not a table. Run in
// a protected call, so a raising __index on `sk` is caught too.
int readSkOpt(lua_State* L) {
    lua_getglobal(L, "sk");
    if (!lua_istable(L, -1)) {
        lua_pushfstring(L, "global 'sk' is a %s value, not a table", luaL_typename(L, -1));
        lua_error(L);
    }
    lua_getfield(L, -1, "opt");
    return 1;
}

// Pushes the current sk.opt, or logs why it cannot be read and fails with
// RunTemplate (nothing pushed then).
Status pushSkOpt(lua_State* L) {
    // The usual case reads two fields that are there, which no metamethod
    // can intercept: read them raw, without a protected call (and the
    // function object it needs) on every render. Anything else takes the
    // general road, which gives the same value or the same failure.
    lua_pushstring(L, "sk");
    lua_rawget(L, LUA_GLOBALSINDEX);  // [sk]
    if (lua_istable(L, -1)) {
        lua_pushstring(L, "opt");
        lua_rawget(L, -2);  // [sk, opt]
        if (!lua_isnil(L, -1)) {
            lua_remove(L, -2);  // [opt]
            return {};
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushcfunction(L, readSkOpt);
    if (lua_pcall(L, 0, 1, 0) != 0) {
        log::err("reading sk.opt: {s}", luaToString(L, -1));
        lua_pop(L, 1);
        return fail(Error::RunTemplate);
    }
    return {};
}

// Cuts the template object off the compiled code when the render ends, also
// when a Lua error unwinds through the render.
struct FinishOnExit {
    LTemplate* self;
    ~FinishOnExit() { self->finish(); }
};

struct Rendered {
    Bytes output;
    std::uint32_t mode;
};

// Stack on entry: [fn, env], fn being the loaded chunk. Binds a new template
// object as env.tmpl, makes env fn's environment, runs fn and collects the
// output. Leaves the template object on the stack; the caller resets the top.
Result<Rendered> runChunk(lua_State* L, const TemplateCode& code, Allocator alloc) {
    // The chunk runs once and is thrown away. Left to the JIT, its loops
    // share hot counters with every earlier chunk and get traces compiled
    // that are never used again (a third of a render's time in the
    // benchmark). Functions the template defines keep the JIT.
    luaJIT_setmode(L, -2, LUAJIT_MODE_FUNC | LUAJIT_MODE_OFF);
    LTemplate* self = LTemplate::init(code, alloc).push(L);  // [fn, env, ud]
    FinishOnExit finish{self};
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "tmpl");  // [fn, env, ud]
    // Keep the object below the chunk: once pcall has popped the chunk, its
    // environment is garbage, and the post-processor may run the collector
    // while getOutput still uses the object.
    lua_insert(L, -3);   // [ud, fn, env]
    lua_setfenv(L, -2);  // [ud, fn]
    if (lua_pcall(L, 0, 0, 0) != 0) {
        log::err("failed to run template: {s}", luaToString(L, -1));
        self->dropRegistryTable(L);
        return fail(Error::RunTemplate);
    }
    auto out = self->getOutput(L);  // [ud]
    // The post-processor has done its work; see the header of LTemplate for
    // why it must not outlive the render in the registry.
    self->dropRegistryTable(L);
    if (!out) return fail(out.error());
    return Rendered{std::move(*out), self->mode};
}

Result<GeneratedFile> generateBody(lua_State* L, const TemplateCode& code) {
    SkState& state = getState(L);
    if (luaL_loadbuffer(L, code.content.data(), code.content.size(), code.name.c_str()) != 0) {
        log::err("failed to load template: {s}", luaToString(L, -1));
        return fail(Error::LoadTemplate);
    }
    lua_newtable(L);           // [fn, env]
    lua_createtable(L, 0, 1);  // [fn, env, mt]
    lua_getglobal(L, "_G");
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);  // [fn, env]
    SK_TRY(pushSkOpt(L));     // [fn, env, opt]
    lua_setfield(L, -2, "opt");

    auto r = runChunk(L, code, state.alloc);
    if (!r) return fail(r.error());
    // The content outlives this call (it is served while the file is open),
    // so give back a large slack.
    if (r->output.capacity() > outputKeeps(r->output.size())) r->output.shrink_to_fit();
    return GeneratedFile{std::move(r->output), r->mode};
}

struct GenerateCall {
    const TemplateCode* code;
    Result<GeneratedFile> result = fail(Error::Unexpected);
};

// Runs under lua_cpcall, so that nothing generate does can raise a Lua error
// outside a protected call (which would panic the interpreter).
int generateProtected(lua_State* L) {
    auto* call = static_cast<GenerateCall*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    try {
        call->result = generateBody(L, *call->code);
    } catch (const std::bad_alloc&) {
        call->result = fail(Error::OutOfMemory);
    }
    return 0;
}

}  // namespace

Result<GeneratedFile> generate(lua_State* L, const TemplateCode& code) noexcept {
    const int top = lua_gettop(L);
    GenerateCall call{&code};
    int rc = 0;
    {
        interrupt::Scope running(L);
        rc = lua_cpcall(L, generateProtected, &call);
    }
    if (rc != 0) {
        // Only errors outside the template's own protected calls land here:
        // the interpreter ran out of memory, or a metamethod on the global
        // table raised.
        if (rc == LUA_ERRMEM) {
            call.result = fail(Error::OutOfMemory);
        } else {
            log::err("failed to run template: {s}", luaToString(L, -1));
            call.result = fail(Error::RunTemplate);
        }
    }
    lua_settop(L, top);
    return std::move(call.result);
}

Result<int> lDoTemplate(lua_State* L) {
    const std::string_view text = luaCheckString(L, 1);
    SkState& state = getState(L);
    const int base = lua_gettop(L);
    if (base < 2) lua_newtable(L);
    else luaL_checktype(L, 2, LUA_TTABLE);
    // Index 2 holds the options table now.

    lua_getfield(L, 2, "opt");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        if (auto st = pushSkOpt(L); !st) {
            lua_settop(L, base);
            return fail(st.error());
        }
    }
    const int opt_idx = lua_gettop(L);
    lua_getfield(L, 2, "name");
    const std::string_view name = lua_isnil(L, -1) ? std::string_view(kDefaultTemplateName) : luaToString(L, -1);

    // The literals view `text`, which stays at index 1 until this returns.
    Parser parser{text};
    auto code = generateLua(state.alloc, parser, name);
    if (!code) {
        lua_settop(L, base);
        return fail(code.error());
    }
    if (luaL_loadbuffer(L, code->content.data(), code->content.size(), code->name.c_str()) != 0) {
        log::err("loading template: {s}", luaToString(L, -1));
        lua_settop(L, base);
        return fail(Error::LoadTemplate);
    }
    lua_createtable(L, 0, 3);  // [.., fn, env]
    lua_getglobal(L, "_G");
    lua_setfield(L, -2, "_G");
    lua_pushvalue(L, opt_idx);
    lua_setfield(L, -2, "opt");

    auto r = runChunk(L, *code, state.alloc);
    lua_settop(L, base);
    if (!r) return fail(r.error());
    lua_pushlstring(L, r->output.data(), r->output.size());
    return 1;
}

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
