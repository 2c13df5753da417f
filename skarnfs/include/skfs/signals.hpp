// Our signal handler in front of FUSE's, for user Lua code that never
// returns, and for every other signal that would end the program.
//
// FUSE's handlers for SIGHUP, SIGINT and SIGTERM only set the loop's exit
// flag; the loop sees it between requests. A request stuck in a template,
// eval code or the skarn file would keep it from ever looking. The handler
// chained here calls FUSE's (so the loop ends and reports the signal exactly
// as before) and interrupts the running Lua code (see libsk/interrupt.hpp).
//
// Every other signal whose default action ends the process ends it the
// same way (through FUSE's SIGTERM handler, reporting its own number), so
// that none leaves a dead mount behind: SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGSTKFLT, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR and the
// real-time signals; and SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV
// and SIGSYS when another process sent them (a real fault, or abort() in
// the program, goes on to the handler before ours or the default action).
// Ignored signals stay ignored, SIGPIPE above all. The watchdog's timer
// signal (sk/watchdog.hpp) is passed on when the timer sent it, and our own
// SIGALRM runs the detach below.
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
// handler installed (FUSE's), and on every other signal above that is not
// ignored. Call after
// fuse_set_signal_handlers; `mountpoint` is what the fallback detaches.
// False when a handler cannot be installed, leaving everything as it was.
bool chain(const char* mountpoint);

// The loop has returned: the timer must not detach anything any more.
void loopEnded() noexcept;

// Stops the timer and puts back every handler that chain replaced, so that
// fuse_remove_signal_handlers finds its own. No-op without a chain.
void unchain() noexcept;

}  // namespace skfs::signals
