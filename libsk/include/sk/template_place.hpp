// Telling where in a template a failure lies, in the template's own terms:
// the source as the user declared it, the line (and column) in its text,
// and the text of that line, as one log line "SOURCE:LINE: TEXT".
//
// Lua's messages count lines of the compiled chunk and name the chunk, not
// the source; TemplateCode carries the map from chunk lines back to the
// template text, and these functions read a message's position through it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <lua.hpp>

#include "sk/compiler.hpp"

namespace sk {

// Room for a chunk id: Lua's LUA_IDSIZE.
inline constexpr std::size_t kChunkIdSize = 60;
using ChunkIdRoom = std::array<char, kChunkIdSize>;

// What Lua writes before ":LINE:" in the messages about a chunk loaded
// under `name` (read up to a NUL byte, as Lua reads it): `[string "NAME"]`,
// cut short with "..." at a control character or past 48 bytes; "NAME"
// without its first byte for "=NAME"; the path for "@PATH" ("..." and its
// end when long). The text is written into `room`.
std::string_view chunkId(std::string_view name, ChunkIdRoom& room) noexcept;

// N when `message` starts with "ID:N:", 0 otherwise.
std::size_t messageLine(std::string_view message, std::string_view id) noexcept;

// A place in a text: line (from 1, lines end at "\n"), column (from 1, in
// UTF-8 characters) and the text of that line without its line break.
struct TextPlace {
    std::size_t line = 0;
    std::size_t column = 0;
    std::string_view line_text;
};
TextPlace placeIn(std::string_view text, std::size_t offset) noexcept;

// At most this many bytes of a line are shown; a longer one ends in "...".
inline constexpr std::size_t kShownLineBytes = 200;

// Logs, at error level, "SOURCE:LINE: TEXT" for `place` (with
// ":COLUMN" after LINE when `with_column`), the line's text without the
// white space around it and cut at kShownLineBytes.
void logTextPlace(std::string_view source, const TextPlace& place, bool with_column) noexcept;

// Logs, at error level, "SOURCE:LINE: TEXT" for byte `offset` of `text`
// ("SOURCE:LINE:COLUMN: TEXT" with `with_column`), the line's text without
// the white space around it.
void logPlace(std::string_view source, std::string_view text, std::size_t offset, bool with_column) noexcept;

// Logs the place of chunk line `line` of `code` ("SOURCE:LINE: TEXT"); a
// line past the end of the chunk (Lua's "near '<eof>'") is the template's
// last line. Logs "SOURCE: (no line of the template is involved)" for 0.
void logChunkLine(const TemplateCode& code, std::size_t line) noexcept;

// Whether chunkId(name) is cut short, and so may be the id of other names
// too (those that share its first bytes).
bool chunkIdIsCut(std::string_view name) noexcept;

// The `running` line of a chunk that failed to load: nothing ran, and the
// position in the loader's message is the chunk's own.
inline constexpr int kLoadFailed = -1;

// The line of `code`'s chunk that `message` (Lua's message about a failure)
// gives, when its position is in that chunk; otherwise `running`, the line
// the chunk was at when the error was raised (0 when unknown). When the
// chunk's id is cut short, the message's position may be that of another
// chunk with the same id, and `running` alone counts (but for kLoadFailed).
std::size_t failedChunkLine(const TemplateCode& code, std::string_view message, int running) noexcept;

// Watches a protected call for the line that a chunk was running when an
// error was raised: pushFrameWatch pushes a message handler (to pass to
// lua_pcall) that records, into `watch`, the current line of the innermost
// function of the chunk named `watch.chunk` among the top stack levels, and
// hands the error value on unchanged. May raise a Lua memory error.
struct FrameWatch {
    const char* chunk = nullptr;  // the chunk name, as given to the loader
    int line = 0;                 // 0: no function of that chunk was running
};
void pushFrameWatch(lua_State* L, FrameWatch* watch);

}  // namespace sk
