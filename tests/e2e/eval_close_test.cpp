// The writer of eval code learns at close(2) whether it ran, and what it
// changed is there once close returns.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;

class EvalClose : public e2e::FuseTest {};

const char* kScript = R"lua(
sk.opt.n = 0
runs = 0
sk.addString('show', 'n=<% opt.n %> runs=<% runs %>')
)lua";

bool havePython() { return e2e::haveProgram("python3"); }

// Python's close() raises for code that does not load or run and returns
// for good code, also when another thread of the process closes; a forked
// child closing its copy runs nothing.
TEST_F(EvalClose, PythonsCloseRaisesForFailingCode) {
    if (!havePython()) GTEST_SKIP() << "python3 is missing";
    e2e::Mount m({.files = {{"site.lua", {kScript}}, {"writer.py", {R"py(
import os, sys
path = sys.argv[1]
def attempt(code):
    try:
        with open(path, "w") as f:
            f.write(code)
    except OSError as e:
        return os.strerror(e.errno)
    return "ok"
print(attempt("sk.opt.n = = 1"))
print(attempt("runs = runs + 1; error('boom')"))
print(attempt("error({})"))
print(attempt("runs = runs + 1; sk.opt.n = 7"))
# Opened by one thread, closed by another of the same process.
import threading
fd = os.open(path, os.O_WRONLY)
os.write(fd, b"error('from a thread')")
seen = []
def close_it():
    try:
        os.close(fd)
        seen.append("ok")
    except OSError as e:
        seen.append(os.strerror(e.errno))
t = threading.Thread(target=close_it)
t.start()
t.join()
print(seen[0])
# The copy a child inherits: its close runs nothing; the parent's runs it.
fd = os.open(path, os.O_WRONLY)
os.write(fd, b"runs = runs + 100")
pid = os.fork()
if pid == 0:
    os.close(fd)
    os._exit(0)
os.waitpid(pid, 0)
print(open(sys.argv[2]).read())
os.close(fd)
print(open(sys.argv[2]).read())
)py"}}}});
    ASSERT_TRUE(m.waitMounted());
    auto r = m.run({"python3", m.workspace().path("writer.py"), m.path("_skfs/eval"), m.path("show")});
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out,
              "Input/output error\nInput/output error\nInput/output error\nok\nInput/output error\n"
              "n=7 runs=2\nn=7 runs=102\n");
    EXPECT_EQ(m.unmount(), Exited(0));
    // The log keeps its lines.
    EXPECT_THAT(m.stderrLines(),
                Contains("E: unable to load eval code: [string \"<skfs-eval>\"]:1: unexpected symbol near '='"));
    EXPECT_THAT(m.stderrLines(), Contains("E: unable to run eval code: [string \"<skfs-eval>\"]:1: boom"));
}

// A shell's next command sees what the eval did, without waiting.
TEST_F(EvalClose, ShellLoopOfEvalsAndReadsNeedsNoWait) {
    e2e::Mount m({.files = {{"site.lua", {kScript}}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string eval = m.path("_skfs/eval"), show = m.path("show");
    auto r = m.sh(
        "i=1; while [ $i -le 200 ]; do "
        "echo \"sk.opt.n = $i; runs = runs + 1\" > " +
        eval + "; got=$(cat " + show +
        "); [ \"$got\" = \"n=$i runs=$i\" ] || { echo \"round $i: $got\"; exit 1; }; "
        "i=$((i + 1)); done; echo done");
    EXPECT_EQ(r.status, Exited(0)) << r.out << r.err;
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// The code has run before close returns, so an unmount right after it
// cannot overtake it.
TEST_F(EvalClose, EvalClosedJustBeforeAnUnmountHasRun) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        e2e::Mount m({.files = {{"site.lua", {kScript}}}});
        ASSERT_TRUE(m.waitMounted());
        const std::string mark = m.workspace().path("ran");
        const std::string code = "local f = assert(io.open('" + mark + "', 'w')) f:write('ran') f:close()";
        ASSERT_EQ(e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {code}); }), "0");
        EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
        struct stat st {};
        ASSERT_EQ(::stat(mark.c_str(), &st), 0) << "the eval did not run; log:\n" << m.stderrText();
        EXPECT_EQ(st.st_size, 3);
    }
}

// Waits for one byte on `fd`; false at the deadline or the end of the pipe.
bool byteWithin(int fd, int millis) {
    struct pollfd pfd = {fd, POLLIN, 0};
    char c;
    return ::poll(&pfd, 1, millis) == 1 && ::read(fd, &c, 1) == 1;
}

// The same without leaving it to timing: the filesystem is stopped while the
// writer closes, so that a close returning before the code ran would let
// the unmount come first every time.
TEST_F(EvalClose, CloseReturnsOnlyOnceTheCodeHasRun) {
    e2e::Mount m({.files = {{"site.lua", {kScript}}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string mark = m.workspace().path("ran");
    const std::string code = "local f = assert(io.open('" + mark + "', 'w')) f:write('ran') f:close()";
    const std::string eval = m.path("_skfs/eval");
    // A close before: a kernel that was told once that closes need no
    // answer stops asking.
    ASSERT_EQ(e2e::probe([&] { return e2e::writeChunks(eval, {}); }), "0");
    int go[2], told[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(eval.c_str(), O_WRONLY);
        if (fd < 0 || ::write(fd, code.data(), code.size()) != static_cast<ssize_t>(code.size())) ::_exit(1);
        char c;
        (void)!::write(told[1], "w", 1);
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        ::close(fd);
        (void)!::write(told[1], "c", 1);
        ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    ::close(go[0]);
    ::close(told[1]);
    struct Cleanup {
        pid_t fs, writer;
        int go, told;
        std::string mnt;
        ~Cleanup() {
            // A filesystem that still holds requests after a failure lets go.
            if (::testing::Test::HasFailure()) e2e::abortFuseConnection(mnt);
            ::kill(fs, SIGCONT);
            ::kill(writer, SIGKILL);
            ::waitpid(writer, nullptr, 0);
            ::close(go);
            ::close(told);
        }
    } cleanup{m.pid(), writer, go[1], told[0], m.mountpoint()};

    ASSERT_TRUE(byteWithin(told[0], 10000)) << "the writer could not write";
    ASSERT_EQ(::kill(m.pid(), SIGSTOP), 0);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // Either the close returns (which it must not while the filesystem is
    // stopped) or the writer is seen waiting in the kernel for the answer.
    bool closedWhileStopped = false, waiting = false;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            closedWhileStopped = byteWithin(told[0], 0);
            waiting = !closedWhileStopped && e2e::blockedInFuse(writer);
            return closedWhileStopped || waiting;
        },
        10s))
        << "the writer neither returned from close nor waited for the filesystem";
    EXPECT_FALSE(closedWhileStopped) << "close returned before the filesystem could run the code";
    if (closedWhileStopped) {
        // What a script does next: unmount, here before the code ran.
        e2e::runProgram({"fusermount3", "-u", m.mountpoint()}, {.cwd = "/", .timeout = 5s});
        ::kill(m.pid(), SIGCONT);
    } else {
        ::kill(m.pid(), SIGCONT);
        ASSERT_TRUE(byteWithin(told[0], 10000)) << "close did not return";
        EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
    }
    EXPECT_EQ(m.waitExit(), Exited(0));
    struct stat st {};
    EXPECT_EQ(::stat(mark.c_str(), &st), 0) << "the eval did not run; log:\n" << m.stderrText();
}

}  // namespace
