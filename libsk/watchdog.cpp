#include "sk/watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "sk/fd.hpp"
#include "sk/interrupt.hpp"

namespace sk::watchdog {

namespace {

// Written by the code of the one thread and read by tick, which interrupts
// it between two steps: every field tick reads is an atomic or is written
// only while the timer cannot deliver (before arming, after disarming).
std::atomic<int> g_armed{0};
int g_depth = 0;
timer_t g_timer{};
bool g_timerMade = false;
int g_savedFlags = 0;  // the handler's flags before a Scope added SA_RESTART
std::atomic<long long> g_startNs{0};
std::atomic<long long> g_limitMs{static_cast<long long>(kDefaultTimeLimit * 1000)};
std::atomic<int> g_expired{0};
// The counter's path; the file cannot be read twice through one descriptor
// (no seek), so each tick opens it.
char g_waitingPath[128] = {};
std::atomic<int> g_watching{0};
std::atomic<int> g_served{0};
long long g_waitSinceNs = 0;  // tick's own

struct Child {
    std::atomic<pid_t> pid{0};  // published last, cleared first
    std::atomic<int> ended{0};  // an Ended
    std::atomic<int> abandoned{0};
    long long stuckSinceNs = 0;  // a process of its group in state D since
    bool stuckNow = false;       // scratch of tick
    long long termAtNs = 0;
    bool killed = false;
    char command[160] = {};
    std::size_t commandLen = 0;
};
Child g_children[kMaxChildren];

static_assert(std::atomic<long long>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

struct Dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

long long nowNs() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The waiting counter, or -1 when it cannot be read.
int readWaiting() noexcept {
    if (!g_watching.load()) return -1;
    const int fd = ::open(g_waitingPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[24];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return -1;
    int v = 0;
    bool any = false;
    for (ssize_t k = 0; k < n && buf[k] >= '0' && buf[k] <= '9'; ++k) {
        v = v * 10 + (buf[k] - '0');
        any = true;
    }
    return any ? v : -1;
}

// Marks each registered command (not yet ended) with a process of its
// group in state D (an uninterruptible wait in the kernel: for the mount,
// when a request that the loop is serving holds a lock of it). Only system
// calls: open, read, close, getdents64.
void markStuckGroups() noexcept {
    bool any = false;
    for (Child& c : g_children) {
        c.stuckNow = false;
        if (c.pid.load() > 0 && c.termAtNs == 0) any = true;
    }
    if (!any) return;
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buf[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const Dirent64*>(buf + off);
            off += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] < '1' || name[0] > '9') continue;
            char path[40] = "/proc/";
            std::size_t len = 6;
            for (const char* p = name; *p && len < sizeof path - 6; ++p) path[len++] = *p;
            std::memcpy(path + len, "/stat", 6);
            const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char stat[512];
            const ssize_t got = ::read(fd, stat, sizeof stat - 1);
            ::close(fd);
            if (got <= 0) continue;
            stat[got] = '\0';
            // "PID (COMM) STATE PPID PGRP ...": COMM may hold anything.
            const char* close = std::strrchr(stat, ')');
            if (!close || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') continue;
            const char state = close[2];
            if (state != 'D') continue;
            const char* p = close + 4;
            while (*p && *p != ' ') ++p;  // PPID
            long pgrp = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p) pgrp = pgrp * 10 + (*p - '0');
            for (Child& c : g_children)
                if (c.pid.load() == pgrp) c.stuckNow = true;
        }
    }
    ::close(dir);
}

// Gives up the wait for `c`: from the next tick on, the system call waiting
// for it fails with EINTR.
void abandon(Child& c) noexcept {
    c.abandoned.store(1);
    struct sigaction current {};
    if (::sigaction(timerSignal(), nullptr, &current) == 0) {
        current.sa_flags &= ~SA_RESTART;
        ::sigaction(timerSignal(), &current, nullptr);
    }
}

// Async-signal-safe: one write of a line built on the stack.
void logEnded(const Child& c, Ended why) noexcept {
    char line[512];
    std::size_t len = 0;
    const auto put = [&](std::string_view s) {
        const std::size_t n = std::min(s.size(), sizeof line - 1 - len);
        std::memcpy(line + len, s.data(), n);
        len += n;
    };
    put("E: ended the command '");
    put({c.command, c.commandLen});
    switch (why) {
    case Ended::waitingRequest:
        put("': a request to the mount waited 2 s while Lua waited for the command (SIGTERM, then SIGKILL after "
            "1 s); start commands that read the mount or take long with sk.spawn");
        break;
    case Ended::stuckInKernel:
        put("': it waited 2 s in the kernel, most likely for the mount, while Lua waited for it (SIGTERM, then "
            "SIGKILL after 1 s); start commands that read the mount or take long with sk.spawn");
        break;
    case Ended::timeLimit: put("': the Lua code waiting for it ran longer than its time limit (sk.setTimeLimit)"); break;
    default: put("': skarnfs is ending on a signal"); break;
    }
    line[len++] = '\n';
    sk::writeAll(2, std::string_view(line, len));
}

void onTimerSignal(int, siginfo_t* info, void*) {
    if (info && info->si_code == SI_TIMER) {
        const int saved = errno;
        tick();
        errno = saved;
    }
}

void setTimer(long ms) noexcept {
    itimerspec period{};
    period.it_value.tv_sec = ms / 1000;
    period.it_value.tv_nsec = (ms % 1000) * 1000000L;
    period.it_interval = period.it_value;
    ::timer_settime(g_timer, 0, &period, nullptr);
}

bool makeTimer() noexcept {
    if (g_timerMade) return true;
    struct sigaction current {};
    if (::sigaction(timerSignal(), nullptr, &current) != 0) return false;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
        struct sigaction ours {};
        ours.sa_sigaction = onTimerSignal;
        ours.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&ours.sa_mask);
        if (::sigaction(timerSignal(), &ours, nullptr) != 0) return false;
    }
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = timerSignal();
    if (::timer_create(CLOCK_MONOTONIC, &ev, &g_timer) != 0) return false;
    g_timerMade = true;
    return true;
}

// While a chunk runs, the ticks must not break the system calls of the
// code they interrupt.
void setRestart(bool on) noexcept {
    struct sigaction current {};
    if (::sigaction(timerSignal(), nullptr, &current) != 0) return;
    if (on) {
        g_savedFlags = current.sa_flags;
        current.sa_flags |= SA_RESTART;
    } else {
        current.sa_flags = g_savedFlags;
    }
    ::sigaction(timerSignal(), &current, nullptr);
}

}  // namespace

// Not SIGRTMAX, which valgrind keeps for itself.
int timerSignal() noexcept { return SIGRTMAX - 1; }

void tick() noexcept {
    if (!g_armed.load()) return;
    const long long now = nowNs();
    const long long limit = g_limitMs.load();
    if (limit > 0 && !g_expired.load() && now - g_startNs.load() >= limit * 1000000LL) {
        g_expired.store(1);
        interrupt::expire(static_cast<double>(limit) / 1000.0);
    }
    bool requestWaits = false;
    const int waiting = readWaiting();
    if (waiting > g_served.load()) {
        if (g_waitSinceNs == 0) g_waitSinceNs = now;
        else if (now - g_waitSinceNs >= kRequestWaitMs * 1000000LL) requestWaits = true;
    } else {
        g_waitSinceNs = 0;
    }
    const Ended reason = g_expired.load()               ? Ended::timeLimit
                         : interrupt::pendingSignal() != 0 ? Ended::signal
                         : requestWaits                   ? Ended::waitingRequest
                                                          : Ended::no;
    markStuckGroups();
    for (Child& c : g_children) {
        const pid_t pid = c.pid.load();
        if (pid <= 0) continue;
        if (c.termAtNs == 0) {
            Ended why = reason;
            if (!c.stuckNow) c.stuckSinceNs = 0;
            else if (c.stuckSinceNs == 0) c.stuckSinceNs = now;
            else if (why == Ended::no && now - c.stuckSinceNs >= kRequestWaitMs * 1000000LL) why = Ended::stuckInKernel;
            if (why == Ended::no) continue;
            ::kill(-pid, SIGTERM);
            c.termAtNs = now;
            c.ended.store(static_cast<int>(why));
            logEnded(c, why);
            // Stuck on the mount, it cannot end before Lua lets the loop go
            // on: the wait for it is given up at once (SIGKILL still
            // follows while the chunk runs).
            if (why == Ended::stuckInKernel) abandon(c);
        } else if (!c.killed && now - c.termAtNs >= kKillAfterMs * 1000000LL) {
            ::kill(-pid, SIGKILL);
            c.killed = true;
        } else if (c.killed && !c.abandoned.load() && now - c.termAtNs >= (kKillAfterMs + kAbandonAfterMs) * 1000000LL) {
            // Even SIGKILL has not ended it (a process stuck in the kernel,
            // say on a lock that the request being served holds): from the
            // next tick on, the wait for it fails with EINTR.
            abandon(c);
        }
    }
}

void watchRequests(const char* waitingFile) noexcept {
    g_watching.store(0);
    if (!waitingFile || std::strlen(waitingFile) >= sizeof g_waitingPath) return;
    std::memcpy(g_waitingPath, waitingFile, std::strlen(waitingFile) + 1);
    g_watching.store(1);
}

void setServedRequests(int n) noexcept { g_served.store(n); }

void setTimeLimit(double seconds) noexcept {
    // Beyond a billion seconds (about 31 years) every limit is the same.
    const double capped = seconds < 1e9 ? seconds : 1e9;
    g_limitMs.store(capped > 0 ? static_cast<long long>(capped * 1000.0 + 0.5) : 0);
}

double timeLimit() noexcept { return static_cast<double>(g_limitMs.load()) / 1000.0; }

Scope::Scope() noexcept {
    if (g_depth++ != 0) return;
    if (!makeTimer()) return;
    g_startNs.store(nowNs());
    g_expired.store(0);
    g_waitSinceNs = 0;
    setRestart(true);
    g_armed.store(1);
    setTimer(kTickMs);
}

Scope::~Scope() {
    if (--g_depth != 0 || !g_timerMade) return;
    g_armed.store(0);
    setTimer(0);
    setRestart(false);
}

int addChild(pid_t pid, std::string_view command) noexcept {
    for (std::size_t k = 0; k < kMaxChildren; ++k) {
        Child& c = g_children[k];
        if (c.pid.load() != 0) continue;
        c.commandLen = std::min(command.size(), sizeof c.command);
        std::memcpy(c.command, command.data(), c.commandLen);
        for (std::size_t i = 0; i < c.commandLen; ++i)
            if (c.command[i] == '\n' || c.command[i] == '\0') c.command[i] = ' ';
        c.termAtNs = 0;
        c.stuckSinceNs = 0;
        c.killed = false;
        c.ended.store(0);
        c.abandoned.store(0);
        c.pid.store(pid);
        return static_cast<int>(k);
    }
    return -1;
}

Ended removeChild(int slot) noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= kMaxChildren) return Ended::no;
    Child& c = g_children[slot];
    c.pid.store(0);
    return static_cast<Ended>(c.ended.load());
}

bool abandoned(int slot) noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= kMaxChildren) return false;
    return g_children[slot].abandoned.load() != 0;
}

pid_t childPid(int slot) noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= kMaxChildren) return 0;
    return g_children[slot].pid.load();
}

}  // namespace sk::watchdog
