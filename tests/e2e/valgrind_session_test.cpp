// A whole mount session under valgrind's memcheck: listing, copied files and
// templates, failing templates and post-processors, successful and failing
// evals, a kept and a self-finalised template object, a replaced `sk`, all
// 512 open-file slots, and finally a lazy unmount while files are still open.
// Any invalid access, and any definite or indirect leak at exit, makes
// valgrind end the program with status 99 and shows in its error summary.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <set>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ContainsRegex;

// Everything under valgrind is some twenty times slower.
constexpr e2e::Millis kSlow = 30s;

const char* kSessionScript = R"lua(
sk.opt.who = 'valgrind'
sk.opt.fail = false
sk.addFile('copied.txt')
sk.addFile('page.skt')
sk.addPath('tree')
sk.addString('motd', 'hello <% opt.who %> <% sk.toJSON({1, 2, opt.who}) %>')
sk.addString('nested', 'outer <% sk.doTemplate("inner <" .. "% opt.who %" .. ">", {name = "in"}) %>')
sk.addString('post', '<! tmpl:setMode("600") tmpl:setPostProcessor(string.upper) !>post <% opt.who %>')
-- Render for the attribute request, fail on every open once opt.fail is set.
sk.addString('failing', '<! if opt.fail then error("fails now") end !>ok')
sk.addString('pp_raises', '<! if opt.fail then tmpl:setPostProcessor(function() error({}) end) end !>ok')
sk.addString('keeper', '<! _G.kept = tmpl tmpl:setPostProcessor(function(s) return s end) !>kept')
sk.addString('self_gc', '<! tmpl:pushValue(string.rep("x", 5000)) tmpl:__gc() !>after')
sk.onDone(function() end)
)lua";

TEST(ValgrindSession, NoInvalidAccessAndNoLeak) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "built with AddressSanitizer, which cannot run under valgrind (its own checks cover this build)";
#endif
    if (auto reason = e2e::fuseUnavailableReason()) GTEST_SKIP() << *reason;
    if (!e2e::haveProgram("valgrind")) GTEST_SKIP() << "valgrind is not installed";

    e2e::Mount m({.files = {{"site.lua", {kSessionScript}},
                            {"copied.txt", {std::string(10000, 'c')}},
                            {"page.skt", {"<! for i = 1, 3 do !>line <% i %>\n<! end !>"}},
                            {"tree/a.txt", {"a\n"}},
                            {"tree/sub/b.skt", {"b <% opt.who %>\n"}}},
                  .wrapper = {"valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                              "--error-exitcode=99"}});
    ASSERT_TRUE(m.waitMounted(kSlow)) << m.stderrText();
    const auto cat = [&](const char* rel) { return e2e::probe([&] { return e2e::readAll(m.path(rel)); }, kSlow); };
    const auto eval = [&](const std::string& code) {
        return e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {code}); }, kSlow);
    };

    // The whole tree, with the attributes of every entry.
    auto find = m.sh("cd mnt && find . -exec stat -c '%n %A' {} +", kSlow);
    EXPECT_EQ(find.status, Exited(0)) << find.err;
    std::set<std::string> listed;
    for (const auto& l : e2e::lines(find.out)) listed.insert(l);
    EXPECT_EQ(listed,
              (std::set<std::string>{
                  ". dr-xr-xr-x", "./_skfs dr-xr-xr-x", "./_skfs/eval -rw-r--r--", "./_skfs/log -r--------", "./copied.txt -r--r--r--",
                  "./page -r--r--r--", "./motd -r--r--r--", "./nested -r--r--r--", "./post -r--------",
                  "./failing -r--r--r--", "./pp_raises -r--r--r--", "./keeper -r--r--r--", "./self_gc -r--r--r--",
                  "./tree dr-xr-xr-x", "./tree/a.txt -r--r--r--", "./tree/sub dr-xr-xr-x", "./tree/sub/b -r--r--r--"}))
        << find.err;

    EXPECT_EQ(cat("copied.txt"), std::string(10000, 'c'));
    EXPECT_EQ(cat("page"), "line 1\nline 2\nline 3\n");
    EXPECT_EQ(cat("motd"), "hello valgrind [1,2,\"valgrind\"]");
    EXPECT_EQ(cat("nested"), "outer inner valgrind");
    EXPECT_EQ(cat("post"), "POST VALGRIND");
    EXPECT_EQ(cat("tree/sub/b"), "b valgrind\n");
    EXPECT_EQ(cat("keeper"), "kept");
    EXPECT_EQ(cat("self_gc"), "after");
    EXPECT_EQ(eval("sk.addString('broken', 'a <% b')"), "0");
    EXPECT_EQ(cat("broken"), "!EIO");

    // Evals: fine, not loading, raising a string and a table, declaring,
    // using the kept template object, replacing sk and restoring it.
    EXPECT_EQ(eval("sk.opt.who = 'eval'"), "0");
    EXPECT_EQ(eval("sk.opt.who = = 1"), "close EIO");
    EXPECT_EQ(eval("error(string.rep('e', 3000))"), "close EIO");
    EXPECT_EQ(eval("error({})"), "close EIO");
    EXPECT_EQ(eval("sk.addString('late', 'late <% opt.who %>')"), "0");
    EXPECT_EQ(eval("kept:pushValue(string.rep('k', 3000)) pcall(kept.pushLitIdx, kept, 0) kept:__gc() kept = nil"),
              "0");
    EXPECT_EQ(eval("saved_sk = sk sk = setmetatable({}, {__index = function() error('no sk', 0) end})"), "0");
    EXPECT_EQ(cat("motd"), "!EPERM");
    EXPECT_EQ(eval("sk = saved_sk sk.opt.fail = true"), "0");
    EXPECT_EQ(cat("failing"), "!EPERM");
    EXPECT_EQ(cat("pp_raises"), "!EPERM");
    EXPECT_EQ(cat("late"), "late eval");
    EXPECT_EQ(cat("motd"), "hello eval [1,2,\"eval\"]");

    // Every slot taken, then all given back.
    const std::string t = m.path("tree/a.txt");
    EXPECT_EQ(e2e::probe(
                  [&] {
                      struct rlimit rl {};
                      ::getrlimit(RLIMIT_NOFILE, &rl);
                      rl.rlim_cur = std::min<rlim_t>(1024, rl.rlim_max);
                      ::setrlimit(RLIMIT_NOFILE, &rl);
                      std::vector<int> fds;
                      for (int i = 0; i < 512; ++i) {
                          const int fd = ::open(t.c_str(), O_RDONLY);
                          if (fd < 0) return "open " + std::to_string(i) + ": " + e2e::errName(errno);
                          fds.push_back(fd);
                      }
                      const std::string full = e2e::openError(t, O_RDONLY);
                      for (int fd : fds) ::close(fd);
                      return full;
                  },
                  kSlow),
              "ENFILE");
    EXPECT_EQ(cat("tree/a.txt"), "a\n");

    // Files still open when the filesystem goes: a generated file and an eval
    // file whose code never runs.
    e2e::Holder holder({{m.path("motd")}, {m.path("_skfs/eval"), O_WRONLY, "error('never runs')"}});
    ASSERT_TRUE(holder.waitReady(kSlow));
    auto lazy = m.run({"fusermount3", "-u", "-z", m.mountpoint()}, kSlow);
    EXPECT_EQ(lazy.status, Exited(0)) << lazy.err;
    holder.release();
    EXPECT_EQ(m.waitExit(60s), Exited(0)) << m.stderrText();
    // valgrind's summary: no error of any kind (leaks of the kinds above count).
    EXPECT_THAT(m.stderrText(), ContainsRegex("==[0-9]+== ERROR SUMMARY: 0 errors from 0 contexts")) << m.stderrText();
    for (const auto& l : m.stderrLines())
        if (l.find("in use at exit") != std::string::npos || l.find("total heap usage") != std::string::npos ||
            l.find("ERROR SUMMARY") != std::string::npos || l.find("lost:") != std::string::npos)
            std::printf("%s\n", l.c_str());
    EXPECT_THAT(m.stderrLines(), Contains("E: unable to run eval code: [string \"<skfs-eval>\"]:1: eeeeeeeeee" +
                                          std::string(2990, 'e')));
}

}  // namespace
