#include "sk/log.hpp"
#include "sk/fd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "capture_stderr.hpp"
#include "process_state.hpp"

namespace {

using sk::Error;
using sk::log::Level;
using sk::log::logFn;
using sk::log::Scope;
using sk::log::TtyState;
using sk::test::CaptureStderr;

struct Form {
    const char* name;
    Level level;
    Scope scope;
    bool tty;
    std::string_view expected;
};
// Test names and failure messages show the case by its name.
void PrintTo(const Form& c, std::ostream* os) { *os << c.name; }

const Form kForms[] = {
    {"err_default_plain", Level::err, Scope::standard, false, "E: M\n"},
    {"warn_default_plain", Level::warn, Scope::standard, false, "W: M\n"},
    {"info_default_plain", Level::info, Scope::standard, false, "I: M\n"},
    {"err_fuse_plain", Level::err, Scope::fuse, false, "[FUSE] E: M\n"},
    {"warn_fuse_plain", Level::warn, Scope::fuse, false, "[FUSE] W: M\n"},
    {"info_fuse_plain", Level::info, Scope::fuse, false, "[FUSE] I: M\n"},
    {"err_default_tty", Level::err, Scope::standard, true, "\x1b[1;31mE:\x1b[0m M\n"},
    {"warn_default_tty", Level::warn, Scope::standard, true, "\x1b[1;33mW:\x1b[0m M\n"},
    {"info_default_tty", Level::info, Scope::standard, true, "\x1b[1;32mI:\x1b[0m M\n"},
    {"err_fuse_tty", Level::err, Scope::fuse, true, "[FUSE] \x1b[1;31mE:\x1b[0m M\n"},
    {"warn_fuse_tty", Level::warn, Scope::fuse, true, "[FUSE] \x1b[1;33mW:\x1b[0m M\n"},
    {"info_fuse_tty", Level::info, Scope::fuse, true, "[FUSE] \x1b[1;32mI:\x1b[0m M\n"},
    {"debug_never_written", Level::debug, Scope::standard, false, ""},
    {"debug_never_written_tty", Level::debug, Scope::fuse, true, ""},
};

class LogForm : public ::testing::TestWithParam<Form> {};

TEST_P(LogForm, PrefixLetterAndColour) {
    const Form& f = GetParam();
    CaptureStderr cap;
    sk::log::setTtyState(f.tty ? TtyState::yes : TtyState::no);
    logFn(f.level, f.scope, "M", {});
    EXPECT_EQ(cap.finish(), f.expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, LogForm, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form>& p) { return std::string(p.param.name); });

// Writes one error line through the public helpers and returns it.
template <class... A>
std::string errLine(std::string_view tmpl, const A&... args) {
    CaptureStderr cap;
    sk::log::err(tmpl, args...);
    return cap.finish();
}

TEST(LogPlaceholders, FilledInOrderFromTheArguments) {
    EXPECT_EQ(errLine("getting file meta: {}", Error::FileNotFound), "E: getting file meta: error.FileNotFound\n");
    EXPECT_EQ(errLine("generating '{s}': {}", "etc/motd", Error::OutOfMemory),
              "E: generating 'etc/motd': error.OutOfMemory\n");
    EXPECT_EQ(errLine("version {}.{}", 7u, 38u), "E: version 7.38\n");
    EXPECT_EQ(errLine("{} {} {}", 0, -42, LLONG_MIN), "E: 0 -42 -9223372036854775808\n");
    EXPECT_EQ(errLine("got {}.", std::size_t{3}), "E: got 3.\n");
    EXPECT_EQ(errLine("{s}{s}", "a", ""), "E: a\n");
    EXPECT_EQ(errLine("no placeholders"), "E: no placeholders\n");
}

TEST(LogPlaceholders, ByteStringsAreWrittenUnchanged) {
    // A placeholder inside an argument is not expanded again, and embedded
    // NUL bytes and escapes pass through.
    EXPECT_EQ(errLine("[{s}] {}", "{s} {}", 5), "E: [{s} {}] 5\n");
    EXPECT_EQ(errLine("{s}", std::string_view("a\0b", 3)), std::string("E: a\0b\n", 7));
    EXPECT_EQ(errLine("{s}", "tab\there \"quoted\" \\"), "E: tab\there \"quoted\" \\\n");
}

TEST(LogPlaceholders, LinesLongerThanOneWriteArriveWholeAndInOrder) {
    // Lines are gathered for one write; these cross that buffer's size
    // exactly, inside an argument and inside the literal text.
    for (std::size_t n : {4085u, 4086u, 4087u, 10000u, 70000u}) {
        std::string big(n, 'x');
        for (std::size_t k = 0; k < n; k += 97) big[k] = static_cast<char>('a' + k % 26);
        EXPECT_EQ(errLine("<{s}>", big), "E: <" + big + ">\n") << n;
        EXPECT_EQ(errLine(big + "{}", 7), "E: " + big + "7\n") << n;
    }
}

TEST(LogPlaceholders, LineBreaksGetThePrefixOnlyOnce) {
    const std::string help = "first\n    second\n";
    EXPECT_EQ(errLine("Invalid Arguments.\n{s}", help), "E: Invalid Arguments.\nfirst\n    second\n\n");

    CaptureStderr cap;
    sk::log::setTtyState(TtyState::yes);
    logFn(Level::info, Scope::fuse, "{s}", {"one\ntwo\n"});
    EXPECT_EQ(cap.finish(), "[FUSE] \x1b[1;32mI:\x1b[0m one\ntwo\n\n");
}

// ---- The terminal question --------------------------------------------------

// Points descriptor 2 somewhere else for the life of the object.
class Redirect2 {
public:
    explicit Redirect2(int fd) : saved_(::dup(2)) {
        if (fd >= 0) ::dup2(fd, 2);
        else ::close(2);
    }
    ~Redirect2() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    Redirect2(const Redirect2&) = delete;
    Redirect2& operator=(const Redirect2&) = delete;

private:
    int saved_;
};

// A pseudo-terminal in raw mode, so what is written reads back unchanged.
struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        struct termios raw;
        ::cfmakeraw(&raw);
        if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) master = slave = -1;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // Everything available on the master side within a short wait.
    std::string drain() const {
        std::string out;
        char buf[512];
        struct pollfd p = {master, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// A temporary regular file that reads back what was written to it.
struct TempFile {
    int fd = -1;
    TempFile() {
        char path[] = "/tmp/sk-log-test-XXXXXX";
        fd = ::mkstemp(path);
        ::unlink(path);
    }
    ~TempFile() { ::close(fd); }
    std::string contents() const {
        std::string out;
        char buf[512];
        for (off_t off = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, off);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    }
};

// Restores "not yet known" after a test that let the log decide.
struct ForgetTty {
    ~ForgetTty() { sk::log::setTtyState(TtyState::unknown); }
};

TEST(LogTerminal, ColouredOnATerminalAndTheChoiceHolds) {
    Pty pty;
    ASSERT_GE(pty.master, 0) << "openpty failed";
    TempFile file;
    ForgetTty forget;
    sk::log::setTtyState(TtyState::unknown);
    {
        Redirect2 to(pty.slave);
        sk::log::info("on a terminal");
    }
    EXPECT_EQ(sk::log::ttyState(), TtyState::yes);
    EXPECT_EQ(pty.drain(), "\x1b[1;32mI:\x1b[0m on a terminal\n");
    {
        // Asked once per process: a later redirection does not change it.
        Redirect2 to(file.fd);
        sk::log::info("now a file");
    }
    EXPECT_EQ(file.contents(), "\x1b[1;32mI:\x1b[0m now a file\n");
}

TEST(LogTerminal, PlainOnAFileAndTheChoiceHolds) {
    Pty pty;
    ASSERT_GE(pty.master, 0) << "openpty failed";
    TempFile file;
    ForgetTty forget;
    sk::log::setTtyState(TtyState::unknown);
    {
        Redirect2 to(file.fd);
        sk::log::err("in a file");
    }
    EXPECT_EQ(sk::log::ttyState(), TtyState::no);
    EXPECT_EQ(file.contents(), "E: in a file\n");
    {
        Redirect2 to(pty.slave);
        sk::log::err("then a terminal");
    }
    EXPECT_EQ(pty.drain(), "E: then a terminal\n");
}

// ---- Standard error that cannot be written ------------------------------------

TEST(LogUnwritable, ClosedDescriptorCountsAsNoTerminalAndNothingFails) {
    ForgetTty forget;
    sk::log::setTtyState(TtyState::unknown);
    {
        Redirect2 closed(-1);
        sk::log::err("lost {s} {}", "line", Error::OutOfMemory);
        sk::log::info("also lost");
    }
    EXPECT_EQ(sk::log::ttyState(), TtyState::no);
    // The process goes on, and later lines are written as usual.
    EXPECT_EQ(errLine("after"), "E: after\n");
}

TEST(LogUnwritable, FullDeviceAndVanishedReaderAreIgnored) {
    ForgetTty forget;
    sk::log::setTtyState(TtyState::no);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
        Redirect2 to(full);
        sk::log::err("disk full {}", 1);
    }
    ::close(full);

    // A reader that has gone: as in the program, SIGPIPE is ignored and the
    // write fails with EPIPE. In a child process, so that the outcome is
    // seen whatever it is: the lines are given up at once (no retry that
    // never ends), the process goes on, and its next line to a working
    // standard error is written whole.
    int status[2];
    ASSERT_EQ(::pipe(status), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(status[0]);
        sk::test::IgnoreSigpipe ignore;
        int p[2];
        if (::pipe(p) != 0) ::_exit(2);
        ::close(p[0]);
        // The fixture is what it claims: this pipe's writes fail with EPIPE.
        if (sk::writeAll(p[1], "x") != EPIPE) ::_exit(3);
        {
            Redirect2 to(p[1]);
            sk::log::err("nobody reads {s}", "this");
            sk::log::info("nor this");
        }
        ::close(p[1]);
        {
            Redirect2 to(status[1]);
            sk::log::err("still here");
        }
        ::_exit(0);
    }
    ::close(status[1]);
    std::string reported;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int ws = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &ws, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        ::usleep(5000);
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &ws, 0);
        ADD_FAILURE() << "logging to a pipe without a reader did not return within 10 s";
    }
    char buf[256];
    for (ssize_t n; (n = ::read(status[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
    ::close(status[0]);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "wait status " << ws;
    EXPECT_EQ(reported, "E: still here\n");
    EXPECT_EQ(errLine("still here"), "E: still here\n");
}

TEST(LogWriteAll, ContinuesUntilEverythingIsWritten) {
    // Larger than a pipe's buffer, so the writes are short and must continue
    // while the reader drains.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string big(200000, 'x');
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::close(p[1]);
        char buf[4096];
        std::size_t total = 0;
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
        ::_exit(total == 200000 ? 0 : 1);
    }
    ASSERT_GT(reader, 0);
    ::close(p[0]);
    EXPECT_EQ(sk::writeAll(p[1], big), 0);
    ::close(p[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader did not get every byte";

    EXPECT_EQ(sk::writeAll(-1, "x"), EBADF);
}

}  // namespace
