// The one way user Lua code runs: the skarn file, eval code, templates and
// the templates of sk.doTemplate all go through runChunk.
//
// User code is loaded, kept out of the JIT (it runs once and is thrown
// away; without the JIT a loop at its top level stays where a signal's
// interrupt can reach it), run inside an interrupt scope under a protected
// call, and its failure is logged with Lua's message (an error value that is
// no string as "(error object is a TYPE value)"). Everything happens
// inside lua_cpcall, so nothing it does can raise a Lua error outside a
// protected call, and a std::bad_alloc from the caller's steps becomes
// OutOfMemory there.
#pragma once

#include <string_view>

#include <lua.hpp>

#include "sk/error.hpp"

namespace sk {

// Where a chunk's code comes from: a file (read by Lua, chunk name
// "@<path>") or a buffer with its chunk name.
struct ChunkSource {
    const char* file = nullptr;  // NUL-terminated; used when set
    std::string_view code{};
    const char* name = nullptr;  // NUL-terminated chunk name of `code`

    static ChunkSource fromFile(const char* path) noexcept { return {path, {}, nullptr}; }
    static ChunkSource fromBuffer(std::string_view code, const char* name) noexcept { return {nullptr, code, name}; }
};

// How the failures of one kind of chunk are logged ("{s}" takes Lua's
// message) and named.
struct ChunkRules {
    std::string_view load_message;
    Error load_error;
    std::string_view run_message;
    Error run_error;
};

// The steps around the call that differ from one kind of chunk to the next.
// Both run inside the protected call and may raise Lua errors or throw
// std::bad_alloc.
class ChunkJob {
public:
    // Stack on entry: [..., fn]. May push values below fn (with lua_insert)
    // and must leave fn on top. A failure ends the run with that error; the
    // job logs it itself.
    virtual Status prepare(lua_State*) { return {}; }
    // After fn returned without error; the values pushed below fn are still
    // there.
    virtual Status finish(lua_State*) { return {}; }
    // After fn raised an error (already logged); the values pushed below fn
    // are still there.
    virtual void failed(lua_State*) noexcept {}
    // When the protected call ends, however it ends (also while a Lua error
    // unwinds through it), if prepare was reached.
    virtual void done(lua_State*) noexcept {}

    // The chunk name whose running line a failure should be told with, or
    // null (the default) to leave failures at their log line.
    virtual const char* explainedChunk() const noexcept { return nullptr; }
    // Right after a load or run failure was logged, when explainedChunk()
    // is set: Lua's message as logged, and the line of the chunk that was
    // running when the error was raised (0 when unknown; kLoadFailed, of
    // template_place.hpp, for a load failure). May log; must not touch the Lua stack below its top.
    virtual void explain(std::string_view /*message*/, int /*running_line*/) noexcept {}

protected:
    ~ChunkJob() = default;
};

// Loads `src`, runs `job.prepare`, calls the chunk with no arguments and no
// results, then `job.finish`. Load and run failures are logged with the
// rules' messages and give their errors; the interpreter running out of
// memory outside the chunk gives OutOfMemory. The stack is back at its entry
// height on return.
Status runChunk(lua_State* L, const ChunkSource& src, const ChunkRules& rules, ChunkJob& job) noexcept;

// runChunk without preparation or finishing.
Status runChunk(lua_State* L, const ChunkSource& src, const ChunkRules& rules) noexcept;

}  // namespace sk
