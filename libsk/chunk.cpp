/*
 * Loads a Lua chunk from a file or buffer and runs it once, with the job's steps around the call.
 * runChunk enters a protected C call whose body loads, prepares, runs and finishes, and the
 * outcome comes back through the shared Call record. Load and run errors are logged and mapped to
 * the caller's rules.
 */
#include "sk/chunk.hpp"

#include <new>

#include "sk/interrupt.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/scope_guard.hpp"
#include "sk/template_place.hpp"

namespace sk {

namespace {

struct Call {
    const ChunkSource* src;
    const ChunkRules* rules;
    ChunkJob* job;
    Status result;
};

Status body(lua_State* L, Call& c) {
    const ChunkSource& src = *c.src;
    const char* explained = c.job->explainedChunk();
    ErrorTextRoom room;
    const int rc =
        src.file ? luaL_loadfile(L, src.file) : luaL_loadbuffer(L, src.code.data(), src.code.size(), src.name);
    if (rc != 0) {
        const std::string_view message = luaErrorText(L, -1, room);
        log::err(c.rules->load_message, message);
        if (explained) c.job->explain(message, kLoadFailed);
        return fail(c.rules->load_error);
    }
    // Applies to the chunk's main function alone; functions nested in it can still be compiled.
    luaJIT_setmode(L, -1, LUAJIT_MODE_FUNC | LUAJIT_MODE_OFF);
    // Set up after loading, so a failed prepare or run still reaches done, while a load error does
    // not.
    ScopeGuard ended{[&] { c.job->done(L); }};
    SK_TRY(c.job->prepare(L));  // [..., fn]
    FrameWatch watch{explained, 0};
    int handler = 0;
    if (explained) {
        pushFrameWatch(L, &watch);  // [..., fn, handler]
        lua_insert(L, -2);          // [..., handler, fn]
        // With fn at index 1, the insert leaves the handler at 1 and fn at 2, so 2 - 1 gives 1;
        // zero means no handler.
        handler = lua_gettop(L) - 1;
    }
    const int rc_run = lua_pcall(L, 0, 0, handler);
    if (handler != 0) lua_remove(L, handler);
    if (rc_run != 0) {
        const std::string_view message = luaErrorText(L, -1, room);
        log::err(c.rules->run_message, message);
        if (explained) c.job->explain(message, watch.line);
        c.job->failed(L);
        return fail(c.rules->run_error);
    }
    return c.job->finish(L);
}

int protectedBody(lua_State* L) {
    auto* c = static_cast<Call*>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    // Turns bad_alloc into a result before it can unwind into the Lua call that invoked this
    // function.
    try {
        c->result = body(L, *c);
    } catch (const std::bad_alloc&) {
        c->result = fail(Error::OutOfMemory);
    }
    return 0;
}

class NoSteps final : public ChunkJob {};

}  // namespace

Status runChunk(lua_State* L, const ChunkSource& src, const ChunkRules& rules, ChunkJob& job) noexcept {
    const int top = lua_gettop(L);
    Call call{&src, &rules, &job, {}};
    int rc = 0;
    {
        interrupt::Scope running(L);
        rc = lua_cpcall(L, protectedBody, &call);
    }
    if (rc != 0) {
        // Only errors outside the chunk's own protected call land here: the
        // interpreter ran out of memory, or a step around the call raised
        // (a metamethod on the global table, say).
        if (rc == LUA_ERRMEM) {
            call.result = fail(Error::OutOfMemory);
        } else {
            ErrorTextRoom room;
            log::err(rules.run_message, luaErrorText(L, -1, room));
            call.result = fail(rules.run_error);
        }
    }
    // Drops the error value that a failed lua_cpcall leaves, after its text has been logged.
    lua_settop(L, top);
    return call.result;
}

Status runChunk(lua_State* L, const ChunkSource& src, const ChunkRules& rules) noexcept {
    NoSteps none;
    return runChunk(L, src, rules, none);
}

}  // namespace sk
