// Signals while Lua code never returns: a template or eval code in an endless
// loop is interrupted, fails like any failing code and the loop ends as for
// any signal; a loop the JIT compiled cannot be interrupted, and the process
// detaches the mount and exits 1 a few seconds later instead of hanging.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every stuck piece of code writes this line first, so the test knows the
// loop has been entered before it sends the signal.
const char* kSkarnFile = R"lua(
sk.addString('loop', "<! io.stderr:write('looping\\n') while true do end !>never")
-- The interrupt lands in spin (kept out of the JIT, like the main chunk)
-- and is caught there; only an interrupt that stays raised gets out of the
-- outer loop.
sk.addString('stubborn', [[<! io.stderr:write('looping\n')
local function spin() while true do end end
jit.off(spin)
while true do pcall(spin) end !>never]])
sk.addString('jit', "<! io.stderr:write('looping\\n') local function f() while true do end end f() !>never")
)lua";

constexpr const char* kEvalLoop = "io.stderr:write('looping\\n') while true do end";

class Interrupt : public e2e::FuseTest {};

bool looping(const e2e::Mount& m) {
    return e2e::eventually([&] { return m.stderrText().find("looping\n") != std::string::npos; }, 10s);
}

struct StuckCase {
    const char* name;
    const char* file;  // read from the mount; nullptr: kEvalLoop goes to the eval file
    int sig;
    const char* failure;  // the log line of the failing code, up to the Lua message
    const char* clientSees;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class InterruptStuck : public Interrupt, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(InterruptStuck, FailsTheRequestAndEndsLikeTheSignal) {
    const StuckCase c = GetParam();
    e2e::Mount m({.files = {{"site.lua", {kSkarnFile}}}});
    ASSERT_TRUE(m.waitMounted());
    auto client = std::async(std::launch::async, [&] {
        return e2e::probe([&] {
            if (c.file) return e2e::readAll(m.path(c.file));
            return e2e::writeChunks(m.path("_skfs/eval"), {kEvalLoop});
        });
    });
    ASSERT_TRUE(looping(m)) << m.stderrText();
    m.signal(c.sig);
    EXPECT_EQ(m.waitExit(), Exited(0)) << m.stderrText();
    EXPECT_EQ(client.get(), c.clientSees);
    const auto log = m.stderrLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "I: FUSE terminated by signal " + std::to_string(c.sig)) << m.stderrText();
    EXPECT_THAT(log,
                Contains(AllOf(StartsWith(c.failure), HasSubstr("interrupted by signal " + std::to_string(c.sig)))))
        << m.stderrText();
    EXPECT_FALSE(m.isMounted());
}

// The first render of a file comes with its first lookup, whose failure the
// reader sees as EIO; eval code runs at the writer's close, which fails.
const StuckCase kStuckCases[] = {
    {"template", "loop", SIGTERM, "E: failed to run template: ", "!EIO"},
    {"template_catching_the_error", "stubborn", SIGHUP, "E: failed to run template: ", "!EIO"},
    {"eval", nullptr, SIGINT, "E: unable to run eval code: ", "close EIO"},
};
INSTANTIATE_TEST_SUITE_P(Cases, InterruptStuck, ::testing::ValuesIn(kStuckCases),
                         [](const ::testing::TestParamInfo<StuckCase>& p) { return std::string(p.param.name); });

// A skarn file that never finishes keeps FUSE's init from returning; the
// signal interrupts it and the run ends like the signal.
TEST_F(Interrupt, SkarnFileThatNeverFinishesEndsLikeTheSignal) {
    e2e::Mount m({.files = {{"site.lua", {"io.stderr:write('looping\\n') while true do end"}}}});
    ASSERT_TRUE(looping(m)) << m.stderrText();
    m.signal(SIGTERM);
    EXPECT_EQ(m.waitExit(), Exited(0)) << m.stderrText();
    const auto log = m.stderrLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "I: FUSE terminated by signal 15") << m.stderrText();
    EXPECT_THAT(log, Contains(AllOf(StartsWith("E: running skarn file: "), HasSubstr("interrupted by signal 15"))))
        << m.stderrText();
    EXPECT_FALSE(m.isMounted());
}

// A compiled trace never looks at the interrupt. The process gives up after
// its grace period: it detaches the mount itself and exits 1, so no dead
// mount ("Transport endpoint is not connected") stays behind.
TEST_F(Interrupt, LoopInACompiledFunctionDetachesTheMountAndExitsOne) {
    e2e::Mount m({.files = {{"site.lua", {kSkarnFile}}}});
    ASSERT_TRUE(m.waitMounted());
    // The reader ends with the mount, after the grace period of 5 s.
    auto reader = std::async(std::launch::async,
                             [&] { return e2e::probe([&] { return e2e::readAll(m.path("jit")); }, 40s); });
    ASSERT_TRUE(looping(m)) << m.stderrText();
    const auto start = std::chrono::steady_clock::now();
    m.signal(SIGTERM);
    // 5 s of grace; the rest only keeps a hang from reaching CTest's limit.
    EXPECT_EQ(m.waitExit(30s), Exited(1)) << m.stderrText();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4s) << "the interrupt must get its grace period first";
    EXPECT_THAT(reader.get(), StartsWith("!"));
    EXPECT_THAT(m.stderrLines(),
                Contains("E: Lua code did not return after signal 15; detaching the mount and exiting."))
        << m.stderrText();
    EXPECT_FALSE(m.isMounted());
}

}  // namespace
