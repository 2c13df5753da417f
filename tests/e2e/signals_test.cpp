// Every signal whose default action would end the program ends it the way
// SIGTERM does, whatever the loop is doing: the loop stops, the program
// unmounts and exits 0, the signal line last. Ignored signals (SIGPIPE)
// change nothing.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const char* kBusyScript = R"lua(
sk.opt.x = 'x'
sk.addString('a', 'a <% opt.x %>')
sk.addString('b', 'b')
-- Busy for a second on every render, so that a signal lands in the middle.
sk.addString('slow', '<! local t = os.clock() while os.clock() - t < 1 do end !>slow')
)lua";

// Busy for a second while the filesystem starts, inside FUSE's init.
const char* kSlowStartScript = R"lua(
local t = os.clock() while os.clock() - t < 1 do end
sk.addString('a', 'a')
)lua";

enum class Busy { idle, filesOpen, slowRender, slowStart };
struct SignalCase {
    int sig;
    Busy busy;
};
std::string signalName(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        if (sig == SIGRTMAX) return "RTMAX";
        return sig == SIGRTMIN ? "RTMIN" : "RTMIN_plus_" + std::to_string(sig - SIGRTMIN);
    }
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? abbrev : std::to_string(sig);
}
std::string caseName(const SignalCase& c) {
    const char* what = c.busy == Busy::idle        ? "idle"
                       : c.busy == Busy::filesOpen ? "files_open"
                       : c.busy == Busy::slowStart ? "slow_start"
                                                   : "slow_render";
    return signalName(c.sig) + "_" + what;
}
void PrintTo(const SignalCase& c, std::ostream* os) { *os << caseName(c); }

class Signals : public e2e::FuseTest, public ::testing::WithParamInterface<SignalCase> {};

// The loop ends on the signal whatever it is doing; the program then
// unmounts, frees what is still open and exits 0 with the signal line last.
TEST_P(Signals, EndTheMountWithStatusZeroAndTheSignalLineLast) {
    const SignalCase c = GetParam();
    e2e::Mount m({.files = {{"site.lua", {c.busy == Busy::slowStart ? kSlowStartScript : kBusyScript}}}});
    if (c.busy == Busy::slowStart) {
        ASSERT_TRUE(
            e2e::eventually([&] { return m.stderrText().find("I: loading skarnfile @ ") != std::string::npos; }, 10s))
            << m.stderrText();
    } else {
        ASSERT_TRUE(m.waitMounted());
    }
    std::optional<e2e::Holder> holder;
    std::optional<e2e::Child> reader;
    if (c.busy == Busy::filesOpen) {
        // Two generated files and an eval file with code that never runs.
        holder.emplace(std::vector<e2e::OpenRequest>{
            {m.path("a")}, {m.path("b")}, {m.path("_skfs/eval"), O_WRONLY, "error('must not run')"}});
        ASSERT_TRUE(holder->waitReady());
    } else if (c.busy == Busy::slowRender) {
        reader.emplace(e2e::Child::Launch{.program = "cat", .argv = {"cat", m.path("slow")}, .cwd = "/"});
        ASSERT_TRUE(
            e2e::eventually([&] { return m.stderrText().find("I: generating slow\n") != std::string::npos; }, 10s))
            << m.stderrText();
    }
    m.signal(c.sig);
    EXPECT_EQ(m.waitExit(), Exited(0)) << m.stderrText();
    const auto log = m.stderrLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "I: FUSE terminated by signal " + std::to_string(c.sig)) << m.stderrText();
    EXPECT_THAT(log, Not(Contains(HasSubstr("must not run"))));
    EXPECT_THAT(log, Not(Contains("I: unmounted")));
    EXPECT_EQ(m.stdoutText(), "");
    EXPECT_FALSE(m.isMounted()) << "the program unmounts before it exits";
}

std::vector<SignalCase> signalCases() {
    std::vector<SignalCase> cases;
    // FUSE's own signals, in every state of the loop.
    for (int sig : {SIGHUP, SIGINT, SIGTERM})
        for (Busy b : {Busy::idle, Busy::filesOpen, Busy::slowRender, Busy::slowStart}) cases.push_back({sig, b});
    // Every other signal whose default action ends the process, idle; the
    // faults as another process sends them.
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGSTKFLT, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR,
                    SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS})
        cases.push_back({sig, Busy::idle});
    // Real-time signals, the one of the chunks' timer (SIGRTMAX - 1) among them.
    for (int sig : {SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 10, SIGRTMAX - 1, SIGRTMAX}) cases.push_back({sig, Busy::idle});
    // Some of them while the loop is busy.
    for (int sig : {SIGUSR1, SIGALRM, SIGRTMAX - 1, SIGABRT}) {
        cases.push_back({sig, Busy::slowRender});
        cases.push_back({sig, Busy::filesOpen});
    }
    cases.push_back({SIGUSR2, Busy::slowStart});
    cases.push_back({SIGRTMAX - 1, Busy::slowStart});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Cases, Signals, ::testing::ValuesIn(signalCases()),
                         [](const ::testing::TestParamInfo<SignalCase>& p) { return caseName(p.param); });

class IgnoredSignals : public e2e::FuseTest {};

// SIGPIPE stays ignored (a write to a closed pipe fails with EPIPE instead),
// and signals whose default is to do nothing still do nothing.
TEST_F(IgnoredSignals, LeaveTheMountServing) {
    e2e::Mount m({.files = {{"site.lua", {kBusyScript}}}});
    ASSERT_TRUE(m.waitMounted());
    for (int sig : {SIGPIPE, SIGCHLD, SIGWINCH, SIGURG}) m.signal(sig);
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("b")); }), "b");
    EXPECT_TRUE(m.isMounted());
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
    EXPECT_THAT(m.stderrLines(), Not(Contains(HasSubstr("terminated by signal"))));
}

}  // namespace
