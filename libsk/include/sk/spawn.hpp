// Commands that Lua starts and never waits for (sk.spawn).
//
// The loop must never wait for a command: a command may read the mount,
// which only the loop can answer. So each command gets a relay, a small
// process forked from this one that forks and runs the command, with its
// standard output and error on a pipe, and
//   - logs each line the command writes, in the log's form and in one
//     write per line, so that lines never interleave with ours: to our
//     standard error (which it shares) and to the feed of our recent log
//     (sk/log.hpp), a non-blocking pipe that we read whenever we log a line
//     or take a snapshot;
//   - ends the command at its timeout (SIGTERM to the command's process
//     group, SIGKILL 5 s later), and when it is told to (SIGTERM), which
//     this process does at exit, and when this process dies;
//   - waits for the command itself, and logs its end: "I:" for status 0,
//     "E:" for any other status or a signal, or why it could not start.
// The command runs in a process group of its own, so that nothing aimed at
// the group of a command that Lua waits for reaches it.
//
// This process only knows its relays. It reaps them with WNOHANG, by their
// process IDs (never waitpid(-1), which would take the status of a child
// that os.execute or io.popen waits for): at each spawn, at each snapshot of
// the recent log, and at exit, where it ends the relays still running and
// waits for them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace sk {

class Commands {
public:
    // The most commands that run at once.
    static constexpr std::size_t kMaxRunning = 64;
    // Default timeout of a command, in seconds.
    static constexpr double kDefaultTimeout = 60;
    // After SIGTERM, the time a command has before SIGKILL.
    static constexpr int kKillAfterSeconds = 5;

    Commands() = default;
    ~Commands();  // ends the commands still running (see endAll)
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // What to start.
    struct Launch {
        std::vector<std::string> argv;     // argv[0] is looked up in PATH
        std::vector<std::string> env;      // "NAME=VALUE", added to (and over) ours
        std::string name;                  // for the log
        std::string cwd;                   // empty: ours
        double timeout = kDefaultTimeout;  // seconds; 0: none
    };

    // Starts `launch` through a relay and returns the command's process ID
    // at once; 0 when offline (nothing started, logged). -1 with errno set
    // when kMaxRunning run already (EBUSY), or when no relay or command
    // process could be made (fork's or pipe's errno; ECHILD when the relay
    // died before it told the command's process ID).
    pid_t start(const Launch& launch);

    // Reaps the relays that have ended; returns how many still run.
    std::size_t reap() noexcept;

    // Ends every command still running: each relay logs it, sends SIGTERM,
    // and SIGKILL kKillAfterSeconds later; waits for the relays.
    void endAll() noexcept;

    // Set: start() runs nothing, logs what it would have run and returns 0
    // (for programs that run a skarn file without serving a mount).
    bool offline = false;

private:
    struct Entry {
        pid_t relay = 0;  // 0: free
        pid_t command = 0;
    };
    std::array<Entry, kMaxRunning> running_{};
    // Our recent log's feed: the reading end, and the writing end that each
    // relay gets. Made at the first start.
    int feed_read_ = -1;
    int feed_write_ = -1;
};

}  // namespace sk
