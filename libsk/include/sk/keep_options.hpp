// Options that survive a restart: sk.keepOptions(path) and the save after
// each successful eval.
//
// sk.keepOptions, called in the skarn file, reads a JSON object from `path`
// (relative to the skarn file's directory unless absolute) when the file
// exists, and sets each of its top-level members in sk.opt, over what the
// skarn file set before the call. It remembers the path in
// SkState::kept_options. After every eval whose code ran without error,
// saveKeptOptions writes sk.opt there again, replacing the file atomically:
//
//   1. sk.opt as indented JSON (no size limit; nesting up to kJsonMaxDepth)
//      into PATH.tmp in the same directory, created with the old file's
//      permission bits (0600 for a new one);
//   2. fsync of PATH.tmp, then rename onto PATH;
//   3. fsync of the directory, which makes the rename itself durable.
//
// A crash at any moment leaves PATH as the old file or the new one, whole;
// at worst PATH.tmp stays behind and the next save replaces it.
#pragma once

#include <lua.hpp>

#include "sk/error.hpp"
#include "sk/script_state.hpp"

namespace sk {

// After a successful eval: writes sk.opt to the kept file, when the skarn
// file called sk.keepOptions and the state is not offline. A failure is
// logged ("unable to save the options to PATH: ...") and returned:
// InvalidEvalCode when sk.opt cannot be written as JSON (not a table,
// nested too deep), OutOfMemory, InsideMount, or the error of the failed
// system call (InputOutput, NoSpaceLeft, DiskQuota, AccessDenied, ...).
Status saveKeptOptions(lua_State* L, SkState& state) noexcept;

}  // namespace sk
