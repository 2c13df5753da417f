#include "skfs/fuse_stderr.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "skfs/fuse_log.hpp"

namespace skfs {

namespace {

// ---- The C library's stderr --------------------------------------------------------

FILE* g_plainStderr = nullptr;  // the stream the bridge replaced
FILE* g_bridge = nullptr;
FuseLines g_stdioLines;

ssize_t bridgeWrite(void*, const char* buf, std::size_t size) {
    g_stdioLines.add(sk::log::Level::err, std::string_view(buf, size));
    return static_cast<ssize_t>(size);
}

int bridgeClose(void*) {
    g_stdioLines.flush();
    return 0;
}

// ---- Helpers' standard error ------------------------------------------------------------

// The write end of the open window's pipe; what every forked child gets as
// descriptor 2. Read in the child right after fork.
volatile int g_helperFd = -1;
bool g_atforkInstalled = false;

void redirectChildStderr() {
    if (g_helperFd >= 0) ::dup2(g_helperFd, 2);
}

// fusermount3's words when, with auto_unmount, it finds nothing left to
// unmount: after a clean exit the program has unmounted already, and the
// helper's job is done. That is no error, and is not logged.
bool isNothingLeftLine(std::string_view text) noexcept {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text.starts_with("fusermount3: ") && text.ends_with(" not mounted");
}

// Goes on logging what the helper writes to `fd` after the window ended,
// with the unfinished line `lines` holds, in a process of its own. Holds no
// descriptor of the program's but fd and standard output and error, and no
// working directory on any mount.
void startRelay(int fd, const FuseLines& lines) noexcept {
    const pid_t pid = ::fork();
    if (pid != 0) return;  // the program itself, or a failed fork: nothing more to log
    ::setsid();
    if (::chdir("/") != 0) {}
    ::signal(SIGPIPE, SIG_IGN);
    if (::dup2(fd, 0) < 0) ::_exit(1);
    ::close_range(3, ~0U, 0);
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) & ~O_NONBLOCK);
    FuseLines rest = lines;
    // Whole lines, so that the helper's report of a mount that is gone
    // already can be told (see isNothingLeftLine); a longer line passes on
    // in pieces.
    char line[kFuseLineMax];
    std::size_t len = 0;
    const auto pass = [&] {
        const std::string_view text(line, len);
        if (!isNothingLeftLine(text)) rest.add(sk::log::Level::err, text);
        len = 0;
    };
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            line[len++] = buf[i];
            if (buf[i] == '\n' || len == sizeof line) pass();
        }
    }
    if (len > 0) pass();
    rest.flush();
    ::_exit(0);
}

}  // namespace

StdioStderrBridge::StdioStderrBridge() noexcept {
    cookie_io_functions_t io = {};
    io.write = bridgeWrite;
    io.close = bridgeClose;
    FILE* f = ::fopencookie(nullptr, "w", io);
    if (!f) return;
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::fflush(stderr);
    g_plainStderr = stderr;
    g_bridge = f;
    stderr = f;
}

StdioStderrBridge::~StdioStderrBridge() {
    if (!g_bridge) return;
    if (stderr == g_bridge) stderr = g_plainStderr;
    std::fclose(g_bridge);  // writes an unfinished line
    g_bridge = nullptr;
}

StdioStderrBridge::Plain::Plain() noexcept {
    if (g_bridge && stderr == g_bridge) {
        stderr = g_plainStderr;
        swapped_ = true;
    }
}

StdioStderrBridge::Plain::~Plain() {
    if (swapped_) stderr = g_bridge;
}

HelperStderr::HelperStderr() noexcept {
    if (!g_atforkInstalled) {
        if (::pthread_atfork(nullptr, nullptr, redirectChildStderr) != 0) return;
        g_atforkInstalled = true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    g_helperFd = write_;
}

HelperStderr::~HelperStderr() {
    if (read_ < 0) return;
    g_helperFd = -1;
    ::close(write_);
    ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    FuseLines lines;
    char buf[4096];
    bool held = false;  // a helper still has the pipe open
    for (;;) {
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n > 0) {
            lines.add(sk::log::Level::err, std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        held = n < 0 && errno == EAGAIN;
        break;
    }
    if (held) startRelay(read_, lines);
    else lines.flush();
    ::close(read_);
}

bool runLazyFusermount(const char* mountpoint) noexcept {
    char argv0[] = "fusermount3", detach[] = "-u", lazy[] = "-z", end[] = "--";
    char* argv[] = {argv0, detach, lazy, end, const_cast<char*>(mountpoint), nullptr};
    HelperStderr helper;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::dup2(2, 1);  // nothing of ours goes to standard output
        ::close_range(3, ~0U, 0);
        ::execvp(argv0, argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace skfs
