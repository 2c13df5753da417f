// A chunk of Lua that runs longer than its time limit fails with a clear
// error, whatever kind of chunk it is, and the mount goes on answering: a
// second reader that came meanwhile gets its file.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Run { read, eval, start };

struct LimitCase {
    const char* name;
    std::string site;   // the skarn file, after "sk.addString('b', 'b')"
    Run run;            // what runs the chunk: reading "slow", an eval of `code`, the mount's start
    std::string code;   // eval code
    std::string line;   // a log line that must appear (substring)
    bool fails = true;  // the chunk fails (else it must succeed)
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const std::string kLimited = "the code ran longer than 1 s (the time limit; see sk.setTimeLimit)";

const LimitCase kCases[] = {
    {"template_loop", "sk.setTimeLimit(1)\nsk.addString('slow', '<! while true do end !>')\n", Run::read, "",
     "E: failed to run template: [string \"slow\"]:1: " + kLimited},
    {"template_loop_in_a_function",
     "sk.setTimeLimit(1)\nsk.addString('slow', '<% (function() local i = 0 while true do i = i + 1 end end)() %>')\n",
     Run::read, "", "E: failed to run template: [string \"slow\"]:1: " + kLimited},
    {"template_loop_at_its_line", "sk.setTimeLimit(1)\nsk.addString('slow', 'a\\n<! while true do end !>')\n", Run::read,
     "", "E: failed to run template: [string \"slow\"]:2: " + kLimited},
    // Two parts of 0.6 s, each within the limit, the second in sk.doTemplate.
    {"do_template_counts_toward_its_caller",
     "sk.setTimeLimit(1)\n"
     "sk.opt.spin = function(s) local t = os.clock() while os.clock() - t < s do end end\n"
     "sk.addString('slow', [[<! opt.spin(0.6) !><% sk.doTemplate('<! opt.spin(0.6) !>x', {name = 'inner'}) %>]])\n",
     Run::read, "", "site.lua:3: " + kLimited},
    {"eval_loop", "", Run::eval, "sk.setTimeLimit(1) while true do end",
     "E: unable to run eval code: [string \"<skfs-eval>\"]:1: " + kLimited},
    {"pcall_cannot_catch_it", "", Run::eval,
     "sk.setTimeLimit(1) pcall(function() while true do end end) sk.opt.after = 'ran' error('not reached')",
     "E: unable to run eval code: [string \"<skfs-eval>\"]:1: " + kLimited},
    {"skarn_file_loop", "sk.setTimeLimit(1)\nwhile true do end\n", Run::start, "",
     "site.lua:3: " + kLimited},
    {"zero_is_no_limit", "", Run::eval,
     "sk.setTimeLimit(1) sk.setTimeLimit(0) local t = os.clock() while os.clock() - t < 1.5 do end", "", false},
    {"huge_is_no_limit", "", Run::eval,
     "sk.setTimeLimit(1) sk.setTimeLimit(1e300) local t = os.clock() while os.clock() - t < 1.5 do end", "", false},
    {"negative_is_an_argument_error", "", Run::eval, "sk.setTimeLimit(-1)",
     "bad argument #1 to 'setTimeLimit' (a number of seconds, 0 or more)"},
};

class TimeLimit : public e2e::FuseTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(TimeLimit, EndsTheChunkAndTheMountGoesOn) {
    const LimitCase& c = GetParam();
    e2e::Mount m({.files = {{"site.lua", {"sk.addString('b', 'b')\n" + c.site}}}});
    if (c.run == Run::start) {
        EXPECT_EQ(m.waitExit(), Exited(1)) << m.stderrText();
        EXPECT_THAT(m.stderrLines(), Contains(HasSubstr(c.line))) << m.stderrText();
        EXPECT_FALSE(m.isMounted());
        return;
    }
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    auto first = std::async(std::launch::async, [&] {
        return c.run == Run::read ? e2e::probe([&] { return e2e::readAll(m.path("slow")); }, 20s)
                                  : e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {c.code}); }, 20s);
    });
    // A second reader while the first chunk runs: answered once it ends.
    ::usleep(300 * 1000);
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("b")); }, 20s), "b");
    const std::string got = first.get();
    if (c.fails) EXPECT_EQ(got, c.run == Run::read ? "!EIO" : "close EIO") << m.stderrText();
    else EXPECT_EQ(got, "0") << m.stderrText();
    if (!c.line.empty()) {
        EXPECT_THAT(m.stderrLines(), Contains(HasSubstr(c.line))) << m.stderrText();
    }
    // Later chunks have their own time.
    EXPECT_EQ(e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {"sk.opt.later = 1"}); }), "0");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Chunks, TimeLimit, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase>& p) { return std::string(p.param.name); });

}  // namespace
