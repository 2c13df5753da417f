// JSON text to Lua values: the reader behind sk.fromJSON and sk.keepOptions.
//
// The reader takes RFC 8259 JSON, strictly: one value of any kind, with only
// space, tab, line feed and carriage return around it (a UTF-8 byte order
// mark at the very start is skipped). What it makes of each value:
//   object  a new table; each member's key is a Lua string. A key that
//           appears twice keeps the last value.
//   array   a new table holding the elements at 1..n.
//   string  a Lua string of its UTF-8 bytes. Every escape is decoded;
//           \uD83D\uDE00 (a surrogate pair) gives the one character U+1F600,
//           \u0000 a NUL byte. A surrogate escape that is not part of a
//           pair is an error, and so is a string whose bytes are not
//           well-formed UTF-8 or hold a control character (below 0x20).
//   number  the double nearest to the decimal value (correctly rounded;
//           integers up to 2^53 are exact). "-0" gives -0. A value beyond
//           the largest double is an error; one below the smallest gives 0.
//   true, false  booleans; null gives sk.null, the light userdata NULL.
// Nesting goes to kJsonMaxDepth levels of arrays and objects; one more is an
// error. The reader runs no recursion, so depth costs no C stack.
#pragma once

#include <cstddef>
#include <string_view>

#include <lua.hpp>

#include "sk/alloc.hpp"

namespace sk {

// The deepest nesting of arrays and objects that the reader accepts. It is
// also the most that sk.toJSON can write into its 16 KiB buffer ("[" and
// "]" at every level), so every text sk.toJSON writes can be read back.
inline constexpr std::size_t kJsonMaxDepth = 8192;

// Why a text was refused and where: `line` counts line feeds before the
// offending byte plus one; `column` counts bytes from the start of that line,
// from 1. At the end of the text the place is just past its last byte.
struct JsonReadError {
    std::size_t offset = 0;
    std::size_t line = 0;
    std::size_t column = 0;
    const char* message = "";  // static text, e.g. "expected ',' or ']'"
};

// Reads `text` as one JSON value and pushes it on L's stack. On failure
// pushes nothing, fills `err` and returns false. The reader's own buffers
// (the open containers, an escaped string's bytes) come from `alloc`.
// Raises a Lua error only when Lua runs out of memory; throws
// std::bad_alloc when `alloc` does. In both cases the stack is left as it
// was.
bool luaFromJSON(lua_State* L, std::string_view text, JsonReadError& err, Allocator alloc = heapAllocator());

// Pushes sk.null: the value `null` reads as, which sk.toJSON writes as null.
inline void pushJsonNull(lua_State* L) { lua_pushlightuserdata(L, nullptr); }

}  // namespace sk
