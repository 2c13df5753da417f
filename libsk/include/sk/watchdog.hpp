// What bounds a chunk of user Lua code while it runs: its time limit, and
// the commands it waits for while the mount's requests wait for it.
//
// While the outermost chunk runs (Scope), a timer delivers timerSignal()
// every kTickMs; the program's handler for that signal passes each timer
// delivery to tick(), which
// - once the chunk has run longer than the time limit (setTimeLimit, 30 s by
//   default, 0 for none), makes the running Lua code fail with "the code ran
//   longer than N s" (see sk/interrupt.hpp): sk.doTemplate and everything
//   else inside the chunk counts toward it;
// - ends the commands that Lua waits for (os.execute, io.popen: see
//   sk/child_commands.hpp), each in its own process group, with SIGTERM and
//   SIGKILL kKillAfterMs later, once a request to the mount has waited
//   kRequestWaitMs (read from the connection's "waiting" counter, less the
//   requests the loop itself is serving), once a process of the command has
//   waited kRequestWaitMs in the kernel (state D: a lookup in a directory
//   whose lookup the loop is serving waits so, where no counter sees it),
//   once the time limit has passed,
//   or once a signal asked the program to end. Each end is logged with the
//   command and the reason. sk.spawn's commands are not Lua's to wait for,
//   and never ended this way.
//
// Code in C (a long string.rep, a library call) is reached when it returns
// to Lua; a loop in a JIT-compiled function is not reached at all (chunks
// themselves run with the JIT off).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace sk::watchdog {

inline constexpr long kTickMs = 250;
inline constexpr long kRequestWaitMs = 2000;
inline constexpr long kKillAfterMs = 1000;
// After the SIGKILL: a command still not reaped is given up, and the system
// call waiting for it (waitpid, a read of its pipe) fails with EINTR.
inline constexpr long kAbandonAfterMs = 500;
inline constexpr double kDefaultTimeLimit = 30;
// Commands that can be waited for at once (os.execute, open io.popen files).
inline constexpr std::size_t kMaxChildren = 64;

// The signal of the timer. A program that handles it itself (every signal
// that would end it, say) passes the deliveries with si_code SI_TIMER to
// tick(); otherwise the first Scope installs a handler that does.
int timerSignal() noexcept;
// One tick: async-signal-safe.
void tick() noexcept;

// Reads the number of requests waiting for the mount from `waitingFile`
// (/sys/fs/fuse/connections/N/waiting) from now on; null stops it. Without
// it no command is ended for a waiting request.
void watchRequests(const char* waitingFile) noexcept;
// How many requests the loop itself serves while user code runs (they count
// in the waiting counter): 0 while the skarn file runs at mount, 1 after.
void setServedRequests(int n) noexcept;

// The time limit of a chunk in seconds, 0 for none; applies at once, counted
// from the start of the running chunk.
void setTimeLimit(double seconds) noexcept;
double timeLimit() noexcept;

// Marks a chunk running; only the outermost arms the timer.
class Scope {
public:
    Scope() noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Why tick ended a command.
enum class Ended { no, waitingRequest, stuckInKernel, timeLimit, signal };

// Registers a started command (its process group has the id `pid`): from
// now on tick may end it. Returns its slot, or -1 when kMaxChildren are
// registered.
int addChild(pid_t pid, std::string_view command) noexcept;
// Unregisters the slot (the command was reaped); returns why tick ended it.
Ended removeChild(int slot) noexcept;
// Whether tick gave up the command of the slot (see kAbandonAfterMs): its
// wait must end at the next EINTR.
bool abandoned(int slot) noexcept;
// The process id in the slot, or 0.
pid_t childPid(int slot) noexcept;

}  // namespace sk::watchdog
