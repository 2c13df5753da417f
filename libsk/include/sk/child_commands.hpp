// os.execute and io.popen as the script state has them: each command runs
// through /bin/sh -c in a process group of its own and is registered with
// the watchdog (sk/watchdog.hpp) while Lua may wait for it, so that a
// command that keeps the mount's requests waiting can be ended without
// touching skarnfs, which shares its process group with LuaJIT's own
// os.execute.
//
// They return what LuaJIT's give: os.execute(cmd) the wait status as an
// integer (os.execute() 1: a shell is there); io.popen(cmd [, "r"|"w"]) a
// Lua file (nil, message and errno when the command cannot be started),
// whose close (file:close() or io.close(file)) waits for the command and
// returns true. A popen file that is collected without a close has its
// command reaped by a later os.execute or io.popen once it has ended. At
// most 256 popen commands are unreaped at once (one more: nil, EMFILE);
// beyond the watchdog's kMaxChildren at once, a command runs unwatched. A
// wait the watchdog gave up (see watchdog::abandoned) returns at once: a
// read of the pipe fails with EINTR, os.execute gives 9 (killed), and the
// command is reaped later.
#pragma once

#include <lua.hpp>

namespace sk {

// Replaces os.execute and io.popen, and wraps the files' close and io.close.
// Call before anything else wraps io.open.
void installChildCommands(lua_State* L);

}  // namespace sk
