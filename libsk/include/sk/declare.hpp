// The file declarations behind sk.addString, sk.addFile and sk.addPath.
//
// Declaring never reads or renders anything: it records an output path, where
// its bytes come from (a literal text or a source path), and whether they are
// copied or rendered. A later declaration of the same output path replaces
// the earlier one. The Lua-callable natives are declared in api.hpp.
#pragma once

#include <string_view>

#include "sk/error.hpp"
#include "sk/script_state.hpp"

namespace sk {

// Declares every file below `dir` (resolved against state.rootpath) under
// `target`: the output path is `target` and the file's path relative to `dir`
// joined with one '/' at the seam, a final ".skt" removed; the source path is
// `dir` and the relative path, resolved lexically. Directories are walked
// depth first in pre-order, entries in the order the system lists them;
// symbolic links and entries of unknown type are declared like files.
//
// Fails with NameTooLong, the open error of `dir` or of a
// subdirectory (FileNotFound, NotDir, AccessDenied, ...), AccessDenied or
// Unexpected when a listing fails; throws std::bad_alloc. Entries put before
// a failure stay.
Status declarePath(SkState& state, std::string_view dir, std::string_view target);

}  // namespace sk
