// Compiles a template into a Lua chunk plus a table of literal texts.
//
// Literal text never enters the Lua source: the chunk refers to it by index
// ("tmpl:pushLitIdx(k)"), so template text needs no quoting or escaping.
// Value blocks become "tmpl:pushValue(<expr>)", code blocks are copied as
// they are; each token ends with one line feed.
#pragma once

#include <string_view>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/parser.hpp"

namespace sk {

// One compiled template. Every buffer comes from the allocator given to
// generateLua and is released by the destructor. The literal views point into
// the template text, which the caller keeps alive and unchanged for as long as
// this object (and any template object rendering it) is in use.
struct TemplateCode {
    Bytes name;                                   // chunk name; name.c_str() is NUL-terminated
    Bytes content;                                // the Lua source
    std::pmr::vector<std::string_view> literals;  // literal k is element k
};

// Consumes `parser` (freshly created over the template text) and returns the
// compiled template, or the tokenizer's UnexpectedClose/UnclosedDelimeter, or
// OutOfMemory. On failure nothing stays allocated.
Result<TemplateCode> generateLua(Allocator alloc, Parser& parser, std::string_view name) noexcept;

}  // namespace sk
