// Faults seen through real mounts: signals while the loop is idle, while
// files are open and in the middle of a render; unmounts from outside with
// files open; a standard error that cannot be written; very large and
// overlong trees; scripts that keep or destroy the template object or
// replace the API; sources that cannot be read; memory across thousands of
// failures.
//
// Every test checks the program's exit status: in the sanitizer build a leak
// found at exit turns it non-zero.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class Faults : public e2e::FuseTest {};

std::string cat(const e2e::Mount& m, const std::string& rel) {
    return e2e::probe([&] { return e2e::readAll(m.path(rel)); });
}
std::string attrs(const e2e::Mount& m, const std::string& rel) {
    return e2e::probe([&] { return e2e::statLine(m.path(rel)); });
}
std::string list(const e2e::Mount& m, const std::string& rel) {
    return e2e::probe([&] { return e2e::listing(m.path(rel)); });
}
// Writes `code` to the eval file and closes it: "0", or the failing step.
std::string evalCode(const e2e::Mount& m, const std::string& code) {
    return e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {code}); });
}

// True once the log holds `line`, within a few seconds.
bool logShows(const e2e::Mount& m, const std::string& line) {
    return e2e::eventually(
        [&] {
            const auto log = m.stderrLines();
            return std::find(log.begin(), log.end(), line) != log.end();
        },
        20s);
}

// ---- Signals ---------------------------------------------------------------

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
std::string caseName(const SignalCase& c) {
    const char* what = c.busy == Busy::idle        ? "idle"
                       : c.busy == Busy::filesOpen ? "files_open"
                       : c.busy == Busy::slowStart ? "slow_start"
                                                   : "slow_render";
    return std::string(sigabbrev_np(c.sig)) + "_" + what;
}
void PrintTo(const SignalCase& c, std::ostream* os) { *os << caseName(c); }

class SignalFault : public e2e::FuseTest, public ::testing::WithParamInterface<SignalCase> {};

// FUSE's handlers end the loop on SIGHUP, SIGINT and SIGTERM whatever the
// loop is doing; the program then unmounts, frees what is still open and
// exits 0 with the signal line last.
TEST_P(SignalFault, EndsTheMountWithStatusZeroAndTheSignalLineLast) {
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
    EXPECT_FALSE(m.isMounted());
}

// Idle SIGINT and SIGTERM are covered with the rest of the lifecycle.
const SignalCase kSignalCases[] = {
    {SIGHUP, Busy::idle},       {SIGINT, Busy::filesOpen},  {SIGTERM, Busy::filesOpen},
    {SIGHUP, Busy::filesOpen},  {SIGINT, Busy::slowRender}, {SIGTERM, Busy::slowRender},
    {SIGHUP, Busy::slowRender}, {SIGINT, Busy::slowStart},  {SIGTERM, Busy::slowStart},
};
INSTANTIATE_TEST_SUITE_P(Cases, SignalFault, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& p) { return caseName(p.param); });

// ---- Unmounting from outside ---------------------------------------------------

// The last line of the log, after checking that every line has the log's
// form: libfuse's own complaints about the connection going away
// ("fuse: reading device: ...") included.
std::string lastLogLine(const e2e::Mount& m) {
    const auto log = m.stderrLines();
    EXPECT_THAT(log, ::testing::Each(::testing::MatchesRegex("(\\[FUSE\\] )?[EWI]: .*"))) << m.stderrText();
    return log.empty() ? "<no log line>" : log.back();
}

// A plain unmount refuses a mount with open files and changes nothing; a lazy
// one detaches it at once, and the program ends, with status 0, when the last
// file is closed.
TEST_F(Faults, LazyOutsideUnmountWithFilesOpen) {
    e2e::Mount m({.files = {{"site.lua", {kBusyScript}}}});
    ASSERT_TRUE(m.waitMounted());
    e2e::Holder holder({{m.path("a")}, {m.path("_skfs/eval"), O_WRONLY, "sk.opt.x = 2"}});
    ASSERT_TRUE(holder.waitReady());

    auto plain = m.run({"fusermount3", "-u", m.mountpoint()});
    EXPECT_NE(plain.status, Exited(0));
    EXPECT_THAT(plain.err, HasSubstr("busy"));
    EXPECT_TRUE(m.isMounted());
    EXPECT_EQ(cat(m, "a"), "a x");

    auto lazy = m.run({"fusermount3", "-u", "-z", m.mountpoint()});
    EXPECT_EQ(lazy.status, Exited(0)) << lazy.err;
    EXPECT_FALSE(m.isMounted());
    holder.release();
    EXPECT_EQ(m.waitExit(), Exited(0)) << m.stderrText();
    EXPECT_EQ(lastLogLine(m), "I: unmounted") << m.stderrText();
}

// An unmount while a render is running takes effect once the render is done.
TEST_F(Faults, LazyOutsideUnmountDuringASlowRender) {
    e2e::Mount m({.files = {{"site.lua", {kBusyScript}}}});
    ASSERT_TRUE(m.waitMounted());
    e2e::Child reader({.program = "cat", .argv = {"cat", m.path("slow")}, .cwd = "/"});
    ASSERT_TRUE(e2e::eventually([&] { return m.stderrText().find("I: generating slow\n") != std::string::npos; }, 10s))
        << m.stderrText();
    auto lazy = m.run({"fusermount3", "-u", "-z", m.mountpoint()});
    EXPECT_EQ(lazy.status, Exited(0)) << lazy.err;
    EXPECT_EQ(m.waitExit(), Exited(0)) << m.stderrText();
    EXPECT_EQ(lastLogLine(m), "I: unmounted") << m.stderrText();
}

// When the last file of a lazily unmounted mount closes, the kernel tears
// the connection down while the releases of those files are still queued.
// A request read in that instant fails with ECONNABORTED rather than the
// usual ENODEV; it is the same outside unmount and ends the same way. The
// window is narrow, so the test goes round twenty times with fifty files.
TEST_F(Faults, LazyUnmountTeardownRaceEndsLikeAnUnmount) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        e2e::Mount m({.files = {{"site.lua", {kBusyScript}}}});
        ASSERT_TRUE(m.waitMounted());
        std::vector<e2e::OpenRequest> files(50, e2e::OpenRequest{m.path("b")});
        e2e::Holder holder(files);
        ASSERT_TRUE(holder.waitReady());
        auto lazy = m.run({"fusermount3", "-u", "-z", m.mountpoint()});
        ASSERT_EQ(lazy.status, Exited(0)) << lazy.err;
        holder.release();
        ASSERT_EQ(m.waitExit(), Exited(0)) << m.stderrText();
        ASSERT_EQ(lastLogLine(m), "I: unmounted") << m.stderrText();
    }
}

// ---- Standard error that cannot be written ---------------------------------------

const char* kServeScript = R"lua(
sk.opt.n = 1
sk.opt.fail = false
sk.addString('t', 't <% opt.n %>')
sk.addFile('copied.txt')
sk.addFile('missing.txt')
sk.addString('failing', '<! if opt.fail then error("fails now") end !>ok')
)lua";

class UnwritableStderrServes : public e2e::FuseTest, public ::testing::WithParamInterface<e2e::StderrTo> {};

// Every log line fails to be written (no descriptor, or EPIPE with SIGPIPE
// caught); none of that changes what the mount serves or the exit status.
TEST_P(UnwritableStderrServes, ReadsEvalsAndFailuresWorkAsUsual) {
    e2e::Mount m({.files = {{"site.lua", {kServeScript}}, {"copied.txt", {"copied\n"}}}, .stderrTo = GetParam()});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(cat(m, "t"), "t 1");
    EXPECT_EQ(cat(m, "copied.txt"), "copied\n");
    EXPECT_EQ(attrs(m, "failing"), "file 444 nlink=1 size=0");
    EXPECT_EQ(attrs(m, "missing.txt"), "EIO");

    EXPECT_EQ(evalCode(m, "sk.opt.n = 2"), "0");
    EXPECT_EQ(cat(m, "t"), "t 2");
    EXPECT_EQ(evalCode(m, "sk.opt.n = 3; error('boom')"), "close EIO");
    EXPECT_EQ(evalCode(m, "sk.opt.n = = 4"), "close EIO");
    EXPECT_EQ(cat(m, "t"), "t 3");

    EXPECT_EQ(evalCode(m, "sk.opt.fail = true"), "0");
    EXPECT_EQ(cat(m, "failing"), "!EPERM");
    EXPECT_EQ(cat(m, "t"), "t 3");

    m.signal(SIGTERM);
    EXPECT_EQ(m.waitExit(), Exited(0));
    EXPECT_FALSE(m.isMounted());
    EXPECT_EQ(m.stdoutText(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, UnwritableStderrServes,
                         ::testing::Values(e2e::StderrTo::closed, e2e::StderrTo::brokenPipe),
                         [](const ::testing::TestParamInfo<e2e::StderrTo>& p) {
                             return std::string(p.param == e2e::StderrTo::closed ? "closed" : "broken_pipe");
                         });

// ---- Large and overlong trees -------------------------------------------------------

// A directory path of 4096 bytes or more makes every listing but that of
// "_skfs" fail with ENOMEM; the files stay readable.
TEST_F(Faults, OverlongDirectoryPathFailsListings) {
    e2e::Mount m({.files = {{"site.lua",
                             {"sk.addString('short', 'x')\n"
                              "sk.addString('d/' .. string.rep('n', 4100) .. '/f', 'x')\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(list(m, ""), "ENOMEM");
    EXPECT_EQ(list(m, "d"), "ENOMEM");
    EXPECT_EQ(list(m, "_skfs"), ". .. eval log");
    EXPECT_EQ(attrs(m, "d"), "dir 555 nlink=2 size=0");
    EXPECT_EQ(cat(m, "short"), "x");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// The limit sits exactly at 4096 bytes: a declared path of 4095 bytes (in
// components short enough for any kernel) lists; one of 4096 does not.
TEST_F(Faults, PathLengthLimitIsAtFourThousandNinetySixBytes) {
    std::string dirs;
    for (int i = 0; i < 20; ++i) dirs += std::string(199, static_cast<char>('a' + i)) + "/";
    for (const std::size_t len : {4095u, 4096u}) {
        SCOPED_TRACE(len);
        const std::string path = dirs + std::string(len - dirs.size(), 'z');
        e2e::Mount m({.files = {{"site.lua", {"sk.addString('" + path + "', 'deep')\n"}}}});
        ASSERT_TRUE(m.waitMounted());
        if (len == 4095) {
            EXPECT_EQ(list(m, ""), ". .. _skfs " + dirs.substr(0, 199));
            EXPECT_EQ(list(m, dirs.substr(0, dirs.size() - 1)), ". .. " + std::string(len - dirs.size(), 'z'));
        } else {
            EXPECT_EQ(list(m, ""), "ENOMEM");
        }
        EXPECT_EQ(m.unmount(), Exited(0));
    }
}

// Source paths that resolve to 4096 bytes or more fail with NameTooLong, at
// getattr, at open (after a re-declaration behind cached attributes) and in
// sk.addPath.
TEST_F(Faults, OverlongSourcePathsFailWithNameTooLong) {
    e2e::Mount m({.files = {{"site.lua",
                             {"sk.addFile(string.rep('p', 4100), 'long_copy')\n"
                              "sk.addFile(string.rep('p', 4100) .. '.skt', 'long_template')\n"
                              "sk.addFile('copied.txt', 'swapped')\n"}},
                            {"copied.txt", {"short\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    std::size_t seen = m.stderrLines().size();
    for (const char* p : {"long_copy", "long_template"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(attrs(m, p), "EIO");
        EXPECT_THAT(e2e::linesAfter(m, seen), Contains("E: getting file meta: error.NameTooLong"));
        seen = m.stderrLines().size();
    }
    EXPECT_EQ(attrs(m, "swapped"), "file 444 nlink=1 size=6");
    EXPECT_EQ(evalCode(m, "sk.addFile(string.rep('p', 4100), 'swapped')"), "0");
    EXPECT_EQ(cat(m, "swapped"), "!EPERM");
    EXPECT_THAT(m.stderrLines(), Contains("E: generating 'swapped': error.NameTooLong"));

    EXPECT_EQ(evalCode(m, "sk.addPath(string.rep('d', 4100))"), "close EIO");
    EXPECT_TRUE(logShows(m, "E: unable to run eval code: Host Error: NameTooLong")) << m.stderrText();
    EXPECT_EQ(evalCode(m, "sk.addFile('copied.txt', 'swapped')"), "0");
    EXPECT_EQ(cat(m, "swapped"), "short\n");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// ---- Scripts that misuse the template object or replace the API ---------------------

const char* kAbuseScript = R"lua(
sk.opt.x = 'one'
sk.addString('show', 'x=<% opt.x %>')
sk.addString('opt_type', 'opt is <% type(opt) %>')
sk.addString('keep', '<! _G.kept = tmpl !>kept <% opt.x %>')
sk.addString('self_gc', '<! tmpl:pushValue("dropped") tmpl:__gc() tmpl:__gc() !>after gc <% opt.x %>')
sk.addString('pp_raises_table', '<! tmpl:setPostProcessor(function() error({}) end) !>never')
saved_sk = sk
)lua";

TEST_F(Faults, MisusedTemplateObjectAndReplacedApiKeepTheMountServing) {
    e2e::Mount m({.files = {{"site.lua", {kAbuseScript}}}});
    ASSERT_TRUE(m.waitMounted());

    // The object kept past its render is cut off from the released template
    // but otherwise usable, from a later eval too.
    EXPECT_EQ(cat(m, "keep"), "kept one");
    EXPECT_EQ(evalCode(m, R"(
        local ok, e = pcall(kept.pushLitIdx, kept, 0)
        kept:pushValue(string.rep('later', 1000))
        kept:setMode('700')
        kept:setPostProcessor(print)
        kept:__gc()
        kept:pushValue('after gc')
        kept = nil
        collectgarbage() collectgarbage()
        sk.opt.x = e
    )"),
              "0");
    EXPECT_EQ(cat(m, "show"), "x=Host Error: InvalidIndex");
    EXPECT_EQ(evalCode(m, "sk.opt.x = 'one'"), "0");

    // A template that finalises its own object goes on with an empty output.
    EXPECT_EQ(cat(m, "self_gc"), "after gc one");

    // A post-processor that raises a table: told by its type.
    std::size_t seen = m.stderrLines().size();
    EXPECT_EQ(attrs(m, "pp_raises_table"), "EIO");
    EXPECT_THAT(e2e::linesAfter(m, seen), Contains("E: running post processor: (error object is a table value)"));
    EXPECT_THAT(e2e::linesAfter(m, seen), Contains("E: getting file meta: error.PostProcessor"));

    // sk.opt and sk replaced by odd values: templates that need them fail,
    // others render, and restoring sk brings everything back.
    struct Case {
        const char* code;
        const char* show;      // what "show" reads as
        const char* opt_type;  // what "opt_type" reads as
        const char* line;      // a log line it leaves (a regular expression)
    } cases[] = {
        {"sk.opt = 5", "!EPERM", "opt is number",
         "E: failed to run template: \\[string \"show\"\\]:[0-9]+: attempt to index .*\\(a number value\\)"},
        {"sk.opt = nil", "!EPERM", "opt is nil",
         "E: failed to run template: \\[string \"show\"\\]:[0-9]+: attempt to index .*\\(a nil value\\)"},
        {"sk.opt = setmetatable({}, {__index = function() error('raising opt', 0) end})", "!EPERM", "opt is table",
         "E: failed to run template: raising opt"},
        {"sk.opt = setmetatable({}, {__index = function() error({}) end})", "!EPERM", "opt is table",
         "E: failed to run template: \\(error object is a table value\\)"},
        {"sk = 5", "!EPERM", "!EPERM", "E: reading sk.opt: global 'sk' is a number value, not a table"},
        {"sk = nil", "!EPERM", "!EPERM", "E: reading sk.opt: global 'sk' is a nil value, not a table"},
        {"sk = setmetatable({}, {__index = function() error('raising sk', 0) end})", "!EPERM", "!EPERM",
         "E: reading sk.opt: raising sk"},
        {"sk = setmetatable({}, {__index = function() error({}) end})", "!EPERM", "!EPERM",
         "E: reading sk.opt: \\(error object is a table value\\)"},
    };
    // The kernel learns the attributes once; from here on only opens render.
    EXPECT_EQ(attrs(m, "opt_type"), "file 444 nlink=1 size=0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        seen = m.stderrLines().size();
        ASSERT_EQ(evalCode(m, c.code), "0");
        EXPECT_EQ(cat(m, "show"), c.show);
        EXPECT_EQ(cat(m, "opt_type"), c.opt_type);
        const auto after = e2e::linesAfter(m, seen);
        EXPECT_THAT(after, Contains(::testing::MatchesRegex(c.line))) << m.stderrText();
        EXPECT_THAT(after, Not(Contains(HasSubstr("eval code"))));
        ASSERT_EQ(evalCode(m, "sk = saved_sk; sk.opt = {x = 'back'}"), "0");
        EXPECT_EQ(cat(m, "show"), "x=back");
    }
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// ---- Sources that cannot be read ---------------------------------------------------------

// Root passes every permission check, so as root the program runs without
// the capabilities that bypass them.
std::vector<std::string> withoutPermissionBypass() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
}

const char* kSourcesScript = R"lua(
sk.addFile('tdir.skt')            -- a template whose source is a directory
sk.addFile('noread.txt')          -- copied, mode 000
sk.addFile('noread.skt')          -- template, mode 000
sk.addFile('locked/in.txt', 'in') -- copied, in a directory that cannot be searched
sk.addFile('dangling')            -- symbolic links to nothing
sk.addFile('dangling.skt', 'dangling_template')
sk.addFile('loop')                -- a symbolic link to itself
sk.addFile('later.txt')           -- fine at first, then removed
sk.addFile('later.skt')           -- fine at first, then made unreadable
sk.addFile('becomes_dir.skt')     -- fine at first, then replaced by a directory
sk.addString('ok', 'still here')
)lua";

TEST_F(Faults, UnreadableSourcesGiveTheNamedErrors) {
    if (::geteuid() == 0 && e2e::runProgram({"setpriv", "--version"}).status != Exited(0))
        GTEST_SKIP() << "running as root, and setpriv (to drop the permission bypass) is missing";
    e2e::Mount m({.files = {{"site.lua", {kSourcesScript}},
                            {"noread.txt", {"secret\n", 0}},
                            {"noread.skt", {"secret\n", 0}},
                            {"locked/in.txt", {"in\n"}},
                            {"later.txt", {"later\n"}},
                            {"later.skt", {"later <% 1 %>"}},
                            {"becomes_dir.skt", {"dir <% 1 %>"}}},
                  .wrapper = withoutPermissionBypass()});
    const e2e::Workspace& ws = m.workspace();
    ws.mkdir("tdir.skt");
    ASSERT_EQ(::chmod(ws.path("locked").c_str(), 0), 0);
    ASSERT_EQ(::symlink("nowhere", ws.path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.skt", ws.path("dangling.skt").c_str()), 0);
    ASSERT_EQ(::symlink("loop", ws.path("loop").c_str()), 0);
    ASSERT_TRUE(m.waitMounted());

    struct Row {
        const char* path;
        const char* stat;
        const char* read;
        const char* line;  // the log line the attempt leaves
    } rows[] = {
        {"tdir", "EIO", "!EIO", "E: getting file meta: error.IsDir"},
        // Its status can be taken; its content cannot.
        {"noread.txt", "file 0 nlink=1 size=7", "!EPERM", "E: generating 'noread.txt': error.AccessDenied"},
        {"noread", "EIO", "!EIO", "E: getting file meta: error.AccessDenied"},
        {"in", "EIO", "!EIO", "E: getting file meta: error.AccessDenied"},
        {"dangling", "EIO", "!EIO", "E: getting file meta: error.FileNotFound"},
        {"dangling_template", "EIO", "!EIO", "E: getting file meta: error.FileNotFound"},
        {"loop", "EIO", "!EIO", "E: getting file meta: error.SymLinkLoop"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const std::size_t seen = m.stderrLines().size();
        EXPECT_EQ(attrs(m, r.path), r.stat);
        EXPECT_EQ(cat(m, r.path), r.read);
        EXPECT_THAT(e2e::linesAfter(m, seen), Contains(r.line)) << m.stderrText();
        EXPECT_EQ(cat(m, "ok"), "still here");
    }

    // Attributes learnt while the sources were fine stay; opening then meets
    // the new state of the source.
    for (const char* p : {"later.txt", "later", "becomes_dir"})
        EXPECT_THAT(attrs(m, p), ::testing::StartsWith("file "));
    ASSERT_EQ(::unlink(ws.path("later.txt").c_str()), 0);
    ASSERT_EQ(::chmod(ws.path("later.skt").c_str(), 0), 0);
    ASSERT_EQ(::unlink(ws.path("becomes_dir.skt").c_str()), 0);
    ws.mkdir("becomes_dir.skt");
    struct Later {
        const char* path;
        const char* line;
    } later[] = {
        {"later.txt", "E: generating 'later.txt': error.FileNotFound"},
        {"later", "E: generating 'later': error.AccessDenied"},
        {"becomes_dir", "E: generating 'becomes_dir': error.IsDir"},
    };
    for (const Later& r : later) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(cat(m, r.path), "!EPERM");
        EXPECT_THAT(m.stderrLines(), Contains(r.line));
    }
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// ---- Memory across many failures --------------------------------------------------------

const char* kFailingScript = R"lua(
sk.opt.fail = false
-- Both render for the attribute request, and fail on every open afterwards,
-- each with tens of kilobytes collected that must be released.
sk.addString('run_error', '<% string.rep("o", 20000) %><! if opt.fail then error(string.rep("r", 10000)) end !>ok')
sk.addString('pp_error', '<! if opt.fail then tmpl:setPostProcessor(function(s) error({s}) end) end !>'
  .. string.rep('p', 40000))
)lua";

// Fails `rounds` evals and `rounds` renders of each failing file, in a child
// process; returns "done" or what went differently.
std::string failRepeatedly(const e2e::Mount& m, int rounds) {
    const std::string eval = m.path("_skfs/eval"), run = m.path("run_error"), pp = m.path("pp_error");
    return e2e::probe(
        [&]() -> std::string {
            const std::string bad[] = {"error(string.rep('e', 10000))", "x = = 1 " + std::string(10000, ' '),
                                       "error({})"};
            for (int i = 0; i < rounds; ++i) {
                if (auto r = e2e::writeChunks(eval, {bad[i % 3]}); r != "close EIO") return "eval " + r;
                if (auto r = e2e::openError(i % 2 ? run : pp, O_RDONLY); r != "EPERM") return "open " + r;
            }
            return "done";
        },
        40s);  // twice per test: within its budget (harness.hpp)
}

TEST_F(Faults, ThousandsOfFailuresLeaveMemoryFlat) {
    e2e::Mount m({.files = {{"site.lua", {kFailingScript}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(attrs(m, "run_error"), "file 444 nlink=1 size=0");
    EXPECT_EQ(attrs(m, "pp_error"), "file 444 nlink=1 size=0");
    ASSERT_EQ(evalCode(m, "sk.opt.fail = true"), "0");

    ASSERT_EQ(failRepeatedly(m, 200), "done");  // warm-up: the heaps reach their working size
    // The anonymous part is what a leak makes grow; the whole resident size
    // also counts pages of the program and its libraries as they are first
    // touched.
    const long rssBefore = e2e::statusKiB(m.pid(), "VmRSS"), anonBefore = e2e::statusKiB(m.pid(), "RssAnon");
    ASSERT_EQ(failRepeatedly(m, 1000), "done");
    const long rssAfter = e2e::statusKiB(m.pid(), "VmRSS"), anonAfter = e2e::statusKiB(m.pid(), "RssAnon");
    ASSERT_GT(anonBefore, 0);
    std::printf("after 1,000 failing evals and 1,000 failing renders: VmRSS %ld -> %ld KiB, RssAnon %ld -> %ld KiB\n",
                rssBefore, rssAfter, anonBefore, anonAfter);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine, so the resident size
    // grows there whatever happens; its leak check at exit guards that build.
    EXPECT_LT(anonAfter - anonBefore, 8 * 1024)
        << "RssAnon grew from " << anonBefore << " KiB to " << anonAfter << " KiB";
#endif

    // Still serving, and every failure was logged.
    EXPECT_EQ(evalCode(m, "sk.opt.fail = false"), "0");
    EXPECT_EQ(cat(m, "run_error"), std::string(20000, 'o') + "ok");
    EXPECT_EQ(m.unmount(), Exited(0));
    int pp = 0, evals = 0;
    for (const auto& l : m.stderrLines()) {
        pp += l == "E: generating 'pp_error': error.PostProcessor";
        evals += l.rfind("E: unable to", 0) == 0;
    }
    EXPECT_EQ(pp, 600);
    EXPECT_EQ(evals, 1200);
}

}  // namespace
