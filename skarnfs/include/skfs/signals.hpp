// Our signal handler in front of FUSE's, for user Lua code that never returns.
//
// FUSE's handlers for SIGHUP, SIGINT and SIGTERM only set the loop's exit
// flag; the loop sees it between requests. A request stuck in a template,
// eval code or the skarn file would keep it from ever looking. The handler
// chained here calls FUSE's (so the loop ends and reports the signal exactly
// as before) and interrupts the running Lua code (see libsk/interrupt.hpp).
//
// Lua code stuck in a compiled LuaJIT trace never sees that interrupt. For
// it, the first signal also starts a timer: if the loop has still not ended
// when it runs out, the process detaches the mount lazily with fusermount3
// and exits with status 1. A single-threaded loop stuck in user code cannot
// reach its own tear-down, and a process killed from outside would leave a
// dead mount ("Transport endpoint is not connected") behind; a detached
// mount point is usable again at once.
#pragma once

#include "skfs/errors.hpp"

#include "sk/error.hpp"

namespace skfs::signals {

// Seconds from the first signal to the detach when the loop has not ended.
inline constexpr unsigned kDetachAfterSeconds = 5;

// Puts our handler in front of each of SIGHUP, SIGINT and SIGTERM that has a
// handler installed (FUSE's), and installs the one for the timer. Call after
// fuse_set_signal_handlers; `mountpoint` is what the fallback detaches.
// Fails with FailedToInstallSignalHandlers, leaving everything as it was.
RunStatus chain(const char* mountpoint);

// The loop has returned: the timer must not detach anything any more.
void loopEnded() noexcept;

// Stops the timer and puts back every handler that chain replaced, so that
// fuse_remove_signal_handlers finds its own. No-op without a chain.
void unchain() noexcept;

}  // namespace skfs::signals
