#include "skfs/signals.hpp"

#include "sk/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sk/interrupt.hpp"

namespace skfs::signals {

namespace {

constexpr int kChained[] = {SIGHUP, SIGINT, SIGTERM};
constexpr std::size_t kCount = std::size(kChained);

// What chain replaced, put back by unchain. Written only outside handlers,
// before our handlers are installed or after they are gone.
struct sigaction g_saved[kCount];
bool g_replaced[kCount] = {};
struct sigaction g_savedAlarm;
bool g_alarmReplaced = false;

volatile std::sig_atomic_t g_loopRunning = 0;
volatile std::sig_atomic_t g_firstSignal = 0;

// Everything the detach needs, prepared before any handler can run: a
// signal handler may not allocate or look anything up.
char g_mountpoint[PATH_MAX];
char g_fusermount[PATH_MAX];
bool g_fusermountFound = false;
char g_argDetach[] = "-u";
char g_argLazy[] = "-z";
char g_argv0[] = "fusermount3";
char* g_argv[] = {g_argv0, g_argDetach, g_argLazy, g_mountpoint, nullptr};

int slotOf(int sig) noexcept {
    for (std::size_t k = 0; k < kCount; ++k)
        if (kChained[k] == sig) return static_cast<int>(k);
    return -1;
}

void writeErr(std::string_view s) noexcept { sk::writeAll(2, s); }

void onTerminate(int sig, siginfo_t* info, void* ctx) {
    const int savedErrno = errno;
    if (const int k = slotOf(sig); k >= 0) {
        const struct sigaction& fuse = g_saved[k];
        if (fuse.sa_flags & SA_SIGINFO) fuse.sa_sigaction(sig, info, ctx);
        else if (fuse.sa_handler != SIG_DFL && fuse.sa_handler != SIG_IGN) fuse.sa_handler(sig);
    }
    sk::interrupt::request(sig);
    if (g_firstSignal == 0) {
        g_firstSignal = sig;
        ::alarm(kDetachAfterSeconds);
    }
    errno = savedErrno;
}

// Only async-signal-safe calls: write, fork, sigprocmask, dup2, execv(p)
// in the child (its argv is ready), waitpid, _exit.
void onAlarm(int) {
    if (!g_loopRunning) return;
    char line[128] = "E: Lua code did not return after signal ";
    std::size_t len = std::strlen(line);
    char digits[12];
    std::size_t nd = 0;
    for (int v = g_firstSignal; nd == 0 || v > 0; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
    while (nd > 0) line[len++] = digits[--nd];
    const std::string_view tail = "; detaching the mount and exiting.\n";
    std::memcpy(line + len, tail.data(), tail.size());
    len += tail.size();
    writeErr({line, len});

    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(2, 1);  // nothing of ours goes to standard output
        if (g_fusermountFound) ::execv(g_fusermount, g_argv);
        else ::execvp(g_argv0, g_argv);
        ::_exit(127);
    }
    if (pid > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
    ::_exit(1);
}

// Looks fusermount3 up in PATH now, so the handler can use execv.
void findFusermount() noexcept {
    g_fusermountFound = false;
    const char* path = std::getenv("PATH");
    if (!path) return;
    std::string_view rest(path);
    for (;;) {
        const std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (dir.empty()) dir = ".";
        const std::string_view name = "/fusermount3";
        if (dir.size() + name.size() < sizeof g_fusermount) {
            std::memcpy(g_fusermount, dir.data(), dir.size());
            std::memcpy(g_fusermount + dir.size(), name.data(), name.size() + 1);
            struct stat st;
            if (::stat(g_fusermount, &st) == 0 && S_ISREG(st.st_mode) && ::access(g_fusermount, X_OK) == 0) {
                g_fusermountFound = true;
                return;
            }
        }
        if (colon == std::string_view::npos) return;
        rest.remove_prefix(colon + 1);
    }
}

void setMountpoint(const char* mountpoint) noexcept {
    char resolved[PATH_MAX];
    const char* use = ::realpath(mountpoint, resolved) ? resolved : mountpoint;
    const std::size_t n = std::min(std::strlen(use), sizeof g_mountpoint - 1);
    std::memcpy(g_mountpoint, use, n);
    g_mountpoint[n] = '\0';
}

}  // namespace

RunStatus chain(const char* mountpoint) {
    setMountpoint(mountpoint);
    findFusermount();

    struct sigaction ours = {};
    ours.sa_sigaction = onTerminate;
    // One handler at a time: a second signal waits until the first is done
    // with the Lua state.
    sigemptyset(&ours.sa_mask);
    for (int sig : kChained) sigaddset(&ours.sa_mask, sig);
    sigaddset(&ours.sa_mask, SIGALRM);

    struct sigaction alarmAction = {};
    alarmAction.sa_handler = onAlarm;
    alarmAction.sa_mask = ours.sa_mask;
    if (::sigaction(SIGALRM, &alarmAction, &g_savedAlarm) != 0)
        return fail(ProgramError::FailedToInstallSignalHandlers);
    g_alarmReplaced = true;
    g_loopRunning = 1;

    for (std::size_t k = 0; k < kCount; ++k) {
        struct sigaction current;
        if (::sigaction(kChained[k], nullptr, &current) != 0) {
            unchain();
            return fail(ProgramError::FailedToInstallSignalHandlers);
        }
        // An ignored signal (e.g. SIGHUP under nohup) stays ignored.
        if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
            continue;
        g_saved[k] = current;
        // FUSE's flags, above all without SA_RESTART: the loop's read must
        // fail with EINTR for an idle loop to notice the signal.
        ours.sa_flags = (current.sa_flags & ~SA_RESETHAND) | SA_SIGINFO;
        if (::sigaction(kChained[k], &ours, nullptr) != 0) {
            unchain();
            return fail(ProgramError::FailedToInstallSignalHandlers);
        }
        g_replaced[k] = true;
    }
    return {};
}

void loopEnded() noexcept { g_loopRunning = 0; }

void unchain() noexcept {
    g_loopRunning = 0;
    ::alarm(0);
    for (std::size_t k = 0; k < kCount; ++k) {
        if (!g_replaced[k]) continue;
        ::sigaction(kChained[k], &g_saved[k], nullptr);
        g_replaced[k] = false;
    }
    if (g_alarmReplaced) {
        ::sigaction(SIGALRM, &g_savedAlarm, nullptr);
        g_alarmReplaced = false;
    }
}

}  // namespace skfs::signals
