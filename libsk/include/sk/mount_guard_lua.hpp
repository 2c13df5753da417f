// The mount guard in the interpreter (see sk/mount_guard.hpp). Only the
// engine includes this header: it needs Lua's.
#pragma once

#include <lua.hpp>

#include "sk/mount_guard.hpp"

namespace sk {

// Wraps, in the interpreter L, the standard functions that take a path so
// that a path entering the mount fails at once instead of waiting for the
// mount's reply:
//   io.open, os.remove, os.rename: return nil, "PATH: is inside the mounted
//     tree", and the error number of EDEADLK, as for a failed open;
//   loadfile: returns nil and that message; package.loadlib: nil, the
//     message and "open";
//   io.lines, io.input, io.output, dofile: raise that message as an error;
//   require: the searchers of package.loaders (Lua files along package.path,
//     C libraries along package.cpath) raise it for the first candidate
//     file inside the mount that would be tried.
// Non-string arguments (a file handle for io.input, nil for io.lines) pass
// through unchecked. `guard` must outlive L.
void installMountGuard(lua_State* L, const MountGuard& guard);

}  // namespace sk
