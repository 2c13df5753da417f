/*
 * Runs programs and filesystem mounts for the end-to-end tests and cleans up after them. Each
 * program is a forked child whose output goes to memory files; it is reaped by polling against a
 * deadline and killed if it outlives its owner. A mount joins such a child to a temporary
 * directory, and the kernel's mount table tells when it is up, which connections to abort and what
 * to detach before the directory is deleted. Waits asked for by tests are trimmed to a time budget
 * that restarts with each test, while teardown waits are not, so cleaning up still works once the
 * budget is spent.
 */
#include "harness.hpp"

#include "fuse_usable.hpp"
#include "run_owner.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

namespace owner = e2e::owner;
using Clock = std::chrono::steady_clock;
// waitpid with WNOHANG takes no timeout, so waits look, sleep and look again; this is roughly how
// late an exit or a new mount is noticed.
constexpr Millis kPollInterval = 5ms;

std::string errnoText(int e) { return std::string(std::strerror(e)); }

// Reads all of an anonymous output file without moving its offset (the
// child may still be writing through its own descriptor).
std::string readAllAt(int fd) {
    std::string out;
    if (fd < 0) return out;
    char buf[8192];
    off_t off = 0;
    for (;;) {
        // The descriptors dup2 makes for the child share one file offset with this one, so a plain
        // read or lseek here would shift where the child writes next. pread leaves that offset
        // alone, and a later call starts again from byte 0.
        const ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return out;
}

ExitStatus fromWaitStatus(int ws) {
    if (WIFEXITED(ws)) return Exited(WEXITSTATUS(ws));
    if (WIFSIGNALED(ws)) return KilledBy(WTERMSIG(ws));
    return StillRunning();
}

// Waits for `pid` until `deadline`; StillRunning() when it has not ended.
ExitStatus waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int ws = 0;
        const pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid) return fromWaitStatus(ws);
        if (r < 0 && errno != EINTR) return ExitStatus{};  // not our child (any more)
        // The deadline is checked only after waitpid, so even a timeout of zero takes one look and
        // can still collect a child that has already ended.
        if (Clock::now() >= deadline) return StillRunning();
        std::this_thread::sleep_for(kPollInterval);
    }
}

// When the current test started, set by a listener of gtest's events.
Clock::time_point testStart = Clock::now();
// Limits the exhausted-budget failure to one per test; later waits in the same test then run out
// silently.
bool budgetReported = false;

// gtest sends OnTestStart before it constructs the fixture, so time spent in SetUp counts against
// the budget too.
class BudgetClock : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        testStart = Clock::now();
        budgetReported = false;
    }
};
// Initialising this constant registers the listener during static initialisation, with no call
// needed from main. gtest takes ownership of the listener, which is why nothing here deletes it.
[[maybe_unused]] const bool budgetClockInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new BudgetClock);
    return true;
}();

}  // namespace

// Reads the variable once per process, as whole seconds: "120" gives 120000 ms. Unset, empty,
// non-numeric, zero and negative values all fall back to 90 seconds.
Millis testBudget() {
    static const Millis budget = [] {
        const char* env = std::getenv("SKARNFS_TEST_BUDGET");
        const long seconds = env && *env ? std::strtol(env, nullptr, 10) : 0;
        return Millis(seconds > 0 ? seconds * 1000 : 90'000);
    }();
    return budget;
}

// Trims a wait to what the current test has left. With a budget of 90 s and 85 s gone, a timeout
// of 10 s becomes 5 s, while one of 3 s passes unchanged. The result is never negative for a
// non-negative timeout, even when the budget was overrun.
Millis withinBudget(Millis timeout) {
    const auto left = std::chrono::duration_cast<Millis>(testStart + testBudget() - Clock::now());
    if (timeout <= left) return timeout;
    // A wait cut short fails by itself if it runs out; once nothing is left,
    // every wait does, and the first says why.
    if (left <= Millis(0) && !budgetReported) {
        budgetReported = true;
        ADD_FAILURE() << "a wait of " << timeout.count() << " ms not even begun: the test's own budget of "
                      << testBudget().count() / 1000 << " s (which ends before CTest's timeout) is spent";
    }
    return std::max(left, Millis(0));
}

// Looks through PATH without starting anything. Empty entries, which a shell would take as the
// current directory, are skipped, and an unset or empty PATH is replaced by the usual system
// directories.
bool haveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

namespace {

// Detaches a mount now, even if the filesystem is busy or its daemon hangs.
void lazyUnmount(const std::string& mnt) {
    // The cleanup option keeps this run out of the test's budget, so a mount can still be detached
    // after a test has used up its time. Running in "/" keeps the helper's own working directory
    // off the mount.
    RunResult r = runProgram({"fusermount3", "-u", "-z", mnt}, {.cwd = "/", .timeout = 5s, .cleanup = true});
    // A failing status does not matter if the mount has vanished meanwhile; the direct system call
    // is tried only while the table still lists it.
    if (r.status == Exited(0) || !findMount(mnt)) return;
    ::umount2(mnt.c_str(), MNT_DETACH);  // works when we are root
}

// First of the two teardown walks. Deleting an entry needs write and search permission on its
// directory, so a test's read-only directory gets them back here: 0555 becomes 0755. Returning 0
// keeps nftw walking.
int makeDirWritable(const char* p, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

// Second teardown walk. FTW_DEPTH reports a directory as FTW_DP after its contents, so rmdir finds
// it empty, and FTW_PHYS reports a symbolic link itself, so the link is unlinked and not its
// target.
int removeEntry(const char* p, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR) ::rmdir(p);
    else ::unlink(p);
    return 0;  // keep going whatever fails: teardown never fails
}

}  // namespace

std::string describe(const ExitStatus& s) {
    switch (s.kind) {
    case ExitStatus::Kind::notStarted: return "not started";
    case ExitStatus::Kind::running: return "still running";
    case ExitStatus::Kind::exited: return "exited with status " + std::to_string(s.value);
    case ExitStatus::Kind::signalled: {
        // sigabbrev_np returns the name without its prefix, or null for a number it does not know:
        // 9 reads "killed by signal 9 (SIGKILL)", an unknown signal just its number.
        const char* name = sigabbrev_np(s.value);
        return "killed by signal " + std::to_string(s.value) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    }
    return "?";
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ExitStatus
// for failed comparisons to print the text.
void PrintTo(const ExitStatus& s, std::ostream* os) { *os << describe(s); }

std::optional<std::string> fuseUnavailableReason() {
    // The check runs on the first call only; its answer is kept for the rest of the process.
    static const std::optional<std::string> reason = fuse_usable::unavailableReason();
    return reason;
}

void FuseTest::SetUp() {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body.
    if (auto reason = fuseUnavailableReason()) GTEST_SKIP() << *reason;
}

// A newline ends a line and does not begin another: "a\nb\n" gives two entries. Empty lines in
// between are kept, so "a\n\nb" gives three, and a last line without a newline still counts.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}


std::vector<MountEntry> readMountinfo() {
    std::vector<MountEntry> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string w;
        while (ss >> w) f.push_back(w);
        // id parent dev root mountpoint options [optional...] - fstype source superoptions
        auto sep = std::find(f.begin(), f.end(), "-");
        // The number of optional fields varies, so what follows them is located from the "-"
        // separator and not by a fixed index. The distance counts the separator itself: 3 means
        // that a type and a source are present. Shorter or malformed lines are dropped.
        if (f.size() < 6 || sep == f.end() || f.end() - sep < 3) continue;
        MountEntry e;
        e.device = f[2];
        // The kernel escapes spaces in these fields, which is what lets the line be split at
        // whitespace; the escapes are undone only after the split.
        e.mountpoint = decodeMountinfoField(f[4]);
        e.options = f[5];
        e.fstype = decodeMountinfoField(sep[1]);
        e.source = decodeMountinfoField(sep[2]);
        if (f.end() - sep > 3) e.superOptions = sep[3];
        out.push_back(std::move(e));
    }
    return out;
}

namespace {

// Where the FUSE control filesystem is reached: /sys/fs/fuse/connections
// when something mounted it there; otherwise a mount of this process's own
// in /tmp (the control filesystem has one instance, so every mount of it
// shows every connection). That one is detached again when the process
// exits, which never pulls it away from another test process; one left by a
// killed process is cleared by the clean-up run before the next tests.
class ControlDir {
public:
    // Set up on first use, so a process that never asks about aborting makes no mount. The
    // destructor runs at normal exit but not in a forked child that leaves through _exit.
    static ControlDir& get() {
        static ControlDir dir;
        return dir;
    }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& unavailable() const { return why_; }

private:
    // Ends with exactly one of path_ and why_ set, and callers check unavailable() before they use
    // path().
    ControlDir() {
        const std::string usual = "/sys/fs/fuse/connections";
        for (const auto& e : readMountinfo())
            if (e.mountpoint == usual && e.fstype == "fusectl") {
                path_ = usual;
                return;
            }
        if (::geteuid() != 0) {
            why_ = "the FUSE control filesystem is not mounted at " + usual +
                   ", and mounting it needs root: a stuck connection could not be aborted";
            return;
        }
        // mkdtemp replaces the X characters in place, so afterwards this string is the real
        // directory name.
        std::string tmpl = std::string(owner::kTmp) + "/" + std::string(owner::kFusectlPrefix) +
                           std::to_string(::getpid()) + "-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            why_ = "cannot make a directory for the FUSE control filesystem: " + errnoText(errno);
            return;
        }
        if (::mount("fusectl", tmpl.c_str(), "fusectl", 0, nullptr) != 0) {
            // The message is built before rmdir is called, because rmdir could overwrite errno.
            why_ = "cannot mount the FUSE control filesystem: " + errnoText(errno) +
                   "; a stuck connection could not be aborted";
            ::rmdir(tmpl.c_str());
            return;
        }
        path_ = ownMount_ = tmpl;
    }
    // At the process's exit.
    ~ControlDir() {
        if (ownMount_.empty()) return;
        ::umount2(ownMount_.c_str(), MNT_DETACH);
        ::rmdir(ownMount_.c_str());
    }
    // A copy would detach the shared mount a second time when destroyed.
    ControlDir(const ControlDir&) = delete;
    ControlDir& operator=(const ControlDir&) = delete;

    std::string path_;
    // Set only for a mount this process made; it stays empty when the usual one is used, so the
    // destructor never detaches the system's.
    std::string ownMount_;
    std::optional<std::string> why_;
};

}  // namespace

std::optional<std::string> abortUnavailableReason() { return ControlDir::get().unavailable(); }

// The connection is numbered by the device's minor: "0:52" leads to <control directory>/52/abort.
// Returns false when aborting is unavailable, the device has no colon, or the file cannot be
// opened or written, as when the connection is already gone.
bool abortConnection(const std::string& device) {
    const auto colon = device.find(':');
    if (colon == std::string::npos || abortUnavailableReason()) return false;
    const std::string file = ControlDir::get().path() + "/" + device.substr(colon + 1) + "/abort";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return ok;
}

// Compares whole strings, so the path has to be spelled as the kernel prints it: absolute, links
// resolved, no trailing slash.
std::optional<MountEntry> findMount(const std::string& path) {
    std::optional<MountEntry> found;
    for (auto& e : readMountinfo())  // later lines are mounted on top of earlier ones
        if (e.mountpoint == path) found = std::move(e);
    return found;
}

// The wchan file names the kernel function a process is sleeping in. An unreadable or empty file
// counts as not blocked.
bool blockedInFuse(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    return std::getline(in, where) && (where.starts_with("fuse_") || where == "request_wait_answer");
}

bool abortFuseConnection(const std::string& path) {
    const auto entry = findMount(path);
    return entry && abortConnection(entry->device);
}

std::string skarnfsBinary() { return SKARNFS_BINARY; }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// ---- Child ---------------------------------------------------------------

Child::Child(const Launch& launch) : group_(launch.ownProcessGroup) {
    // Unlike a pipe, a memory file does not block its writer when nobody reads, so a child can
    // print a lot before anyone looks. The output also stays readable after the child has ended.
    outFd_ = ::memfd_create("child-stdout", MFD_CLOEXEC);
    errFd_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipeFds[2] = {-1, -1};
    // Closing the only read end at once means that each write to the child's stderr fails with
    // EPIPE or raises SIGPIPE.
    if (launch.stderrTo == StderrTo::brokenPipe && ::pipe2(pipeFds, O_CLOEXEC) == 0) ::close(pipeFds[0]);
    const int brokenPipe = pipeFds[1];
    // Drops descriptors the parent needs only until the fork; every way out of the constructor in
    // the parent goes through it.
    const auto closeSetup = [&] {
        if (devnull >= 0) ::close(devnull);
        if (brokenPipe >= 0) ::close(brokenPipe);
    };
    if (outFd_ < 0 || errFd_ < 0 || devnull < 0 || (launch.stderrTo == StderrTo::brokenPipe && brokenPipe < 0)) {
        ADD_FAILURE() << "cannot set up the output of " << launch.program << ": " << errnoText(errno);
        closeSetup();
        return;
    }
    // Everything the child touches is prepared before fork().
    std::vector<char*> argv;
    // The pointers refer to strings owned by the launch description, which outlives the
    // constructor, so nothing has to be allocated after the fork.
    for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A name without a slash is looked up in PATH, as a shell would do; anything else is run as
    // the path it is.
    const bool searchPath = launch.program.find('/') == std::string::npos;
    const char* program = launch.program.c_str();
    const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();
    const bool group = group_;
    const int outFd = outFd_;
    const int errFd = launch.stderrTo == StderrTo::brokenPipe ? brokenPipe : errFd_;
    const bool closeErr = launch.stderrTo == StderrTo::closed;

    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed: " << errnoText(errno);
        closeSetup();
        return;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (group) ::setpgid(0, 0);
        // The test runner may have ignored or blocked signals (a background
        // job ignores SIGINT, for instance); the program must get the
        // defaults so that FUSE's own handlers see SIGINT and SIGTERM.
        struct sigaction dfl;
        std::memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        // Ignored signals and the blocked mask survive exec, so both must be reset here. SIGKILL
        // and SIGSTOP cannot be changed; their calls fail and the result is ignored.
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive exec while the originals do
        // not. Setup failures exit with 127, the status a shell uses for a command it cannot find.
        if (::dup2(devnull, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(127);
        if (cwd && ::chdir(cwd) != 0) {
            static const char msg[] = "harness: cannot change to the working directory\n";
            (void)!::write(2, msg, sizeof msg - 1);
            ::_exit(127);
        }
        ::close_range(3, ~0U, 0);
        // Closed only now so that a failed change of directory can still be reported; a failed
        // exec then has nowhere to write its message and shows only as status 127.
        if (closeErr) ::close(2);
        if (searchPath) ::execvp(program, argv.data());
        else ::execv(program, argv.data());
        // Reached only if exec failed, since a successful one does not return.
        static const char msg[] = "harness: exec failed: ";
        const char* why = ::strerror(errno);
        (void)!::write(2, msg, sizeof msg - 1);
        (void)!::write(2, why, std::strlen(why));
        (void)!::write(2, "\n", 1);
        ::_exit(127);
    }
    closeSetup();
    pid_ = pid;
    if (group_) ::setpgid(pid, pid);  // also here, so kill(-pid) works at once
    status_ = StillRunning();
}

Child::~Child() {
    kill();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

// True means there is nothing left to wait for, which includes a child that never started, so
// callers who care must check started() first.
bool Child::poll() {
    if (!started()) return true;
    // Once the end is recorded, the process id is neither waited for nor signalled again, as the
    // kernel may give it to another process.
    if (exited()) return true;
    int ws = 0;
    pid_t r;
    do r = ::waitpid(pid_, &ws, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = fromWaitStatus(ws);
    return exited();
}

// The wait for tests, cut to the remaining budget; teardown calls reap() directly with its full
// timeout.
ExitStatus Child::wait(Millis timeout) { return reap(withinBudget(timeout)); }

ExitStatus Child::reap(Millis timeout) {
    if (!started()) return status_;
    if (!exited()) {
        const ExitStatus s = waitUntil(pid_, Clock::now() + timeout);
        // Running out of time leaves the status as running, so a later call can still collect the
        // child.
        if (s.kind != ExitStatus::Kind::running) status_ = s;
    }
    return status_;
}

void Child::signal(int sig) const {
    // A child that ended but was not reaped yet still holds its process id, so the signal cannot
    // reach an unrelated process. Only the program itself is signalled, not its group.
    if (started() && !exited()) ::kill(pid_, sig);
}

void Child::kill(Millis timeout) {
    // poll() also reaps a child that has just ended. In that case no signal is sent, so processes
    // it left in its group live on.
    if (!started() || poll()) return;
    // The group signal reaches helpers the program started, such as commands run by a shell; the
    // direct one that follows covers the program itself even if the group was not set up.
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(timeout);
}

std::string Child::out() const { return readAllAt(outFd_); }
std::string Child::err() const { return readAllAt(errFd_); }

// ---- Running programs -------------------------------------------------------

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
    if (argv.empty()) {
        ADD_FAILURE() << "runProgram: empty argument vector";
        return {};
    }
    Child c({.program = argv[0], .argv = argv, .cwd = opts.cwd, .ownProcessGroup = true, .stderrTo = opts.stderrTo});
    const ExitStatus st = opts.cleanup ? c.reap(opts.timeout) : c.wait(opts.timeout);
    // The status was taken before the kill, so a program that timed out is returned as still
    // running and not as killed by signal 9.
    if (st.kind == ExitStatus::Kind::running) c.kill();
    return {st, c.out(), c.err()};
}

RunResult runShell(const std::string& command, const RunOptions& opts) {
    return runProgram({"/bin/sh", "-c", command}, opts);
}

RunResult runSkarnfs(const std::vector<std::string>& args, const RunOptions& opts) {
    // Only the name the program sees as argv[0]; the binary itself is started by its path.
    std::vector<std::string> argv{"skarnfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c({.program = skarnfsBinary(),
             .argv = argv,
             .cwd = opts.cwd,
             .ownProcessGroup = true,
             .stderrTo = opts.stderrTo});
    // This always counts against the test's budget, as the cleanup option is not consulted here.
    const ExitStatus st = c.wait(opts.timeout);
    if (st.kind == ExitStatus::Kind::running) c.kill();
    return {st, c.out(), c.err()};
}

// ---- Workspace ----------------------------------------------------------

Workspace::Workspace() {
    // The process id in the name lets the clean-up run before the tests
    // remove a directory that a killed run left (tests/e2e/run_owner.hpp).
    std::string tmpl =
        std::string(owner::kTmp) + "/" + std::string(owner::kWorkPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp failed: " << errnoText(errno);
        return;
    }
    // The mount table shows resolved paths, so if the temporary directory were reached through a
    // symbolic link, an unresolved root would never match its entries.
    char* real = ::realpath(tmpl.c_str(), nullptr);
    root_ = real ? real : tmpl;
    std::free(real);
}

Workspace::~Workspace() {
    // With an empty root the prefix below would be just "/" and match every mount on the system.
    if (root_.empty()) return;
    // Deepest mounts first, so each unmount leaves a plain directory behind.
    std::vector<std::string> mounts;
    for (const auto& e : readMountinfo())
        if (e.mountpoint == root_ || e.mountpoint.starts_with(root_ + "/")) mounts.push_back(e.mountpoint);
    // A path below another is longer, so sorting by descending length puts /w/a/b before /w/a.
    std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& m : mounts) lazyUnmount(m);
    // Never descend into anything that is still mounted (FTW_MOUNT).
    ::nftw(root_.c_str(), makeDirWritable, 16, FTW_PHYS | FTW_MOUNT);
    ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string Workspace::path(std::string_view rel) const {
    if (rel.empty()) return root_;
    return root_ + "/" + std::string(rel);
}

void Workspace::mkdir(std::string_view rel) const {
    std::string p = root_;
    std::size_t i = 0;
    while (i < rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        // Skips empty components, so "a//b" and "a/b/" both create a and then a/b. A directory
        // that already exists is accepted.
        if (j > i) {
            p += "/";
            p.append(rel.substr(i, j - i));
            if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
                ADD_FAILURE() << "mkdir " << p << ": " << errnoText(errno);
        }
        i = j + 1;
    }
}

void Workspace::write(const Files& files) const {
    for (const auto& [rel, launch] : files) {
        const auto slash = rel.rfind('/');
        if (slash != std::string::npos) mkdir(rel.substr(0, slash));
        const std::string p = path(rel);
        // Created as 0600 so that it can be written whatever its final mode; fchmod sets that mode
        // at the end, unaffected by the umask.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            ADD_FAILURE() << "cannot create " << p << ": " << errnoText(errno);
            continue;
        }
        std::string_view data = launch.content;
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ADD_FAILURE() << "cannot write " << p << ": " << errnoText(errno);
                break;
            }
            // write may take only part of the data, so the loop goes on with the rest.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fchmod(fd, launch.mode) != 0) ADD_FAILURE() << "chmod " << p << ": " << errnoText(errno);
        ::close(fd);
    }
}

// ---- Mount ----------------------------------------------------------------

Child::Launch Mount::makeLaunch(const Workspace& ws, const MountOptions& opts, std::string& skarnArg,
                                std::string& mnt) {
    // Files, links and the mount directory are all created before this returns, and so before the
    // Child constructor forks the program that needs them.
    ws.write(opts.files);
    for (const auto& [at, target] : opts.links)
        if (::symlink(target.c_str(), ws.path(at).c_str()) != 0)
            ADD_FAILURE() << "symlink " << at << " -> " << target << ": " << errnoText(errno);
    // A test may declare a regular file at the mountpoint's own path; making a directory there
    // would then fail.
    if (!opts.files.count(opts.mountpoint)) ws.mkdir(opts.mountpoint);
    mnt = ws.path(opts.mountpoint);
    // An override is passed on exactly as given. mnt remains the workspace path even when the
    // mountpoint argument is overridden, so mounts are looked up there whatever the program was
    // told.
    skarnArg = opts.skarnfileArg ? *opts.skarnfileArg : ws.path(opts.skarnfile);
    std::vector<std::string> argv{"skarnfs", skarnArg, opts.mountpointArg ? *opts.mountpointArg : mnt};
    argv.insert(argv.end(), opts.extraArgs.begin(), opts.extraArgs.end());
    if (!opts.wrapper.empty()) {
        // The wrapper executes the binary by path; it cannot take argv[0].
        argv[0] = skarnfsBinary();
        // With a wrapper of {"strace", "-f"} the command becomes strace -f <binary> <skarnfile>
        // <mountpoint>, followed by the extra arguments.
        argv.insert(argv.begin(), opts.wrapper.begin(), opts.wrapper.end());
        return {.program = opts.wrapper[0],
                .argv = argv,
                .cwd = ws.path(opts.cwd),
                .ownProcessGroup = opts.ownProcessGroup,
                .stderrTo = opts.stderrTo};
    }
    return {.program = skarnfsBinary(),
            .argv = argv,
            .cwd = ws.path(opts.cwd),
            .ownProcessGroup = opts.ownProcessGroup,
            .stderrTo = opts.stderrTo};
}

// makeLaunch uses the workspace and fills in both strings while child_ is being initialised, so
// all three must be declared before child_ in the class. Destruction then runs the other way
// round, and the child is gone before the workspace is removed.
Mount::Mount(MountOptions opts) : child_(makeLaunch(ws_, opts, skarnfileArg_, mountpoint_)) {}

Mount::~Mount() {
    // Teardown escalates: lazy unmount, two seconds to end, abort of the connections, two more
    // seconds, then SIGKILL. A child that has already ended skips straight to the workspace's
    // cleanup.
    if (child_.started() && !child_.poll()) {
        // The connections, known before the lazy unmount takes the mounts
        // out of the table.
        std::vector<std::string> devices;
        for (const auto& e : readMountinfo())
            if (e.fstype.starts_with("fuse") &&
                (e.mountpoint == ws_.root() || e.mountpoint.starts_with(ws_.root() + "/")))
                devices.push_back(e.device);
        if (isMounted()) lazyUnmount(mountpoint_);
        child_.reap(2s);  // the grace period
        if (!child_.exited()) {
            // A connection number is given out again once its filesystem
            // is gone: never abort one that another mount has by now.
            const auto table = readMountinfo();
            for (const auto& d : devices) {
                const bool elsewhere = std::any_of(table.begin(), table.end(), [&](const MountEntry& e) {
                    return e.device == d && e.mountpoint != ws_.root() && !e.mountpoint.starts_with(ws_.root() + "/");
                });
                if (!elsewhere) abortConnection(d);
            }
            child_.reap(2s);
        }
    }
    child_.kill();
    // The workspace's destructor detaches whatever is still mounted below it.
}

bool Mount::isMounted() const { return findMount(mountpoint_).has_value(); }
std::optional<MountEntry> Mount::mountEntry() const { return findMount(mountpoint_); }

::testing::AssertionResult Mount::waitMounted(Millis timeout) {
    // The budget is applied once here, since the loop and the probe below measure against the
    // deadline themselves.
    timeout = withinBudget(timeout);
    const auto deadline = Clock::now() + timeout;
    if (!child_.started()) return ::testing::AssertionFailure() << "skarnfs was not started";
    while (!isMounted()) {
        // Noticing an early exit here reports its status and stderr at once instead of after the
        // whole timeout.
        if (child_.poll())
            return ::testing::AssertionFailure()
                   << "skarnfs " << describe(child_.status()) << " before mounting; its stderr:\n"
                   << stderrText();
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << "no mount at " << mountpoint_ << " after " << timeout.count() << " ms; skarnfs stderr so far:\n"
                   << stderrText();
        std::this_thread::sleep_for(kPollInterval);
    }
    // The kernel holds every request until FUSE's init has been answered, so
    // a stat of the root returning (with whatever result) means init ran.
    const pid_t probe = ::fork();
    // A stat on a filesystem that does not answer can block for good, so a separate process makes
    // the call and the parent can give up on it. Leaving through _exit keeps the copy from running
    // the parent's exit handlers and static destructors.
    if (probe == 0) {
        struct stat st;
        ::_exit(::stat(mountpoint_.c_str(), &st) == 0 ? 0 : 1);
    }
    if (probe < 0) return ::testing::AssertionFailure() << "fork failed: " << errnoText(errno);
    // The probe gets at least a second, even when the mount appeared just before the deadline.
    // Only its failure to end counts; its exit status is not looked at.
    const ExitStatus ps = waitUntil(probe, std::max(deadline, Clock::now() + 1s));
    if (ps.kind == ExitStatus::Kind::running) {
        ::kill(probe, SIGKILL);
        // Collects the killed probe so that it does not stay behind as a zombie.
        waitUntil(probe, Clock::now() + 5s);
        return ::testing::AssertionFailure()
               << "the filesystem at " << mountpoint_ << " did not answer a stat; skarnfs stderr so far:\n"
               << stderrText();
    }
    if (child_.poll())
        return ::testing::AssertionFailure()
               << "skarnfs " << describe(child_.status()) << " right after mounting; its stderr:\n"
               << stderrText();
    return ::testing::AssertionSuccess();
}

ExitStatus Mount::unmount(Millis timeout) {
    const auto busyUntil = Clock::now() + kBusyUnmountTimeout;
    RunResult r;
    for (;;) {
        r = runProgram({"fusermount3", "-u", mountpoint_}, {.cwd = "/", .timeout = timeout});
        // Only a busy mount is worth another try, as a process may be about to close its last file
        // there; any other error ends the loop at once.
        if (r.status == Exited(0) || r.err.find("Device or resource busy") == std::string::npos ||
            Clock::now() >= busyUntil)
            break;
        std::this_thread::sleep_for(100ms);
    }
    if (r.status != Exited(0))
        ADD_FAILURE() << "fusermount3 -u " << mountpoint_ << " " << describe(r.status) << ": " << r.err;
    // The result is the status of the mounted program, not of fusermount3, and the program is
    // waited for even if unmounting failed. The timeout applies afresh to each attempt and to this
    // wait.
    return child_.wait(timeout);
}

std::string Mount::path(std::string_view rel) const {
    if (rel.empty()) return mountpoint_;
    return mountpoint_ + "/" + std::string(rel);
}

RunResult Mount::run(const std::vector<std::string>& argv, Millis timeout) const {
    // Commands start in the workspace root, so a relative name means the source file and path()
    // its mounted counterpart, which lets a test compare the two.
    return runProgram(argv, {.cwd = ws_.root(), .timeout = timeout});
}

RunResult Mount::sh(const std::string& command, Millis timeout) const {
    return runShell(command, {.cwd = ws_.root(), .timeout = timeout});
}

}  // namespace e2e
