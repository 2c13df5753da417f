// The template object `tmpl` through which a compiled chunk writes its output.
//
// The object lives inside a Lua full userdata (metatable "skarn_template").
// Its post-processor is kept in a Lua table stored in the registry under the
// object's address (a light userdata key), so Lua's collector sees it.
//
// Lifetime rules that keep a long-lived `tmpl` harmless:
// - The literal table belongs to the caller's TemplateCode. The caller calls
//   finish() before releasing that code; afterwards pushLitIdx fails with
//   InvalidIndex instead of reading released memory. A script may keep the
//   object (in a global, say) and call it later; nothing it does then reaches
//   the released code.
// - __gc may run more than once (tmpl:__gc() is reachable as a method before
//   the collector runs it). It only drops what is still there (registry
//   table, output buffer) and leaves the object valid and empty; a render
//   that goes on afterwards simply continues. getOutput treats a missing
//   registry table as "no post-processor"; setPostProcessor recreates it.
// - A post-processor defined in the template closes over the chunk's
//   environment, which holds `tmpl`: registry -> table -> function ->
//   environment -> object. The registry is a root of the collector, so the
//   object would never be collected. The render therefore drops the registry
//   table as soon as it has taken the output, and setPostProcessor on a
//   finished object stores nothing (no output is taken from it any more).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <lua.hpp>

#include "sk/alloc.hpp"
#include "sk/compiler.hpp"
#include "sk/error.hpp"
#include "sk/produced.hpp"

namespace sk {

inline constexpr std::uint32_t kMaxMode = (1u << 24) - 1;

struct LTemplate {
    // The compiled template's literals, viewed without ownership; empty once
    // the render has finished.
    std::span<const std::string_view> literals;
    Bytes output;
    std::uint32_t mode = kDefaultMode;
    bool finished = false;
    // The compiled template, for telling where a post-processor's failure
    // lies; null once the render has finished.
    const TemplateCode* code = nullptr;
    // The chunk line that set the post-processor (0: none, or not the
    // template's own code).
    int post_processor_line = 0;

    // An object over `code`'s literals with an empty output from `alloc`,
    // reserved once from what the literals add up to (outputReserve).
    // Throws std::bad_alloc.
    static LTemplate init(const TemplateCode& code, Allocator alloc);

    // Moves the record into a new userdata with the template metatable and
    // creates its registry table. Leaves the userdata on top of the stack and
    // returns the record's new address. May raise a Lua memory error.
    LTemplate* push(lua_State* L) &&;

    // Releases the output buffer; the object stays usable (and empty).
    void deinit() noexcept;

    // Cuts the link to the compiled template and marks the render as over.
    // Called by whoever owns the TemplateCode, before releasing it.
    void finish() noexcept {
        literals = {};
        code = nullptr;
        finished = true;
    }

    // Drops the object's registry table (and with it the post-processor),
    // if it still has one. Neither allocates nor raises.
    void dropRegistryTable(lua_State* L) noexcept;

    // The finished output: the collected bytes (handed over, the object's
    // output becomes empty), or the post-processor's result as a fresh copy
    // from the object's allocator (the collected bytes are released once
    // they are handed to it as a Lua string, and a large string handed over
    // is collected before the copy is made). Fails with PostProcessor
    // (logged, with the template line of the failure, or else of the call
    // that set the post-processor) or OutOfMemory. Leaves the stack as it
    // found it. The post-processor runs
    // in a protected call; the caller must still be inside one, since
    // pushing the output as a Lua string may raise a Lua memory error.
    Result<Bytes> getOutput(lua_State* L);
};

// What a render reserves for its output when its literals come to `n` bytes
// in all: room for the values of a usual template besides, so that it
// appends without regrowing.
constexpr std::size_t outputReserve(std::size_t n) noexcept { return n + n / 8 + 512; }
// The most room a finished output of `n` bytes keeps; beyond it the output
// is trimmed to size, since it is held while the file is open. A render
// whose output comes to its literals is never trimmed.
constexpr std::size_t outputKeeps(std::size_t n) noexcept { return n + n / 4 + 4096; }

// Parses a setMode argument of the string form: exactly three bytes read as
// an octal number. Returns -1 when the text is not acceptable.
long parseModeString(std::string_view s) noexcept;

}  // namespace sk
