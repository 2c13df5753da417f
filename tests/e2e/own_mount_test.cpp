// The program and its own mount: a mount point that is no directory, a
// skarn file that the mount would hide, and sources, template code, eval
// code and skarn-file code that name paths inside the mount. Each of these
// used to leave the one request loop waiting for itself, beyond any signal.
// Now the first two are refused before mounting and the others fail with a
// named error, while a working directory that is the mount point still
// reads the covered directory, and a child process that reads the mount
// still ends with the signals.
//
// Every case that could hang has its own deadline; should one hang, the
// tear-down of the mount aborts its FUSE connection, which frees the daemon
// and the readers (so the cases skip where that cannot be done).
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAreArray;

// Deadline for one access that could hang.
constexpr e2e::Millis kAccessTimeout = 5s;

class OwnMount : public e2e::FuseTest {
protected:
    void SetUp() override {
        e2e::FuseTest::SetUp();
        if (IsSkipped()) return;
        if (auto reason = e2e::abortUnavailableReason()) GTEST_SKIP() << *reason;
    }
};

std::string cat(const e2e::Mount& m, const std::string& rel) {
    return e2e::probe([&] { return e2e::readAll(m.path(rel)); }, kAccessTimeout);
}
std::string attrs(const e2e::Mount& m, const std::string& rel) {
    return e2e::probe([&] { return e2e::statLine(m.path(rel)); }, kAccessTimeout);
}
std::string evalCode(const e2e::Mount& m, const std::string& code) {
    return e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {code}); }, kAccessTimeout);
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---- Refused before mounting ----------------------------------------------------------

const char* kHides =
    ", which would hide it and its sources: start skarnfs in the skarn file's directory and name the file from there";

struct Refusal {
    const char* name;
    e2e::MountOptions opts;
    std::vector<std::string> log;  // WS stands for the workspace
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

const char* kQuiet = "sk.addString('a', 'a')\n";

std::vector<Refusal> refusals() {
    return {
        {"mount_point_is_the_skarn_file",
         {.files = {{"f.lua", {kQuiet}}},
          .skarnfile = "f.lua",
          .skarnfileArg = "f.lua",
          .mountpoint = "f.lua",
          .mountpointArg = "f.lua"},
         {"I: mounting FS @ f.lua", "E: mount point f.lua is not a directory", "E: Failed to mount the filesystem."}},
        {"mount_point_is_a_regular_file",
         {.files = {{"site.lua", {kQuiet}}, {"plain.txt", {"plain\n"}}}, .mountpoint = "plain.txt"},
         {"I: mounting FS @ WS/plain.txt", "E: mount point WS/plain.txt is not a directory",
          "E: Failed to mount the filesystem."}},
        {"mount_point_is_a_link_to_a_file",
         {.files = {{"site.lua", {kQuiet}}, {"plain.txt", {"plain\n"}}},
          .links = {{"link", "plain.txt"}},
          .mountpoint = "link"},
         {"I: mounting FS @ WS/link", "E: mount point WS/link is not a directory",
          "E: Failed to mount the filesystem."}},
        {"skarn_file_in_the_mount_point",
         {.files = {{"d/site.lua", {kQuiet}}}, .skarnfile = "d/site.lua", .mountpoint = "d"},
         {"I: mounting FS @ WS/d",
          std::string("E: the skarn file WS/d/site.lua lies inside the mount point WS/d") + kHides}},
        {"skarn_file_below_the_mount_point",
         {.files = {{"d/conf/site.lua", {kQuiet}}}, .skarnfile = "d/conf/site.lua", .mountpoint = "d"},
         {"I: mounting FS @ WS/d",
          std::string("E: the skarn file WS/d/conf/site.lua lies inside the mount point WS/d") + kHides}},
        {"relative_names",
         {.files = {{"d/site.lua", {kQuiet}}}, .skarnfileArg = "d/site.lua", .mountpoint = "d", .mountpointArg = "d"},
         {"I: mounting FS @ d", std::string("E: the skarn file d/site.lua lies inside the mount point d") + kHides}},
        {"skarn_file_through_a_link",
         {.files = {{"d/site.lua", {kQuiet}}},
          .links = {{"site.lua", "d/site.lua"}},
          .skarnfileArg = "site.lua",
          .mountpoint = "d",
          .mountpointArg = "d"},
         {"I: mounting FS @ d", std::string("E: the skarn file site.lua lies inside the mount point d") + kHides}},
        {"skarn_file_back_through_the_mount_point",
         {.files = {{"d/site.lua", {kQuiet}}},
          .skarnfileArg = "../d/site.lua",
          .mountpoint = "d",
          .mountpointArg = ".",
          .cwd = "d"},
         {"I: mounting FS @ .", std::string("E: the skarn file ../d/site.lua lies inside the mount point .") + kHides}},
    };
}

class RefusedBeforeMounting : public OwnMount, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedBeforeMounting, WithAClearLineAndStatusOne) {
    const Refusal& c = GetParam();
    e2e::Mount m(c.opts);
    EXPECT_EQ(m.waitExit(kAccessTimeout), Exited(1)) << m.stderrText();
    const std::string ws = m.workspace().root();
    std::vector<std::string> expected;
    for (const auto& line : c.log) expected.push_back(replaced(line, "WS", ws));
    EXPECT_THAT(m.stderrLines(), ElementsAreArray(expected));
    EXPECT_FALSE(m.isMounted());
    for (const auto& e : e2e::readMountinfo()) EXPECT_FALSE(e.mountpoint.starts_with(ws)) << e.mountpoint;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedBeforeMounting, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// ---- Started in the mount point: the covered directory ------------------------------

// `cd d && skarnfs site.lua .`: the working directory is the directory the
// mount covers, so the skarn file, its sources, its modules and relative
// io.open read from the disk.
TEST_F(OwnMount, WorkingDirectoryInTheMountPointReadsTheCoveredDirectory) {
    e2e::Mount m({.files = {{"d/site.lua",
                             {"helper = require('helper')\n"
                              "sk.opt.beside = io.open('beside.txt'):read('*a')\n"
                              "sk.addFile('beside.txt')\n"
                              "sk.addFile('page.skt')\n"
                              "sk.addString('from_lua', '<% opt.beside %><% helper %>')\n"}},
                            {"d/helper.lua", {"return 'helper'"}},
                            {"d/beside.txt", {"beside\n"}},
                            {"d/page.skt", {"page <% io.open('beside.txt'):read('*l') %>"}}},
                  .skarnfileArg = "site.lua",
                  .mountpoint = "d",
                  .mountpointArg = ".",
                  .cwd = "d"});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(cat(m, "beside.txt"), "beside\n");
    EXPECT_EQ(cat(m, "page"), "page beside");
    EXPECT_EQ(cat(m, "from_lua"), "beside\nhelper");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// ---- Sources inside the mount ---------------------------------------------------------

TEST_F(OwnMount, SourcesInsideTheMountFailWithInsideMount) {
    e2e::Mount m({.files = {{"site.lua",
                             {"sk.addString('a', 'A')\n"
                              "sk.addString('t.skt', 'T')\n"
                              "sk.addFile('mnt/a', 'copy')\n"
                              "sk.addFile('mnt/t.skt', 'template')\n"
                              "sk.addFile('into_mount', 'via_link')\n"
                              "sk.addFile('fine.txt', 'swapped')\n"}},
                            {"fine.txt", {"fine\n"}}},
                  .links = {{"into_mount", "mnt/a"}}});
    ASSERT_TRUE(m.waitMounted());
    for (const char* path : {"copy", "template", "via_link"}) {
        SCOPED_TRACE(path);
        const std::size_t seen = m.stderrLines().size();
        EXPECT_EQ(attrs(m, path), "EIO");
        EXPECT_THAT(e2e::linesAfter(m, seen), Contains("E: getting file meta: error.InsideMount"));
    }
    // Attributes learnt from a fine source stay; the open meets the new one.
    EXPECT_EQ(attrs(m, "swapped"), "file 444 nlink=1 size=5");
    EXPECT_EQ(evalCode(m, "sk.addFile('mnt/a', 'swapped')"), "0");
    EXPECT_EQ(cat(m, "swapped"), "!EPERM");
    EXPECT_THAT(m.stderrLines(), Contains("E: generating 'swapped': error.InsideMount"));
    EXPECT_EQ(cat(m, "a"), "A") << "the mount goes on serving";
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

TEST_F(OwnMount, AddPathOfTheMountFailsInTheSkarnFile) {
    e2e::Mount m({.files = {{"site.lua",
                             {"local ok, e = pcall(sk.addPath, 'mnt', 'walked')\n"
                              "sk.opt.e = tostring(e)\n"
                              "sk.addString('e', '<% opt.e %>')\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(cat(m, "e"), "Host Error: InsideMount");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// ---- Lua code that names paths inside the mount ----------------------------------------

const char* kLuaSkarnFile = R"lua(
sk.addString('a', 'A')
sk.addString('mod.lua', 'return "module"')
function show(...)
  local t = {}
  for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end
  return table.concat(t, '|')
end
function run(code)
  if not code then return '' end
  return show(pcall(assert(loadstring(code))))
end
sk.addString('in_template', '<% run(opt.code) %>')
sk.addString('from_eval', '<% opt.fromEval or "" %>')
)lua";

struct LuaCase {
    const char* name;
    const char* code;    // MNT stands for the mount point's absolute path
    const char* result;  // likewise
};
void PrintTo(const LuaCase& c, std::ostream* os) { *os << c.name; }

const LuaCase kLuaCases[] = {
    {"io_open", "return io.open('MNT/a')", "true|nil|MNT/a: is inside the mounted tree|35"},
    {"io_open_relative", "return io.open('mnt/a')", "true|nil|mnt/a: is inside the mounted tree|35"},
    {"io_open_through_a_link", "return io.open('link_to_mnt/a')",
     "true|nil|link_to_mnt/a: is inside the mounted tree|35"},
    {"io_open_back_in", "return io.open('elsewhere/../mnt/a')",
     "true|nil|elsewhere/../mnt/a: is inside the mounted tree|35"},
    {"io_lines", "return io.lines('MNT/a')", "false|MNT/a: is inside the mounted tree"},
    {"dofile", "return dofile('mnt/mod.lua')", "false|mnt/mod.lua: is inside the mounted tree"},
    {"loadfile", "return loadfile('mnt/mod.lua')", "true|nil|mnt/mod.lua: is inside the mounted tree"},
    {"require", "package.path = 'MNT/?.lua;' .. package.path return require('mod')",
     "false|MNT/mod.lua: is inside the mounted tree"},
    // Beside the mount, everything works.
    {"io_open_beside", "return io.open('mntx/f'):read('*a')", "true|beside"},
};

class LuaInsideTheMount : public OwnMount, public ::testing::WithParamInterface<LuaCase> {};

TEST_P(LuaInsideTheMount, FailsAtOnceInTemplatesAndEvalCode) {
    const LuaCase& c = GetParam();
    e2e::Mount m({.files = {{"site.lua", {kLuaSkarnFile}}, {"mntx/f", {"beside"}}, {"elsewhere/.keep", {""}}},
                  .links = {{"link_to_mnt", "mnt"}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string lua = replaced(c.code, "MNT", m.mountpoint());
    const std::string expected = replaced(c.result, "MNT", m.mountpoint());

    ASSERT_EQ(evalCode(m, "sk.opt.code = [==[" + lua + "]==]"), "0");
    EXPECT_EQ(cat(m, "in_template"), expected) << "in a template";
    ASSERT_EQ(evalCode(m, "sk.opt.fromEval = run([==[" + lua + "]==])"), "0");
    EXPECT_EQ(cat(m, "from_eval"), expected) << "in eval code";
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Cases, LuaInsideTheMount, ::testing::ValuesIn(kLuaCases),
                         [](const ::testing::TestParamInfo<LuaCase>& p) { return std::string(p.param.name); });

// The skarn file runs while FUSE's start-up waits for it: a path inside the
// mount there would wait for a start-up that never ends.
TEST_F(OwnMount, SkarnFileCodeFailsAtOnceToo) {
    e2e::Mount m({.files = {{"site.lua",
                             {"local f, e = io.open('mnt/a')\n"
                              "local ok, e2 = pcall(require, 'mnt.mod')\n"
                              "sk.opt.e = tostring(f) .. ' ' .. e .. ' / ' .. e2:match('[^\\n]*')\n"
                              "sk.addString('e', '<% opt.e %>')\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    // require looks beside the skarn file first.
    EXPECT_EQ(cat(m, "e"),
              replaced("nil mnt/a: is inside the mounted tree / WS/mnt/mod.lua: is inside the mounted tree", "WS",
                       m.workspace().root()));
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// ---- Child processes that read the mount --------------------------------------------------

// True when a process below `parent` is blocked on a mount.
bool descendantBlockedInFuse(pid_t parent) {
    std::map<pid_t, pid_t> parentOf;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid) parentOf[std::stoi(name)] = ppid;
    }
    for (const auto& [pid, ppid] : parentOf) {
        bool below = false;
        for (pid_t p = ppid; p > 1 && !below; p = parentOf.count(p) ? parentOf[p] : 0) below = p == parent;
        if (below && e2e::blockedInFuse(pid)) return true;
    }
    return false;
}

// A child reading the mount waits for the loop, which waits for the child;
// the signals end that as before. Through a pipe (io.popen) the read is
// interrupted and the loop ends like the signal; os.execute waits for the
// child whatever comes, so the grace period runs out and the mount is
// detached.
TEST_F(OwnMount, ChildProcessesReadingTheMountStillEndWithTheSignals) {
    struct Case {
        const char* file;
        int status;
        const char* lastLine;
    } cases[] = {
        {"popen", 0, "I: FUSE terminated by signal 15"},
        {"execute", 1, "E: Lua code did not return after signal 15; detaching the mount and exiting."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        e2e::Mount m({.files = {{"site.lua",
                                 {"sk.addString('a', 'A')\n"
                                  "sk.addString('popen', \"<% io.popen('cat mnt/a'):read('*a') %>\")\n"
                                  "sk.addString('execute', \"<% tostring(os.execute('cat mnt/a')) %>\")\n"}}}});
        ASSERT_TRUE(m.waitMounted());
        // The reader ends with the mount: after the signal and, for
        // os.execute, the grace period of 5 s.
        auto reader = std::async(std::launch::async,
                                 [&] { return e2e::probe([&] { return e2e::readAll(m.path(c.file)); }, 40s); });
        ASSERT_TRUE(e2e::eventually(
            [&] { return m.stderrText().find(std::string("I: generating ") + c.file) != std::string::npos; }, 10s));
        ASSERT_TRUE(e2e::eventually([&] { return descendantBlockedInFuse(m.pid()); }, 10s))
            << "no child of skarnfs is blocked on the mount";
        m.signal(SIGTERM);
        // The grace period is 5 s; the rest is for detaching and exiting.
        EXPECT_EQ(m.waitExit(30s), Exited(c.status)) << m.stderrText();
        EXPECT_THAT(m.stderrLines(), Contains(c.lastLine)) << m.stderrText();
        EXPECT_THAT(reader.get(), ::testing::StartsWith("!"));
        EXPECT_FALSE(m.isMounted());
    }
}

}  // namespace
