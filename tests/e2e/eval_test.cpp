// The eval file: Lua code written to "_skfs/eval" runs once, when the file
// is closed, in the interpreter that ran the skarn file.
#include "harness.hpp"
#include "os_probe.hpp"
#include "other_user.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class Eval : public e2e::FuseTest {};

const char* kScript = R"lua(
sk.opt.x = 1
sk.opt.mode = '600'
sk.addString('show', '<! tmpl:setMode(opt.mode) !>x=<% opt.x %> runs=<% _G.runs or 0 %>')
sk.addString('existing/keep', 'keeps the directory')
)lua";

std::string evalWrites(const e2e::Mount& m, const std::vector<std::string>& chunks) {
    return e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), chunks); });
}
std::string cat(const e2e::Mount& m, const std::string& rel) {
    return e2e::probe([&] { return e2e::readAll(m.path(rel)); });
}

// Several writes make one chunk, run once when the file is closed.
TEST_F(Eval, WritesAreJoinedAndRunOnceOnClose) {
    e2e::Mount m({.files = {{"site.lua", {kScript}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(evalWrites(m, {"_G.runs = (_G.runs or 0)", " + 1; sk.opt.x", " = sk.opt.x + 10"}), "0");
    EXPECT_EQ(cat(m, "show"), "x=11 runs=1");
    // The shell writes with redirection (open with O_TRUNC, O_CREAT).
    auto sh = m.sh("printf 'sk.opt.x = 5\\n' > " + m.path("_skfs/eval") + " && cat " + m.path("show"));
    EXPECT_EQ(sh.status, Exited(0)) << sh.err;
    EXPECT_EQ(sh.out, "x=5 runs=1");
    // Nothing is ever read back.
    EXPECT_EQ(e2e::probe([&] {
                  const int fd = ::open(m.path("_skfs/eval").c_str(), O_WRONLY);
                  char c;
                  const ssize_t n = ::read(fd, &c, 1);
                  const int e = errno;
                  ::close(fd);
                  return n < 0 ? e2e::errName(e) : std::to_string(n);
              }),
              "EBADF");  // the kernel refuses a read on a write-only descriptor
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_THAT(m.stderrLines(), Not(Contains(HasSubstr("eval code"))));
}

TEST_F(Eval, EmptyEvalSucceeds) {
    e2e::Mount m({.files = {{"site.lua", {kScript}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(evalWrites(m, {}), "0");
    EXPECT_EQ(cat(m, "show"), "x=1 runs=0");
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_THAT(m.stderrLines(), Not(Contains(HasSubstr("eval code"))));
}

// Failing code is logged and fails the writer's close with EIO; the mount
// keeps working, and what the code did before it failed stays done.
TEST_F(Eval, FailuresAreLoggedAndTheMountKeepsWorking) {
    struct Case {
        const char* code;
        const char* line;   // the log line
        const char* after;  // what "show" renders afterwards
    } cases[] = {
        {"sk.opt.x = = 2", "E: unable to load eval code: [string \"<skfs-eval>\"]:1: unexpected symbol near '='",
         "x=1 runs=0"},
        {"sk.opt.x = 3; error('boom')", "E: unable to run eval code: [string \"<skfs-eval>\"]:1: boom", "x=3 runs=0"},
        {"sk.opt.x = 4; error({})", "E: unable to run eval code: (error object is a table value)", "x=4 runs=0"},
        {"sk.addPath('no/such/dir')", "E: unable to run eval code: Host Error: FileNotFound", "x=4 runs=0"},
    };
    e2e::Mount m({.files = {{"site.lua", {kScript}}}});
    ASSERT_TRUE(m.waitMounted());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(evalWrites(m, {c.code}), "close EIO");
        EXPECT_EQ(cat(m, "show"), c.after);
        EXPECT_THAT(m.stderrLines(), Contains(c.line));
    }
    EXPECT_EQ(evalWrites(m, {"sk.opt.x = 'fine'"}), "0");
    EXPECT_EQ(cat(m, "show"), "x=fine runs=0");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// New options change what the next open renders; a template's mode stays
// as first computed (0600 masked to 0400), whatever mode the options would
// now give it, even when the kernel is made to ask again.
TEST_F(Eval, OptionsChangeRendersButNotTheTemplatesMode) {
    struct Row {
        const char* code;
        const char* content;
    } rows[] = {
        {"sk.opt.x = 2; sk.opt.mode = '755'", "x=2 runs=0"},
        {"sk.opt = {x = 'new table', mode = '644'}", "x=new table runs=0"},  // the whole table replaced
        {"sk.opt.mode = '000'", "x=new table runs=0"},
    };
    e2e::Mount m({.files = {{"site.lua", {kScript}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path("show")); }), "file 400 nlink=1 size=0");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(evalWrites(m, {r.code}), "0");
        EXPECT_EQ(cat(m, "show"), r.content);
        EXPECT_EQ(e2e::probe([&] { return e2e::statxSyncLine(m.path("show")); }), "file 400 nlink=1 size=0");
    }
    EXPECT_EQ(m.unmount(), Exited(0));
}

// Declarations made by eval code show at once at the root and in
// directories that existed at start-up, never in new directories.
TEST_F(Eval, DeclaredFilesAppearAtOnce) {
    e2e::Mount m({.files = {{"site.lua", {kScript}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(evalWrites(m, {"sk.addString('fresh', 'fresh <% opt.x %>')\n"
                             "sk.addString('existing/more', 'more')\n"
                             "sk.addString('newdir/f', 'unreachable')\n"
                             "sk.addString('show', 'replaced <% opt.x %>')\n"}),
              "0");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path()); }), ". .. _skfs existing fresh show");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("existing")); }), ". .. keep more");
    EXPECT_EQ(cat(m, "fresh"), "fresh 1");
    EXPECT_EQ(cat(m, "existing/more"), "more");
    EXPECT_EQ(cat(m, "show"), "replaced 1");
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path("newdir")); }), "ENOENT");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// With allow_other, other users reach the mount; eval code would run with
// the rights of the user who mounted, so only that user may write it.
TEST_F(Eval, OnlyTheMountingUserMayWriteEvalCode) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root: mounts with allow_other and switches to another user";
    e2e::OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    e2e::Mount m({.files = {{"site.lua", {kScript}}}, .extraArgs = {"--", "-o", "allow_other"}});
    // The other user must be able to walk to the mount point.
    ASSERT_EQ(::chmod(m.workspace().root().c_str(), 0755), 0);
    ASSERT_TRUE(m.waitMounted());
    // The other user reaches the mount ("show" is 0400, which the kernel
    // now enforces as well).
    auto read = m.run(other.run({"cat", m.path("existing/keep")}));
    EXPECT_EQ(read.status, Exited(0)) << read.err;
    EXPECT_EQ(read.out, "keeps the directory");

    // access(2) agrees.
    auto canWrite = m.run(other.run({"sh", "-c", "test -w \"$1\" && echo yes || echo no", "sh", m.path("_skfs/eval")}));
    EXPECT_EQ(canWrite.out, "no\n") << canWrite.err;
    auto write = m.run(other.run({"sh", "-c", "echo 'sk.opt.x = 99' > \"$1\"", "sh", m.path("_skfs/eval")}));
    EXPECT_NE(write.status, Exited(0));
    EXPECT_THAT(write.err, HasSubstr("Permission denied"));
    // The code did not run.
    EXPECT_EQ(cat(m, "show"), "x=1 runs=0");

    EXPECT_EQ(evalWrites(m, {"sk.opt.x = 2"}), "0");
    EXPECT_EQ(cat(m, "show"), "x=2 runs=0");
    EXPECT_EQ(m.unmount(), Exited(0));
}

}  // namespace
