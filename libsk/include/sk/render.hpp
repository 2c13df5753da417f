// The render pipeline: template text -> tokens -> Lua chunk -> output, run
// in the shared interpreter through the one chunk runner. Declared files
// render through renderTemplate (or runTemplate, for code compiled already);
// sk.doTemplate (declared in api.hpp) goes through the same steps with the
// environment a script gives it.
#pragma once

#include <string_view>

#include <lua.hpp>

#include "sk/compiler.hpp"
#include "sk/error.hpp"
#include "sk/produced.hpp"

namespace sk {

class TemplateCache;

// Runs `code` (not taken over) with a fresh template object in an
// environment holding `opt` (the current sk.opt) and `tmpl`, whose metatable
// makes every global readable. Returns the output (post-processed when the
// template set a post-processor) and the template's mode.
//
// Safe to call outside any protected call (FUSE callbacks do): every Lua
// error is caught and becomes a named error (LoadTemplate, RunTemplate,
// PostProcessor, OutOfMemory); Lua's message is logged. The stack is back at
// its entry height on return. A `tmpl` that the chunk kept is cut off from
// `code` before this returns.
//
// With a `cache`, a chunk that it wants is loaded from the bytecode stored
// for it when there is some, and its bytecode is stored after it loaded
// from source otherwise; the render is the same either way (see
// template_cache.hpp).
Result<ProducedFile> runTemplate(lua_State* L, const TemplateCode& code, TemplateCache* cache = nullptr) noexcept;

// Compiles `text` (a declared file's template; it must stay unchanged until
// this returns) under the chunk name `name` and renders it with runTemplate.
// Adds the tokenizer's UnexpectedClose and UnclosedDelimeter to runTemplate's
// errors. The compiled template lives for this call only. Throws
// std::bad_alloc when compiling runs out of memory. `cache` as for runTemplate.
Result<ProducedFile> renderTemplate(lua_State* L, std::string_view text, std::string_view name,
                                     TemplateCache* cache = nullptr);

// renderTemplate with `source` as what the log names as the template's
// source (the declared source path) in the line that follows a failure of
// its Lua ("SOURCE:LINE: TEXT"). On UnexpectedClose or UnclosedDelimeter,
// `*syntax_error_at` (when given) is the byte of `text` where the fault
// lies; nothing is logged for those.
Result<ProducedFile> renderTemplate(lua_State* L, std::string_view text, std::string_view name,
                                     std::string_view source, std::size_t* syntax_error_at,
                                     TemplateCache* cache = nullptr);

}  // namespace sk
