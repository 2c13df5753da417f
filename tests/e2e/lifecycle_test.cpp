// The mount lifecycle seen from outside: start-up lines, the ways a run ends
// (outside unmount, signals, failing skarn file, failing mount) and the exit
// status and log each one leaves, and command-line errors of the real binary.
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A skarn file that declares nothing and prints nothing.
const e2e::Files kQuietSkarnFile = {{"site.lua", {"-- declares nothing\nlocal unused = 1\n"}}};

constexpr const char* kVersionLine = "I: initializing FUSE with protocol version [0-9]+\\.[0-9]+";

class Lifecycle : public e2e::FuseTest {};

TEST_F(Lifecycle, StartUpLinesThenOutsideUnmountEndsWithStatusZero) {
    // The skarn file is named relative to the working directory: the program
    // passes it on unchanged.
    e2e::Mount m({.files = kQuietSkarnFile, .skarnfileArg = "site.lua"});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_THAT(m.stderrLines(), ElementsAre("I: mounting FS @ " + m.mountpoint(), MatchesRegex(kVersionLine),
                                             "I: loading skarnfile @ site.lua"));

    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_THAT(m.stderrLines(), ElementsAre("I: mounting FS @ " + m.mountpoint(), MatchesRegex(kVersionLine),
                                             "I: loading skarnfile @ site.lua", "I: unmounted"));
    EXPECT_EQ(m.stdoutText(), "");
    EXPECT_FALSE(m.isMounted());
}

struct BadSkarnFile {
    const char* name;
    const char* content;  // nullptr: the skarn file does not exist
    // The error line, with "%s" standing for the skarn file path.
    const char* line;
};
// Test names and failure messages show the case by its name.
void PrintTo(const BadSkarnFile& c, std::ostream* os) { *os << c.name; }

const BadSkarnFile kBadSkarnFiles[] = {
    {"syntax_error", "local x = = 1\n", "E: loading skarn file: %s:1: unexpected symbol near '='"},
    {"raises", "error('boom')\n", "E: running skarn file: %s:1: boom"},
    {"missing", nullptr, "E: loading skarn file: cannot open %s"},
};

class SkarnFileFailure : public e2e::FuseTest, public ::testing::WithParamInterface<BadSkarnFile> {};

TEST_P(SkarnFileFailure, LoggedThenReportedAfterUnmountWithStatusOne) {
    const BadSkarnFile& c = GetParam();
    e2e::Files files;
    if (c.content) files["site.lua"] = {c.content};
    e2e::Mount m({.files = files});
    // init fails, ends the loop and the program unmounts by itself.
    EXPECT_EQ(m.waitExit(), Exited(1));

    std::string line = c.line;
    line.replace(line.find("%s"), 2, m.skarnfileArg());
    const auto log = m.stderrLines();
    EXPECT_THAT(log, ElementsAre("I: mounting FS @ " + m.mountpoint(), MatchesRegex(kVersionLine),
                                 "I: loading skarnfile @ " + m.skarnfileArg(), StartsWith(line),
                                 "E: Failed to execute the skarn file."));
    EXPECT_THAT(log, Not(Contains("I: unmounted")));
    EXPECT_EQ(m.stdoutText(), "");
    EXPECT_FALSE(m.isMounted());
}

INSTANTIATE_TEST_SUITE_P(Cases, SkarnFileFailure, ::testing::ValuesIn(kBadSkarnFiles),
                         [](const ::testing::TestParamInfo<BadSkarnFile>& p) { return std::string(p.param.name); });

TEST_F(Lifecycle, MissingMountPointReportsFusesReasonAndStatusOne) {
    e2e::Workspace ws(kQuietSkarnFile);
    const std::string mnt = ws.path("no/such/dir");
    const auto r = e2e::runSkarnfs({ws.path("site.lua"), mnt});
    EXPECT_EQ(r.status, Exited(1));
    EXPECT_EQ(r.out, "");
    const auto log = e2e::lines(r.err);
    ASSERT_GE(log.size(), 3u) << r.err;
    EXPECT_EQ(log.front(), "I: mounting FS @ " + mnt);
    EXPECT_THAT(log[1], MatchesRegex("\\[FUSE\\] E: .*" + mnt + ".*")) << "FUSE names the mount point";
    EXPECT_EQ(log.back(), "E: Failed to mount the filesystem.");
    // Never mounted, so nothing is unmounted and init never ran.
    EXPECT_THAT(log, Not(Contains(HasSubstr("unmounted"))));
    EXPECT_THAT(log, Not(Contains(HasSubstr("initializing FUSE"))));
}

TEST_F(Lifecycle, FuseArgumentsAfterDoubleDashReachFuse) {
    e2e::Mount m({.files = kQuietSkarnFile, .extraArgs = {"--", "-o", "ro"}});
    ASSERT_TRUE(m.waitMounted());
    const auto entry = m.mountEntry();
    ASSERT_TRUE(entry);
    EXPECT_THAT(entry->options, MatchesRegex("ro(,.*)?")) << "mount options: " << entry->options;
    EXPECT_THAT(entry->fstype, StartsWith("fuse")) << entry->fstype;
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_EQ(m.stdoutText(), "");
}

TEST_F(Lifecycle, WithoutFuseArgumentsTheMountIsNotReadOnlyByOption) {
    // The counterpart of the test above: "ro" must come from the arguments.
    e2e::Mount m({.files = kQuietSkarnFile});
    ASSERT_TRUE(m.waitMounted());
    const auto entry = m.mountEntry();
    ASSERT_TRUE(entry);
    EXPECT_THAT(entry->options, MatchesRegex("rw(,.*)?")) << "mount options: " << entry->options;
    EXPECT_EQ(m.unmount(), Exited(0));
}

struct LeakCase {
    const char* name;
    const char* script;
    std::vector<std::string> extraArgs;
    int status;
};
void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.name; }

const LeakCase kLeakCases[] = {
    {"mount_and_unmount", "-- declares nothing\n", {"--", "-o", "ro"}, 0},
    {"failing_skarn_file", "x = = 1\n", {}, 1},
    {"rejected_fuse_option", "-- never runs\n", {"--", "-o", "nosuchopt"}, 1},
};

class LifecycleLeaks : public e2e::FuseTest, public ::testing::WithParamInterface<LeakCase> {};

TEST_P(LifecycleLeaks, EveryAllocationIsReleased) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "built with AddressSanitizer, whose leak check already guards every exit status";
#endif
    if (!e2e::haveProgram("valgrind")) GTEST_SKIP() << "valgrind is not installed";
    const LeakCase& c = GetParam();
    // A definite leak or a memory error turns the exit status into 99.
    e2e::Mount m({.files = {{"site.lua", {c.script}}},
                  .extraArgs = c.extraArgs,
                  .wrapper = {"valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite",
                              "--error-exitcode=99"}});
    if (c.status == 0) {
        ASSERT_TRUE(m.waitMounted(60s));
        EXPECT_EQ(m.unmount(60s), Exited(0)) << m.stderrText();
    } else {
        EXPECT_EQ(m.waitExit(60s), Exited(c.status)) << m.stderrText();
    }
    EXPECT_THAT(m.stderrText(), Not(ContainsRegex("==[0-9]+=="))) << "valgrind reported:\n" << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Valgrind, LifecycleLeaks, ::testing::ValuesIn(kLeakCases),
                         [](const ::testing::TestParamInfo<LeakCase>& p) { return std::string(p.param.name); });

// Log lines that cannot be written change nothing: not the flow, not the
// exit status, and a vanished reader does not kill the program (SIGPIPE).
class UnwritableStderr : public e2e::FuseTest, public ::testing::WithParamInterface<e2e::StderrTo> {};

TEST_P(UnwritableStderr, MountAndUnmountStillExitZero) {
    e2e::Mount m({.files = kQuietSkarnFile, .stderrTo = GetParam()});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_FALSE(m.isMounted());
}

TEST_P(UnwritableStderr, FailingSkarnFileStillExitsOne) {
    e2e::Mount m({.files = {{"site.lua", {"error('boom')\n"}}}, .stderrTo = GetParam()});
    EXPECT_EQ(m.waitExit(), Exited(1));
    EXPECT_FALSE(m.isMounted());
}

TEST_P(UnwritableStderr, CommandLineErrorStillExitsOne) {
    // The first command-line error line fails to be written; parsing ends
    // with that write error, still exit status 1.
    EXPECT_EQ(e2e::runSkarnfs({"--nope", "a", "b"}, {.stderrTo = GetParam()}).status, Exited(1));
    EXPECT_EQ(e2e::runSkarnfs({}, {.stderrTo = GetParam()}).status, Exited(1));
}

INSTANTIATE_TEST_SUITE_P(Modes, UnwritableStderr, ::testing::Values(e2e::StderrTo::closed, e2e::StderrTo::brokenPipe),
                         [](const ::testing::TestParamInfo<e2e::StderrTo>& p) {
                             return std::string(p.param == e2e::StderrTo::closed ? "closed" : "broken_pipe");
                         });

// ---- Command-line errors through the real binary ---------------------------

struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    // The lines before "E: Invalid Arguments.".
    Matcher<const std::vector<std::string>&> before;
};
void PrintTo(const BadCommandLine& c, std::ostream* os) { *os << c.name; }

const BadCommandLine kBadCommandLines[] = {
    {"no_arguments", {}, ElementsAre("E: Expected 2 or more arguments, got 0.")},
    {"one_argument", {"site.lua"}, ElementsAre("E: Expected 2 or more arguments, got 1.")},
    {"help_option", {"--help"}, ElementsAre("The option help does not exist")},
    {"short_option_group",
     {"-hx", "site.lua", "mnt"},
     ElementsAre("The option -h does not exist", "The option -x does not exist",
                 "Short command line options are not supported.")},
    // Rejected by FUSE, before anything is mounted. FUSE writes its
    // complaint in several pieces; they make one log line.
    {"unknown_fuse_option",
     {"site.lua", "mnt", "--", "-o", "nosuchopt"},
     ElementsAre("[FUSE] E: fuse: unknown option(s): `-o nosuchopt'")},
    // An option of how the kernel caches the files, which skarnfs sets.
    {"kernel_cache_fuse_option",
     {"site.lua", "mnt", "--", "-o", "ro,attr_timeout=5"},
     ElementsAre("E: the FUSE option attr_timeout=5 is not supported: skarnfs sets how the kernel caches its "
                 "files and what their attributes say")},
    // Depending on its version, FUSE either rejects "--help" or prints
    // its help with printf; either way nothing may reach standard output.
    {"fuse_help_option", {"site.lua", "mnt", "--", "--help"}, Not(IsEmpty())},
};

class CommandLine : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(CommandLine, InvalidArgumentsReportWithHelpAndStatusOne) {
    const BadCommandLine& c = GetParam();
    // Run inside a workspace holding a valid skarn file and mount point, so
    // only the command line itself can make the run fail.
    e2e::Workspace ws(kQuietSkarnFile);
    ws.mkdir("mnt");
    const auto r = e2e::runSkarnfs(c.args, {.cwd = ws.root()});
    EXPECT_EQ(r.status, Exited(1));
    EXPECT_EQ(r.out, "");

    const auto log = e2e::lines(r.err);
    const auto report = std::find(log.begin(), log.end(), "E: Invalid Arguments.");
    ASSERT_NE(report, log.end()) << r.err;
    EXPECT_THAT(std::vector<std::string>(log.begin(), report), c.before);
    // The help text follows, and because it ends in its own newline the
    // report ends with an empty line.
    const std::vector<std::string> help(report + 1, log.end());
    ASSERT_EQ(help.size(), 9u) << r.err;
    EXPECT_EQ(help[0], "==== SkarnFS - FUSE3 filesystem for the Skarn template engine ====");
    EXPECT_EQ(help[6], "Usage:");
    EXPECT_THAT(help[7], StartsWith("    skarnfs [SKARNFILE] [MOUNTPOINT] <-- [FUSE_ARG]...>    Mount the configs"));
    EXPECT_EQ(help[8], "");
    EXPECT_FALSE(e2e::findMount(ws.path("mnt")));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(kBadCommandLines),
                         [](const ::testing::TestParamInfo<BadCommandLine>& p) { return std::string(p.param.name); });

// ---- The harness itself ----------------------------------------------------

TEST(Harness, DecodesMountinfoEscapes) {
    EXPECT_EQ(e2e::decodeMountinfoField("/tmp/a\\040b\\011c\\012d\\134e"), "/tmp/a b\tc\nd\\e");
    EXPECT_EQ(e2e::decodeMountinfoField("/x\\04"), "/x\\04") << "a cut-off escape stays as it is";
    EXPECT_EQ(e2e::decodeMountinfoField("\\999"), "\\999");
}

class HarnessMount : public e2e::FuseTest {};

TEST_F(HarnessMount, FindsAMountPointWhoseNameNeedsEscaping) {
    e2e::Mount m({.files = kQuietSkarnFile, .mountpoint = "mount point\twith\\escapes"});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_TRUE(m.isMounted());
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_FALSE(m.isMounted());
}

TEST_F(HarnessMount, WaitMountedFailsEarlyWhenTheProgramDies) {
    e2e::Mount m({.files = kQuietSkarnFile, .mountpoint = "mnt", .extraArgs = {"--", "-o", "nosuchopt"}});
    // The message says the program ended (not that the deadline passed),
    // and the wait returned well before the deadline: both fail if it waits
    // the timeout out, however loaded the machine.
    constexpr e2e::Millis kLong = 60s;
    const auto start = std::chrono::steady_clock::now();
    const auto r = m.waitMounted(kLong);
    EXPECT_FALSE(r);
    EXPECT_THAT(r.message(), HasSubstr("exited with status 1 before mounting"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLong);
}

TEST_F(HarnessMount, TeardownDetachesKillsAndRemovesEverything) {
    pid_t pid = -1;
    std::string mnt, root;
    {
        e2e::Mount m({.files = kQuietSkarnFile});
        ASSERT_TRUE(m.waitMounted());
        pid = m.pid();
        mnt = m.mountpoint();
        root = m.workspace().root();
        // A daemon that no longer answers: only a lazy unmount and SIGKILL
        // get rid of it.
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    EXPECT_FALSE(e2e::findMount(mnt));
    EXPECT_EQ(::kill(pid, 0), -1) << "the child must be reaped";
    EXPECT_EQ(errno, ESRCH);
    struct stat st;
    EXPECT_NE(::stat(root.c_str(), &st), 0) << root << " must be removed";
}

}  // namespace
