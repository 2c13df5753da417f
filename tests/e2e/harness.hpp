// End-to-end test harness: runs the built skarnfs binary for real, mounted
// through the kernel, and cleans up after it whatever happens.
//
// A typical case:
//
//     TEST_F(MyCase, Reads) {                  // MyCase derives from e2e::FuseTest
//         e2e::Mount m({.files = {{"site.lua", {"sk.addString('a', 'x')"}}}});
//         ASSERT_TRUE(m.waitMounted());
//         auto r = m.sh("cat " + m.path("a"));
//         EXPECT_EQ(r.out, "x");
//         EXPECT_EQ(m.unmount(), e2e::Exited(0)) << m.stderrText();
//         EXPECT_THAT(m.stderrLines(), testing::Contains("I: unmounted"));
//     }
//
// Every wait has a deadline, so a hang fails the test quickly instead of
// running into CTest's timeout. The destructor of Mount always unmounts
// (lazily), kills the child if it outlives a grace period, reaps it and
// removes the temporary directory; it never fails and never blocks for long.
//
// Touch the mounted tree through run()/sh() (a child process with a
// deadline) rather than from the test process itself: a stuck filesystem
// then costs one killed child instead of a hung test.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "skfs/mount_table.hpp"

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Default deadlines: generous for a loaded machine, far below CTest's limit.
inline constexpr Millis kMountTimeout = 10s;
inline constexpr Millis kExitTimeout = 10s;
inline constexpr Millis kBusyUnmountTimeout = 15s;
inline constexpr Millis kRunTimeout = 10s;

// Every test has a budget of time that ends well before CTest would kill it:
// SKARNFS_TEST_BUDGET seconds from the start of the test (CMake sets it
// beside each test's TIMEOUT, leaving room for clean-up; 90 when unset).
// Each wait of the harness (runProgram, Child::wait, waitMounted, unmount,
// probe, eventually, ...) is cut to what is left of it, so that a test whose
// waits keep running out fails by itself, and its destructors still have
// the time to unmount and remove what it made. Once the budget is spent,
// the first wait asked for is reported as a failure. Clean-up waits are
// never cut.
Millis withinBudget(Millis timeout);
// The budget of the current test.
Millis testBudget();

// How a child process ended, or that it had not ended by a deadline.
struct ExitStatus {
    enum class Kind { notStarted, running, exited, signalled };
    Kind kind = Kind::notStarted;
    int value = 0;  // the exit code or the signal number

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
inline ExitStatus Exited(int code) { return {ExitStatus::Kind::exited, code}; }
inline ExitStatus KilledBy(int sig) { return {ExitStatus::Kind::signalled, sig}; }
inline ExitStatus StillRunning() { return {ExitStatus::Kind::running, 0}; }
std::string describe(const ExitStatus& s);
void PrintTo(const ExitStatus& s, std::ostream* os);

// Where a child's standard error goes.
enum class StderrTo {
    capture,     // an anonymous file, read back with err()
    closed,      // descriptor 2 is not open at all
    brokenPipe,  // a pipe whose reading end is already closed (EPIPE)
};

// What a program run to completion left behind.
struct RunResult {
    ExitStatus status;
    std::string out;  // standard output
    std::string err;  // standard error
};

// One file to create in a test's temporary directory.
struct FileSpec {
    std::string content{};
    mode_t mode = 0644;
};
// Relative path (parent directories are created) -> content and mode.
using Files = std::map<std::string, FileSpec>;

// True when `name` is an executable in PATH.
bool haveProgram(const std::string& name);

// The whole content of a file outside the mount (empty when it cannot be
// read), read in the test's own process.
std::string fileText(const std::string& path);

// `s` as one single-quoted word for sh.
std::string shellQuoted(const std::string& s);

// Why end-to-end tests cannot mount here (no usable /dev/fuse, no
// fusermount3, ...: the check in tests/fuse/fuse_usable.hpp that the package
// tests share), or nothing when they can.
std::optional<std::string> fuseUnavailableReason();

// Base fixture for tests that mount: skips, with the reason, when FUSE is
// not usable on this machine.
class FuseTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// Splits a log into its lines; the "\n" that ends the last line does not
// make an extra empty line, but an empty line before it stays.
std::vector<std::string> lines(std::string_view text);

// One entry of /proc/self/mountinfo, with the octal escapes decoded.
struct MountEntry {
    std::string device;  // "MAJOR:MINOR"; for FUSE, MINOR numbers the connection
    std::string mountpoint;
    std::string options;  // per-mount options, e.g. "ro,nosuid,nodev,relatime"
    std::string fstype;   // e.g. "fuse"
    std::string source;
    std::string superOptions;
};
std::vector<MountEntry> readMountinfo();
// The topmost mount at exactly `path` (an absolute, symlink-free path).
std::optional<MountEntry> findMount(const std::string& path);
// Aborts the FUSE connection of the topmost mount at `path` (named by the
// minor number of its device under /sys/fs/fuse/connections), so that every
// request held by a stuck filesystem fails at once. False when there is no
// such mount or the abort file cannot be written (no fusectl, no rights).
bool abortFuseConnection(const std::string& path);
// True when process `pid` sleeps in the kernel's FUSE code, waiting for a
// filesystem's answer or for a lock that a request holds (its wchan, e.g.
// request_wait_answer or fuse_lock_inode): blocked on a mount.
bool blockedInFuse(pid_t pid);
// Decodes the "\ooo" escapes that mountinfo uses for space, tab, newline
// and backslash: the program's own decoder, which the harness shares.
using skfs::decodeMountinfoField;

// Why a stuck FUSE connection cannot be aborted here, or nothing when it
// can: the FUSE control filesystem must be mounted at
// /sys/fs/fuse/connections, or (as root) it is mounted in a directory of
// this process's own, detached again at exit. Tests of
// cases that could hang skip without it, so that a failure never leaves a
// process behind that no signal ends.
std::optional<std::string> abortUnavailableReason();
// Aborts the FUSE connection of the mount with `device` ("MAJOR:MINOR"):
// every request waiting on it fails, and whatever waited on the filesystem,
// its daemon included, can be killed again. False when it could not.
bool abortConnection(const std::string& device);

// Runs a program to completion (argv[0] is looked up in PATH when it has no
// '/'), stdin from /dev/null, output captured. A child still running at the
// deadline is killed and reported as StillRunning().
struct RunOptions {
    std::string cwd{};  // empty: the test's own working directory
    Millis timeout = kRunTimeout;
    StderrTo stderrTo = StderrTo::capture;
    bool cleanup = false;  // a clean-up step: `timeout` is not cut to the test's budget
};
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& opts = {});
// `sh -c command`.
RunResult runShell(const std::string& command, const RunOptions& opts = {});
// The built skarnfs with `args` (argv[0] is "skarnfs"), for cases that are
// not expected to mount, e.g. command-line errors.
RunResult runSkarnfs(const std::vector<std::string>& args, const RunOptions& opts = {});

// A fresh directory under /tmp (named for this process), removed with everything in it on
// destruction. Anything still mounted below it is lazily unmounted first,
// and removal never crosses into a mount.
class Workspace {
public:
    Workspace();
    explicit Workspace(const Files& files) : Workspace() { write(files); }
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Absolute, symlink-free path of the directory itself.
    const std::string& root() const { return root_; }
    // root() + "/" + rel.
    std::string path(std::string_view rel) const;
    // Writes the files (creating parent directories); fails the test on error.
    void write(const Files& files) const;
    void mkdir(std::string_view rel) const;

private:
    std::string root_;
};

// A child process whose output goes to anonymous files.
class Child {
public:
    struct Launch {
        std::string program{};            // path to execute, or a name looked up in PATH
        std::vector<std::string> argv{};  // argv[0] included
        std::string cwd{};                // empty: the test's own working directory
        bool ownProcessGroup = true;
        StderrTo stderrTo = StderrTo::capture;
    };
    explicit Child(const Launch& launch);
    ~Child();  // kills and reaps the child if it is still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // True once the child has been reaped.
    bool exited() const {
        return status_.kind == ExitStatus::Kind::exited || status_.kind == ExitStatus::Kind::signalled;
    }
    // Reaps the child if it has ended; never blocks.
    bool poll();
    // Waits for the end up to `timeout` (cut to the test's budget);
    // StillRunning() when it has not ended.
    ExitStatus wait(Millis timeout);
    // The same, for clean-up: `timeout` is not cut.
    ExitStatus reap(Millis timeout);
    ExitStatus status() const { return status_; }
    // Sends `sig` to the child only (not its group).
    void signal(int sig) const;
    // SIGKILL to the child (and its process group when it has one), then
    // reaps it, waiting at most `timeout`.
    void kill(Millis timeout = 5s);

    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    bool group_ = false;
    int outFd_ = -1;
    int errFd_ = -1;
    ExitStatus status_;
};

struct MountOptions {
    // Written into the temporary directory before the start.
    Files files{};
    // Symbolic links made there before the start: relative path -> target.
    std::map<std::string, std::string> links{};
    // The skarn file, relative to the temporary directory.
    std::string skarnfile = "site.lua";
    // Passed instead of the absolute path of `skarnfile` when set (for
    // instance a relative path, resolved against the child's cwd).
    std::optional<std::string> skarnfileArg{};
    // The mount point, relative to the temporary directory; created empty
    // unless `files` holds it.
    std::string mountpoint = "mnt";
    // Passed instead of the absolute path of `mountpoint` when set.
    std::optional<std::string> mountpointArg{};
    // Arguments after the mount point (e.g. {"--", "-o", "ro"}).
    std::vector<std::string> extraArgs{};
    // The child's working directory, relative to the temporary directory.
    std::string cwd = ".";
    bool ownProcessGroup = true;
    StderrTo stderrTo = StderrTo::capture;
    // A command that runs the program, e.g. {"valgrind", "-q"}; the
    // program's own argument vector follows it.
    std::vector<std::string> wrapper{};
};

// skarnfs started on a fresh temporary directory. The constructor only
// starts the child; waitMounted() waits for the mount to be usable.
//
// A child still running at destruction is unmounted lazily and given a
// grace period; one that still runs after it (a daemon stuck waiting for its
// own mount) gets the FUSE connections of the workspace's mounts aborted
// before it is killed, which frees it and every reader stuck with it.
class Mount {
public:
    explicit Mount(MountOptions opts = {});
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Waits until the mount shows in /proc/self/mountinfo and the filesystem
    // has answered a first request (so FUSE's init has run). Fails early,
    // with the child's log, when the child has died.
    ::testing::AssertionResult waitMounted(Millis timeout = kMountTimeout);
    bool isMounted() const;
    std::optional<MountEntry> mountEntry() const;

    // "fusermount3 -u" from outside, then waits for the child to exit.
    // A mount still busy is tried again for up to kBusyUnmountTimeout: a
    // command that the test or the skarn file started may still be reading
    // it or on its way out, which a loaded machine can draw out. A failing
    // fusermount3 is reported as a test failure.
    ExitStatus unmount(Millis timeout = kExitTimeout);
    void signal(int sig) const { child_.signal(sig); }
    ExitStatus waitExit(Millis timeout = kExitTimeout) { return child_.wait(timeout); }
    pid_t pid() const { return child_.pid(); }

    std::string stdoutText() const { return child_.out(); }
    std::string stderrText() const { return child_.err(); }
    std::vector<std::string> stderrLines() const { return lines(child_.err()); }

    // Absolute path of `rel` inside the mount; path() is the mount point.
    std::string path(std::string_view rel = {}) const;
    const std::string& mountpoint() const { return mountpoint_; }
    // The temporary directory holding the skarn file and fixtures.
    const Workspace& workspace() const { return ws_; }
    // The skarn file argument as passed to the program.
    const std::string& skarnfileArg() const { return skarnfileArg_; }

    // Runs a program / shell command (cwd: the temporary directory).
    RunResult run(const std::vector<std::string>& argv, Millis timeout = kRunTimeout) const;
    RunResult sh(const std::string& command, Millis timeout = kRunTimeout) const;

private:
    static Child::Launch makeLaunch(const Workspace& ws, const MountOptions& opts, std::string& skarnArg,
                                    std::string& mnt);

    Workspace ws_;
    std::string skarnfileArg_;
    std::string mountpoint_;
    Child child_;
};

// Absolute path of the built binary.
std::string skarnfsBinary();

}  // namespace e2e
