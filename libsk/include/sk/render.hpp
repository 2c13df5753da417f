// Rendering a compiled template in the shared interpreter: `generate` for a
// declared file, and the natives behind sk.doTemplate and sk.onDone (declared
// in api.hpp).
#pragma once

#include <lua.hpp>

#include "sk/error.hpp"
#include "sk/generated.hpp"
#include "sk/luagen.hpp"

namespace sk {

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
Result<GeneratedFile> generate(lua_State* L, const TemplateCode& code) noexcept;

}  // namespace sk
