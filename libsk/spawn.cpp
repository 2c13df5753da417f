// sk.spawn's commands and their relays (see sk/spawn.hpp for the design).
//
// Everything the relay needs is prepared before the fork; after it, the
// relay only makes system calls and writes log lines (which need no
// allocation), and ends with _exit, so that nothing of this process's
// state (the interpreter, the FUSE session, exit handlers) runs twice.
#include "sk/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "sk/log.hpp"

extern char** environ;

namespace sk {

namespace {

using Clock = std::chrono::steady_clock;

// The longest stretch of a command's output logged as one line; a longer
// line becomes several. Keeps every log line within one write of a pipe
// (PIPE_BUF), name and prefix included.
constexpr std::size_t kMaxLineText = 3072;

volatile std::sig_atomic_t g_told_to_end = 0;

void onRelayTerm(int) { g_told_to_end = 1; }

// The command's pieces, as the relay hands them to execvpe.
struct Prepared {
    std::vector<char*> argv;
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
};

void buildEnv(const Commands::Launch& launch, Prepared& p) {
    // Ours, less what the launch sets, then the launch's in its order.
    const auto overridden = [&](std::string_view entry) {
        const std::string_view key = entry.substr(0, entry.find('='));
        return std::any_of(launch.env.begin(), launch.env.end(),
                           [&](const std::string& e) { return std::string_view(e).substr(0, e.find('=')) == key; });
    };
    for (char** e = environ; e && *e; ++e)
        if (!overridden(*e)) p.env_strings.emplace_back(*e);
    for (const std::string& e : launch.env) p.env_strings.push_back(e);
    for (std::string& e : p.env_strings) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
}

std::string secondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

void sleepMillis(long ms) noexcept {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// ---- The relay -------------------------------------------------------------------

// Logs the command's output line by line.
class Lines {
public:
    Lines(std::string_view name, pid_t pid) noexcept : name_(name), pid_(pid) {}
    void add(const char* data, std::size_t n) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            if (data[k] == '\n') {
                emit();
                continue;
            }
            buf_[len_++] = data[k];
            if (len_ == kMaxLineText) emit();
        }
    }
    void finish() noexcept {
        if (len_ > 0) emit();
    }

private:
    void emit() noexcept {
        log::info("{s}[{}]: {s}", name_, pid_, std::string_view(buf_, len_));
        len_ = 0;
    }
    std::string_view name_;
    pid_t pid_;
    char buf_[kMaxLineText];
    std::size_t len_ = 0;
};

// Reads what is there; false at the end of the output (or an error).
bool pump(int fd, Lines& lines) noexcept {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            lines.add(buf, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < sizeof buf) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

void logEnd(std::string_view name, pid_t pid, int status) noexcept {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        log::logFn(code == 0 ? log::Level::info : log::Level::err, log::Scope::standard,
                   "{s}[{}] exited with status {}", {name, pid, code});
    } else if (WIFSIGNALED(status)) {
        const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
        log::err("{s}[{}] was ended by signal {} (SIG{s})", name, pid, WTERMSIG(status), abbrev ? abbrev : "?");
    }
}

// Why the command could not start: the step and its errno, from the child.
struct StartFailure {
    int step;  // 0: chdir, 1: exec, 2: stdin
    int err;
};

[[noreturn]] void runCommand(const Commands::Launch& launch, const Prepared& p, int out_w, int fail_w) {
    ::setpgid(0, 0);
    // The relay ignores SIGPIPE; an ignored signal would stay ignored
    // across exec, and a command expects the default.
    ::signal(SIGPIPE, SIG_DFL);
    StartFailure f{2, 0};
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0) {
        f.err = errno;
    } else if (::dup2(out_w, 1) < 0 || ::dup2(out_w, 2) < 0) {
        f.err = errno;
    } else if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) {
        f = {0, errno};
    } else {
        ::execvpe(p.argv[0], p.argv.data(), p.envp.data());
        f = {1, errno};
    }
    if (::write(fail_w, &f, sizeof f) < 0) {}
    ::_exit(127);
}

[[noreturn]] void relayMain(const Commands::Launch& launch, const Prepared& p, pid_t parent, int report_w, int feed_w) {
    ::setpgid(0, 0);
    // Ended with this process, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) g_told_to_end = 1;

    // Our signal handlers (FUSE's, the interrupt of Lua) are not the
    // relay's; only SIGTERM tells it something.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::signal(sig, SIG_DFL);
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction term = {};
    term.sa_handler = onRelayTerm;  // no SA_RESTART: poll returns
    ::sigaction(SIGTERM, &term, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Only standard input, output and error, the report and the feed stay
    // open: nothing of the mount (its FUSE device) is held.
    int keep_report = ::fcntl(report_w, F_DUPFD_CLOEXEC, 10);
    int keep_feed = feed_w >= 0 ? ::fcntl(feed_w, F_DUPFD_CLOEXEC, 10) : -1;
    ::close_range(3, 9, 0);
    if (keep_report < 0 || ::dup3(keep_report, 3, O_CLOEXEC) < 0) ::_exit(1);
    if (keep_feed >= 0 && ::dup3(keep_feed, 4, O_CLOEXEC) >= 0) keep_feed = 4;
    else keep_feed = -1;
    ::close_range(5, ~0U, 0);
    report_w = 3;
    // This process's log reads no feed (its descriptor is gone): its lines
    // go to ours.
    log::setRecentFeed(-1);
    log::setLineCopy(keep_feed);

    const std::string_view name = launch.name;
    int out[2], failed[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(failed, O_CLOEXEC) != 0) {
        const int err = -errno;
        if (::write(report_w, &err, sizeof err) < 0) {}
        ::_exit(1);
    }
    const pid_t pid = ::fork();
    if (pid == 0) runCommand(launch, p, out[1], failed[1]);
    const int reported = pid > 0 ? pid : -errno;
    if (::write(report_w, &reported, sizeof reported) < 0) {}
    ::close(report_w);
    ::close(out[1]);
    ::close(failed[1]);
    if (pid < 0) ::_exit(1);
    ::setpgid(pid, pid);  // whichever of us comes first

    StartFailure f{};
    ssize_t got;
    while ((got = ::read(failed[0], &f, sizeof f)) < 0 && errno == EINTR) {}
    ::close(failed[0]);
    if (got == static_cast<ssize_t>(sizeof f)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        static const char* const kSteps[] = {"entering ", "running ", "opening /dev/null for "};
        const std::string_view what = f.step == 0 ? std::string_view(launch.cwd) : std::string_view(p.argv[0]);
        log::err("{s}[{}]: cannot start: {s}{s}: {s}", name, pid, kSteps[f.step], f.step == 2 ? "" : what,
                 std::strerror(f.err));
        ::_exit(0);
    }

    Lines lines(name, pid);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int out_r = out[0];
    ::fcntl(out_r, F_SETFL, ::fcntl(out_r, F_GETFL) | O_NONBLOCK);
    const auto start = Clock::now();
    // A timeout beyond any clock's range (inf included) is none.
    const bool timed = launch.timeout > 0 && launch.timeout < 1e9;
    const auto timeout_at =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timed ? launch.timeout : 0));
    bool terminated = false;
    bool have_kill_at = false;
    Clock::time_point kill_at{};
    int status = 0;
    bool ended = false;
    const auto terminate = [&] {
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
        terminated = true;
        have_kill_at = true;
        kill_at = Clock::now() + std::chrono::seconds(Commands::kKillAfterSeconds);
    };
    while (!ended) {
        if (g_told_to_end && !terminated) {
            log::warn("{s}[{}] is still running at exit: ending it", name, pid);
            terminate();
        }
        const auto now = Clock::now();
        if (timed && !terminated && now >= timeout_at) {
            log::err("{s}[{}] ran longer than its timeout of {s} s: ending it", name, pid, secondsText(launch.timeout));
            terminate();
        }
        if (have_kill_at && now >= kill_at) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            have_kill_at = false;
        }
        // Until the next thing to do; a short turn without a pidfd.
        long wait_ms = pidfd >= 0 ? -1 : 100;
        const auto until = [&](Clock::time_point t) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
            const long left = std::max<long>(0, static_cast<long>(ms));
            wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
        };
        if (timed && !terminated) until(timeout_at);
        if (have_kill_at) until(kill_at);
        struct pollfd fds[2];
        nfds_t n = 0;
        if (out_r >= 0) fds[n++] = {out_r, POLLIN, 0};
        const nfds_t pid_at = n;
        if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        const int r = ::poll(fds, n, static_cast<int>(std::min<long>(wait_ms, 1L << 30)));
        if (r < 0 && errno != EINTR) sleepMillis(10);
        if (r > 0 && out_r >= 0 && fds[0].revents != 0 && !pump(out_r, lines)) {
            ::close(out_r);
            out_r = -1;
        }
        const bool pid_ready = pidfd < 0 || (r > 0 && pid_at < n && fds[pid_at].revents != 0);
        if (pid_ready) {
            const pid_t w = ::waitpid(pid, &status, pidfd < 0 ? WNOHANG : 0);
            ended = w == pid || (w < 0 && errno != EINTR);
        }
    }
    // What the command wrote before it ended; whatever of its children
    // still holds the pipe is not waited for.
    if (out_r >= 0) {
        pump(out_r, lines);
        ::close(out_r);
    }
    lines.finish();
    logEnd(name, pid, status);
    ::_exit(0);
}

}  // namespace

Commands::~Commands() {
    endAll();
    if (feed_read_ >= 0) {
        if (log::recentFeed() == feed_read_) log::setRecentFeed(-1);
        ::close(feed_read_);
        ::close(feed_write_);
    }
}

std::size_t Commands::reap() noexcept {
    std::size_t live = 0;
    for (Entry& e : running_) {
        if (e.relay == 0) continue;
        int status = 0;
        const pid_t r = ::waitpid(e.relay, &status, WNOHANG);
        if (r == e.relay || (r < 0 && errno == ECHILD)) e = Entry{};
        else ++live;
    }
    return live;
}

pid_t Commands::start(const Launch& launch) {
    if (offline) {
        std::string text;
        for (const std::string& a : launch.argv) {
            if (!text.empty()) text += ' ';
            text += a;
        }
        log::info("offline: not starting {s}: {s}", launch.name, text);
        return 0;
    }
    if (reap() >= kMaxRunning) {
        errno = EBUSY;
        return -1;
    }
    if (feed_read_ < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            // Room for the lines that arrive while nothing is logged.
            ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
            feed_read_ = fds[0];
            feed_write_ = fds[1];
            log::setRecentFeed(feed_read_);
        }
    }
    Prepared p;
    for (const std::string& a : launch.argv) p.argv.push_back(const_cast<char*>(a.c_str()));
    p.argv.push_back(nullptr);
    buildEnv(launch, p);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t parent = ::getpid();
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t relay = ::fork();
    if (relay == 0) relayMain(launch, p, parent, report[1], feed_write_);
    const int fork_errno = errno;
    ::close(report[1]);
    if (relay < 0) {
        ::close(report[0]);
        errno = fork_errno;
        return -1;
    }
    int reported = 0;
    std::size_t got = 0;
    while (got < sizeof reported) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&reported) + got, sizeof reported - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    if (got < sizeof reported || reported <= 0) {
        // No command: the relay ends at once.
        int status = 0;
        while (::waitpid(relay, &status, 0) < 0 && errno == EINTR) {}
        errno = reported < 0 ? -reported : ECHILD;
        return -1;
    }
    for (Entry& e : running_) {
        if (e.relay == 0) {
            e = Entry{relay, reported};
            break;
        }
    }
    return reported;
}

void Commands::endAll() noexcept {
    if (reap() == 0) return;
    for (const Entry& e : running_)
        if (e.relay != 0) ::kill(e.relay, SIGTERM);
    // Each relay gives its command kKillAfterSeconds after SIGTERM, then
    // kills it; a relay that outlives that (it never should) is killed.
    const auto deadline = Clock::now() + std::chrono::seconds(kKillAfterSeconds + 3);
    while (reap() > 0 && Clock::now() < deadline) sleepMillis(10);
    for (Entry& e : running_) {
        if (e.relay == 0) continue;
        ::kill(-e.command, SIGKILL);
        ::kill(e.relay, SIGKILL);
        int status = 0;
        while (::waitpid(e.relay, &status, 0) < 0 && errno == EINTR) {}
        e = Entry{};
    }
}

}  // namespace sk
