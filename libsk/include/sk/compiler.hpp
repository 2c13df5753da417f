// Compiles a template into a Lua chunk plus a table of literal texts.
//
// Literal text never enters the Lua source: the chunk refers to it by index
// ("tmpl:pushLitIdx(k)"), so template text needs no quoting or escaping.
// Value blocks become "tmpl:pushValue(<expr>)", code blocks are copied as
// they are; each token ends with one line feed. Alongside the chunk goes a
// map from its lines back to the template text, so that Lua's positions,
// which count lines of the chunk, can be told in the template's own lines.
#pragma once

#include <string_view>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/parser.hpp"

namespace sk {

// One compiled template. Every buffer comes from the allocator given to
// compileTemplate and is released by the destructor. The literal views point into
// the template text, which the caller keeps alive and unchanged for as long as
// this object (and any template object rendering it) is in use.
struct TemplateCode {
    Bytes name;                                   // chunk name; name.c_str() is NUL-terminated
    Bytes content;                                // the Lua source
    std::pmr::vector<std::string_view> literals;  // literal k is element k
    // Chunk line k + 1 comes from the template text starting at byte
    // line_starts[k]. Lines are counted as Lua counts them ("\n", "\r",
    // "\r\n" and "\n\r" each end one), which only matters inside blocks:
    // literal text never enters the chunk.
    std::pmr::vector<std::size_t> line_starts;
    std::string_view text;  // the template text, which the literals view too
    // What the log names as the template's source, set by the caller: the
    // source path as declared. Empty: the chunk name.
    Bytes source;

    std::string_view sourceName() const noexcept { return source.empty() ? std::string_view(name) : source; }
};

// Consumes `parser` (freshly created over the template text) and returns the
// compiled template, or the tokenizer's UnexpectedClose/UnclosedDelimeter
// (the parser's error_at tells where), or OutOfMemory. On failure nothing
// stays allocated. `source` is left empty.
Result<TemplateCode> compileTemplate(Allocator alloc, Parser& parser, std::string_view name) noexcept;

}  // namespace sk
