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
#include "sk/watchdog.hpp"

namespace skfs::signals {

namespace {

// FUSE's handlers for these end the loop; ours calls them first.
constexpr int kFuseSignals[] = {SIGHUP, SIGINT, SIGTERM};
// A real fault of the program (si_code > 0, or sent by the program itself,
// as abort() does) cannot resume: it goes on to the handler before ours or
// the default action. Sent from outside (kill, sigqueue), they end the
// program like SIGTERM.
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS};
// The other signals whose default action ends the process, besides the
// real-time ones; SIGPIPE stays ignored (FUSE ignores it: writes to closed
// pipes and sockets must fail with EPIPE instead). SIGALRM from our own
// alarm runs the detach below.
constexpr int kOtherSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGSTKFLT, SIGVTALRM,
                                 SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};

// What chain replaced, put back by unchain. Written only outside handlers,
// before our handlers are installed or after they are gone.
struct sigaction g_saved[NSIG];
bool g_replaced[NSIG] = {};

volatile std::sig_atomic_t g_loopRunning = 0;
volatile std::sig_atomic_t g_firstSignal = 0;
pid_t g_pid = 0;

// Everything the detach needs, prepared before any handler can run: a
// signal handler may not allocate or look anything up.
char g_mountpoint[PATH_MAX];
char g_fusermount[PATH_MAX];
bool g_fusermountFound = false;
char g_argDetach[] = "-u";
char g_argLazy[] = "-z";
char g_argv0[] = "fusermount3";
char* g_argv[] = {g_argv0, g_argDetach, g_argLazy, g_mountpoint, nullptr};

template <std::size_t N>
bool among(const int (&set)[N], int sig) noexcept {
    return std::find(std::begin(set), std::end(set), sig) != std::end(set);
}

bool isFuseSignal(int sig) noexcept { return among(kFuseSignals, sig); }
bool isFaultSignal(int sig) noexcept { return among(kFaultSignals, sig); }

// Each signal chain handles, in the order it installs them.
template <class F>
void forEachHandled(F&& f) {
    for (int sig : kFuseSignals) f(sig);
    for (int sig : kOtherSignals) f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
    for (int sig : kFaultSignals) f(sig);
}

void writeErr(std::string_view s) noexcept { sk::writeAll(2, s); }

// Calls FUSE's handler for `sig`, or for a signal FUSE does not handle that
// of SIGTERM (else SIGINT, SIGHUP): the loop ends, reporting `sig`.
void endLoop(int sig, siginfo_t* info, void* ctx) noexcept {
    int use = 0;
    if (isFuseSignal(sig) && g_replaced[sig]) use = sig;
    else
        for (int f : {SIGTERM, SIGINT, SIGHUP})
            if (g_replaced[f]) {
                use = f;
                break;
            }
    if (use == 0) return;
    const struct sigaction& fuse = g_saved[use];
    if (fuse.sa_flags & SA_SIGINFO) fuse.sa_sigaction(sig, info, ctx);
    else if (fuse.sa_handler != SIG_DFL && fuse.sa_handler != SIG_IGN) fuse.sa_handler(sig);
}

// Only async-signal-safe calls: write, fork, sigprocmask, dup2, execv(p)
// in the child (its argv is ready), waitpid, _exit.
void onAlarm() {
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

void onSignal(int sig, siginfo_t* info, void* ctx) {
    const int savedErrno = errno;
    const int code = info ? info->si_code : SI_USER;
    if (sig == sk::watchdog::timerSignal() && code == SI_TIMER) {
        sk::watchdog::tick();
        errno = savedErrno;
        return;
    }
    if (sig == SIGALRM && code == SI_KERNEL) {
        onAlarm();  // our own alarm, set below
        errno = savedErrno;
        return;
    }
    if (isFaultSignal(sig) && (code > 0 || (info && info->si_pid == g_pid))) {
        ::sigaction(sig, &g_saved[sig], nullptr);
        // A faulting instruction faults again when the handler returns;
        // anything else is raised again.
        const bool refaults = code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL);
        if (!refaults) ::raise(sig);
        errno = savedErrno;
        return;
    }
    endLoop(sig, info, ctx);
    sk::interrupt::request(sig);
    if (g_firstSignal == 0) {
        g_firstSignal = sig;
        ::alarm(kDetachAfterSeconds);
    }
    errno = savedErrno;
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

bool chain(const char* mountpoint) {
    setMountpoint(mountpoint);
    findFusermount();
    g_pid = ::getpid();

    struct sigaction ours = {};
    ours.sa_sigaction = onSignal;
    // One handler at a time: a second signal waits until the first is done
    // with the Lua state. Faults are never held back.
    sigemptyset(&ours.sa_mask);
    forEachHandled([&](int sig) {
        if (!isFaultSignal(sig)) sigaddset(&ours.sa_mask, sig);
    });
    g_loopRunning = 1;

    bool ok = true;
    forEachHandled([&](int sig) {
        if (!ok) return;
        struct sigaction current;
        // A signal the system keeps for itself (valgrind reserves one of the
        // real-time signals) is left out; FUSE's are a must.
        if (::sigaction(sig, nullptr, &current) != 0) {
            if (isFuseSignal(sig)) ok = false;
            return;
        }
        const bool plain = !(current.sa_flags & SA_SIGINFO);
        // An ignored signal (e.g. SIGHUP under nohup) stays ignored; of
        // FUSE's, one it left at the default too (it installs none there).
        if (plain && current.sa_handler == SIG_IGN) return;
        if (isFuseSignal(sig) && plain && current.sa_handler == SIG_DFL) return;
        g_saved[sig] = current;
        // FUSE's flags for its signals; none for the rest, above all no
        // SA_RESTART: the loop's read must fail with EINTR for an idle loop
        // to notice the signal.
        ours.sa_flags = isFuseSignal(sig) ? (current.sa_flags & ~SA_RESETHAND) | SA_SIGINFO : SA_SIGINFO | SA_ONSTACK;
        if (::sigaction(sig, &ours, nullptr) != 0) {
            if (isFuseSignal(sig)) ok = false;
            return;
        }
        g_replaced[sig] = true;
    });
    if (!ok) unchain();
    return ok;
}

void loopEnded() noexcept { g_loopRunning = 0; }

void unchain() noexcept {
    g_loopRunning = 0;
    ::alarm(0);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (!g_replaced[sig]) continue;
        ::sigaction(sig, &g_saved[sig], nullptr);
        g_replaced[sig] = false;
    }
}

}  // namespace skfs::signals
