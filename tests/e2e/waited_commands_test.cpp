// A command that Lua waits for (os.execute, io.popen's read and close)
// cannot freeze the mount: once a request has waited 2 s, the command and
// what it started are ended (SIGTERM, then SIGKILL), the log names it and
// points at sk.spawn, and the Lua call returns as for a killed command. A
// command that takes long while no request waits is left alone.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Where { eval, templateFile, templateAtRoot, skarnFile };

struct WaitedCase {
    const char* name;
    Where where;
    // Lua that stores what the call returned in sk.opt.r; MNT stands for the
    // mount point.
    std::string code;
    std::string result;  // sk.opt.r afterwards (a regular expression)
};
void PrintTo(const WaitedCase& c, std::ostream* os) { *os << c.name; }

const std::string kExecute = "sk.opt.r = tostring(os.execute('cat MNT/a'))";
const std::string kPopen = "local f = io.popen('cat MNT/a') sk.opt.r = '[' .. tostring(f:read('*a')) .. ']' f:close()";

// A killed shell: os.execute gives its wait status (killed by SIGTERM); the
// pipe ends with nothing read, or its read fails (nil) when even SIGKILL did
// not end the command at once (a process stuck on a lock of the kernel that
// another reader's request holds), and the watchdog gave it up.
const WaitedCase kCases[] = {
    {"execute_in_eval", Where::eval, kExecute, "15"},
    {"popen_in_eval", Where::eval, kPopen, "\\[(nil)?\\]"},
    {"execute_in_template", Where::templateFile, kExecute, "15"},
    {"popen_in_template", Where::templateFile, kPopen, "\\[(nil)?\\]"},
    {"execute_in_template_at_root", Where::templateAtRoot, kExecute, "15"},
    {"popen_in_template_at_root", Where::templateAtRoot, kPopen, "\\[(nil)?\\]"},
    {"execute_in_skarn_file", Where::skarnFile, kExecute, "15"},
    {"popen_in_skarn_file", Where::skarnFile, kPopen, "\\[(nil)?\\]"},
};

std::string withMount(std::string code, const std::string& mnt) {
    for (std::size_t at; (at = code.find("MNT")) != std::string::npos;) code.replace(at, 3, mnt);
    return code;
}

class WaitedCommands : public e2e::FuseTest, public ::testing::WithParamInterface<WaitedCase> {};

TEST_P(WaitedCommands, AreEndedOnceARequestWaitsTwoSeconds) {
    const WaitedCase& c = GetParam();
    // The mount point is known before the start: the workspace's "mnt".
    e2e::Mount m0({.files = {{"site.lua", {"sk.addString('a', 'A')\n"}}}});
    const std::string mnt = m0.path();
    ASSERT_TRUE(m0.waitMounted());
    EXPECT_EQ(m0.unmount(), Exited(0));

    std::string site = "sk.addString('a', 'A')\nsk.addString('r', '<% tostring(opt.r) %>')\n";
    // The template sits in a directory of its own: its first lookup holds
    // that directory, not the root where the command reads.
    if (c.where == Where::templateFile) site += "sk.addString('t/run', [[<! " + withMount(c.code, mnt) + " !>ran]])\n";
    // At the root, the command's lookup of "a" waits in the kernel for the
    // template's own lookup.
    if (c.where == Where::templateAtRoot) site += "sk.addString('run', [[<! " + withMount(c.code, mnt) + " !>ran]])\n";
    if (c.where == Where::skarnFile) site += withMount(c.code, mnt) + "\n";
    e2e::Mount m({.files = {{"site.lua", {site}}}, .mountpointArg = mnt});
    const auto start = std::chrono::steady_clock::now();
    std::string ran;
    if (c.where == Where::skarnFile) {
        // A reader waits for the start; the command reading the mount too.
        ASSERT_TRUE(e2e::eventually([&] { return e2e::findMount(mnt).has_value(); }, 10s)) << m.stderrText();
        ran = e2e::probe([&] { return e2e::readAll(mnt + "/a"); }, 20s);
        EXPECT_EQ(ran, "A");
    } else {
        // Ready once "r" reads; "a" stays unlooked-up for the command.
        for (int i = 0; i < 500 && e2e::probe([&] { return e2e::readAll(mnt + "/r"); }) != "nil"; ++i) ::usleep(20000);
        if (c.where == Where::eval) {
            ran = e2e::probe([&] { return e2e::writeChunks(mnt + "/_skfs/eval", {withMount(c.code, mnt)}); }, 20s);
            EXPECT_EQ(ran, "0") << m.stderrText();
        } else {
            ran = e2e::probe(
                [&] { return e2e::readAll(mnt + (c.where == Where::templateAtRoot ? "/run" : "/t/run")); }, 20s);
            EXPECT_EQ(ran, "ran") << m.stderrText();
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "[ figures  ] " << c.name << ": the request took " << took
              << " s (each command is ended 2 s after a request began to wait)\n";
    EXPECT_THAT(e2e::probe([&] { return e2e::readAll(mnt + "/r"); }), ::testing::MatchesRegex(c.result))
        << m.stderrText();
    const std::string why = c.where == Where::templateAtRoot
                                ? "it waited 2 s in the kernel, most likely for the mount, while Lua waited for it"
                                : "a request to the mount waited 2 s while Lua waited for the command";
    EXPECT_THAT(m.stderrLines(), Contains("E: ended the command 'cat " + mnt + "/a': " + why +
                                          " (SIGTERM, then SIGKILL after 1 s); start commands that read the mount or "
                                          "take long with sk.spawn"))
        << m.stderrText();
    // The ended command holds the mount busy until its exit is done, which
    // a loaded machine can delay past the answer it waited for.
    e2e::RunResult un;
    EXPECT_TRUE(e2e::eventually(
        [&] {
            un = e2e::runProgram({"fusermount3", "-u", mnt});
            return un.status == Exited(0);
        },
        20s))
        << un.err;
    EXPECT_EQ(m.waitExit(), Exited(0)) << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitedCommands, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WaitedCase>& p) { return std::string(p.param.name); });

class SlowCommands : public e2e::FuseTest {};

// Nothing waits on the mount: a command of 3 s runs to its end, in eval code
// and in a template alike, and nothing is logged about it.
TEST_F(SlowCommands, AreLeftAloneWhileNoRequestWaits) {
    e2e::Mount m({.files = {{"site.lua",
                             {"sk.addString('r', '<% tostring(opt.r) %>')\n"
                              "sk.addString('t/slow', [[<% os.execute('sleep 3') %>]])\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {"sk.opt.r = os.execute('sleep 3')"}); },
                         20s),
              "0");
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("r")); }), "0");
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("t/slow")); }, 30s), "0");
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_THAT(m.stderrLines(), Not(Contains(HasSubstr("ended the command"))));
}

}  // namespace
