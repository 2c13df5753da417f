// The live loop through a real mount: commands started with sk.spawn (their
// output, their ends, their limits, what happens to them at exit), the
// onEval hook, the _skfs/log file and print.
//
// Nothing here sleeps to wait for a command: each check polls the log file
// (or the effect) with a deadline. Every open of _skfs/log also reaps the
// relays that have ended, so the polls are what leaves no zombie behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "os_probe.hpp"
#include "other_user.hpp"

namespace {

using e2e::Exited;
using namespace std::chrono_literals;

class Live : public e2e::FuseTest {};

// The log file's content, read from a child with a deadline.
std::string logText(const e2e::Mount& m) {
    return e2e::probe([&] { return e2e::readAll(m.path("_skfs/log")); });
}

// Polls the log file until every one of `wanted` is in it, or the
// deadline; returns the last text read.
std::string waitForLog(const e2e::Mount& m, const std::vector<std::string>& wanted, e2e::Millis deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string text;
    for (;;) {
        text = logText(m);
        bool all = true;
        for (const std::string& w : wanted) all = all && text.find(w) != std::string::npos;
        if (all || std::chrono::steady_clock::now() >= end) return text;
        std::this_thread::sleep_for(20ms);
    }
}

// The processes whose parent is `parent`, with their state letters.
std::map<pid_t, char> childrenOf(pid_t parent) {
    std::map<pid_t, char> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out[pid] = state;
    }
    ::closedir(d);
    return out;
}

// Polls until `parent` has no child at all (each poll opens the log file,
// which reaps); the children left at the deadline.
std::map<pid_t, char> waitNoChildren(const e2e::Mount& m, e2e::Millis deadline = 20s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto kids = childrenOf(m.pid());
        if (kids.empty() || std::chrono::steady_clock::now() >= end) return kids;
        logText(m);
        std::this_thread::sleep_for(20ms);
    }
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// "name=pid" lines, as the skarn files below write them.
std::map<std::string, std::string> pidsOf(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const std::string& line : e2e::lines(text)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// The template that lists the process IDs the skarn file kept in `pids`.
constexpr const char* kPidsTemplate =
    "sk.addString('pids', '<! for k, v in pairs(pids) do !><% k %>=<% v %>\\n<! end !>')\n";

struct SpawnCase {
    const char* name;
    const char* call;  // Lua: sk.spawn(...) whose result is kept under `name`
    // Lines the log must hold; "@" stands for "NAME[PID]".
    std::vector<std::string> lines;
};

const SpawnCase kSpawnCases[] = {
    {"str",
     "sk.spawn('echo one; echo two >&2', {name = 'str'})",
     {"I: @: one", "I: @: two", "I: @ exited with status 0"}},
    {"arr",
     "sk.spawn({'printf', '%s|\\n', 'a b', '$HOME'}, {name = 'arr'})",
     {"I: @: a b|", "I: @: $HOME|", "I: @ exited with status 0"}},
    {"fails", "sk.spawn('echo before; exit 1', {name = 'fails'})", {"I: @: before", "E: @ exited with status 1"}},
    {"missing",
     "sk.spawn({'no-such-program-here', 'x'}, {name = 'missing'})",
     {"E: @: cannot start: running no-such-program-here: No such file or directory"}},
    {"slow",
     "sk.spawn({'sleep', '60'}, {name = 'slow', timeout = 0.3})",
     {"E: @ ran longer than its timeout of 0.3 s: ending it", "E: @ was ended by signal 15 (SIGTERM)"}},
    {"stubborn",
     "sk.spawn(\"trap '' TERM; echo armed; sleep 60\", {name = 'stubborn', timeout = 0.3})",
     {"I: @: armed", "E: @ ran longer than its timeout of 0.3 s: ending it", "E: @ was ended by signal 9 (SIGKILL)"}},
    {"env",
     "sk.spawn('echo \"$SK_A/$SK_B\"', {name = 'env', env = {SK_A = 'x y', SK_B = 7}})",
     {"I: @: x y/7", "I: @ exited with status 0"}},
    {"where",
     "sk.spawn('echo \"mnt=$SKARNFS_MOUNTPOINT\"; echo \"cwd=$(pwd)\"', {name = 'where'})",
     {"I: @: mnt=MOUNT", "I: @: cwd=ROOT", "I: @ exited with status 0"}},
    {"stdin", "sk.spawn('cat; echo read-all', {name = 'stdin'})", {"I: @: read-all", "I: @ exited with status 0"}},
    // Signals as a shell gives them: SIGPIPE ends the writer of a closed pipe.
    {"pipe",
     "sk.spawn('yes | head -n 1; grep -h \"^Sig[BI]\" /proc/self/status', {name = 'pipe'})",
     {"I: @: y", "I: @: SigBlk:\t0000000000000000", "I: @: SigIgn:\t0000000000000000"}},
    {"default_name", "sk.spawn({'/bin/true'})", {"I: true[PID] exited with status 0"}},
    {"no_limit",
     "sk.spawn({'echo', 'unbounded'}, {name = 'no_limit', timeout = math.huge})",
     {"I: @: unbounded", "I: @ exited with status 0"}},
};

std::string expand(std::string line, const SpawnCase& c, const std::string& pid, const e2e::Mount& m) {
    const auto put = [&](const std::string& what, const std::string& by) {
        for (auto at = line.find(what); at != std::string::npos; at = line.find(what, at + by.size()))
            line.replace(at, what.size(), by);
    };
    put("@", std::string(c.name) + "[" + pid + "]");
    put("PID", pid);
    put("MOUNT", m.mountpoint());
    put("ROOT", m.workspace().root());
    return line;
}

// Every case started from the skarn file at once; each one's lines, with
// the process ID that sk.spawn returned, reach the log; nothing is left
// running and no zombie stays.
TEST_F(Live, SpawnCasesFromTheSkarnFile) {
    std::string site = "pids = {}\n";
    for (const SpawnCase& c : kSpawnCases) site += std::string("pids['") + c.name + "'] = " + c.call + "\n";
    site += kPidsTemplate;
    e2e::Mount m({.files = {{"site.lua", {site}}}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    const auto pids = pidsOf(e2e::probe([&] { return e2e::readAll(m.path("pids")); }));
    ASSERT_EQ(pids.size(), std::size(kSpawnCases));

    std::vector<std::string> wanted;
    for (const SpawnCase& c : kSpawnCases) {
        ASSERT_TRUE(pids.count(c.name)) << c.name;
        for (const std::string& l : c.lines) wanted.push_back(expand(l, c, pids.at(c.name), m));
    }
    const std::string log = waitForLog(m, wanted, 30s);
    for (const std::string& w : wanted) EXPECT_THAT(log, testing::HasSubstr(w + "\n"));
    // A command's lines come before its end line.
    for (const SpawnCase& c : kSpawnCases) {
        const std::string tag = std::string(c.name) + "[" + pids.at(c.name) + "]";
        const auto end = log.find(tag + " exited");
        const auto first = log.find(tag + ": ");
        if (end != std::string::npos && first != std::string::npos) {
            EXPECT_LT(first, end) << c.name;
        }
    }

    const auto left = waitNoChildren(m);
    EXPECT_TRUE(left.empty()) << left.size() << " children of skarnfs left, the first in state "
                              << (left.empty() ? ' ' : left.begin()->second);
    for (const auto& [name, pid] : pids) EXPECT_FALSE(processExists(std::stoi(pid))) << name << " still runs";
    // The lines went to standard error too, and nothing to standard output.
    EXPECT_THAT(m.stderrText(), testing::HasSubstr(expand("I: @: one", kSpawnCases[0], pids.at("str"), m)));
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
    EXPECT_EQ(m.stdoutText(), "");
}

// A command that writes much while skarnfs logs nothing: the lines wait in
// the feed, and the log file shows the last of them, in order.
TEST_F(Live, ManyLinesWhileNothingElseIsLogged) {
    e2e::Mount m({.files = {{"site.lua", {"sk.spawn({'seq', '1', '20000'}, {name = 'many'})\n"}}}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    const std::string log = waitForLog(m, {"] exited with status 0\n"});
    EXPECT_THAT(
        log, testing::ContainsRegex(
                 "I: many\\[[0-9]+\\]: 19999\nI: many\\[[0-9]+\\]: 20000\nI: many\\[[0-9]+\\] exited with status 0\n"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("]: 1\n")));  // long gone from the last 64 KiB
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_THAT(m.stderrText(), testing::ContainsRegex("I: many\\[[0-9]+\\]: 1\nI: many\\[[0-9]+\\]: 2\n"));
}

// sk.spawn from eval code and from a template, and wrong arguments.
TEST_F(Live, SpawnFromEvalAndTemplatesAndItsArgumentErrors) {
    e2e::Mount m({.files = {{"site.lua", {R"lua(
sk.addString('t', '<! sk.spawn({"echo", "from-template"}, {name = "tp"}) !>rendered')
sk.addString('errors', [[<!
local out = {}
for _, args in ipairs({ {true}, {{}}, {{"a", {}}}, {"x", 5}, {"x", {env = {["A=B"] = "c"}}},
                        {"x", {timeout = -1}}, {"x", {timeout = "soon"}}, {"x", {name = {}}} }) do
  local ok, err = pcall(sk.spawn, unpack(args))
  out[#out + 1] = tostring(ok) .. " " .. tostring(err)
end
!><% table.concat(out, "\n") %>]])
)lua"}}}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("t")); }), "rendered");
    auto ev = m.sh("echo 'sk.spawn({\"echo\", \"from-eval\"}, {name = \"ev\"})' > " + m.path("_skfs/eval"));
    EXPECT_EQ(ev.status, Exited(0)) << ev.err;
    const std::string log = waitForLog(m, {"]: from-template\n", "]: from-eval\n"});
    EXPECT_THAT(log, testing::ContainsRegex("I: tp\\[[0-9]+\\]: from-template\n"));
    EXPECT_THAT(log, testing::ContainsRegex("I: ev\\[[0-9]+\\]: from-eval\n"));

    const auto errors = e2e::lines(e2e::probe([&] { return e2e::readAll(m.path("errors")); }));
    ASSERT_EQ(errors.size(), 8u);
    for (const std::string& e : errors) EXPECT_THAT(e, testing::StartsWith("false ")) << e;
    EXPECT_THAT(errors[0], testing::HasSubstr("bad argument #1 to '?' (string or array of strings expected)"));
    EXPECT_THAT(errors[1], testing::HasSubstr("the array of the program and its arguments is empty"));
    EXPECT_THAT(errors[2], testing::HasSubstr("every element of the array must be a string"));
    EXPECT_THAT(errors[3], testing::HasSubstr("table of options expected"));
    EXPECT_THAT(errors[4], testing::HasSubstr("options.env must map names (without '=') to strings"));
    EXPECT_THAT(errors[5], testing::HasSubstr("options.timeout must be 0 or more seconds"));
    EXPECT_THAT(errors[6], testing::HasSubstr("options.timeout must be a number"));
    EXPECT_THAT(errors[7], testing::HasSubstr("options.name must be a string"));
    waitNoChildren(m);
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// 64 commands run at once and one more is refused with the limit named; at
// exit every one still running is ended (one that ignores SIGTERM by
// SIGKILL), the log says so, and none is left.
TEST_F(Live, SixtyFourRunningOneMoreRefusedAllEndedAtExit) {
    // The log goes to a file opened for appending: 64 relays write their
    // lines at the same moment, and the harness's anonymous file keeps no
    // shared offset safe between processes.
    e2e::Workspace logDir;
    const std::string logFile = logDir.path("stderr.log");
    e2e::Mount m({.files = {{"site.lua", {R"lua(
pids = {}
pids.stubborn = sk.spawn("trap '' TERM; echo armed; sleep 60", {name = 'stubborn', timeout = 0})
for i = 2, 64 do pids['s' .. i] = sk.spawn({'sleep', '60'}) end
local ok, err = pcall(sk.spawn, {'true'})
sk.addString('refused', tostring(ok) .. ' ' .. tostring(err))
)lua" + std::string(kPidsTemplate)}}},
                  .wrapper = {"sh", "-c", "exec \"$@\" 2>>\"$0\"", logFile}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("refused")); }),
              "false sk.spawn: 64 commands are running, the most that may run at once");
    const auto pids = pidsOf(e2e::probe([&] { return e2e::readAll(m.path("pids")); }));
    ASSERT_EQ(pids.size(), 64u);
    for (const auto& [name, pid] : pids) EXPECT_TRUE(processExists(std::stoi(pid))) << name;
    const auto relays = childrenOf(m.pid());
    EXPECT_EQ(relays.size(), 64u);  // one relay each
    // No relay holds the mount's FUSE device, which would keep the
    // connection alive after skarnfs.
    for (const auto& [relay, state] : relays) {
        const std::string dir = "/proc/" + std::to_string(relay) + "/fd";
        DIR* d = ::opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (const dirent* e = ::readdir(d)) {
            char target[256] = {};
            if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0) {
                EXPECT_STRNE(target, "/dev/fuse") << "relay " << relay;
            }
        }
        ::closedir(d);
    }
    // The stubborn one has its trap set before the end begins.
    waitForLog(m, {"stubborn[" + pids.at("stubborn") + "]: armed"});

    EXPECT_EQ(m.unmount(15s), Exited(0)) << m.stderrText();
    std::ifstream in(logFile);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [name, pid] : pids) {
        const std::string tag = (name == "stubborn" ? "stubborn[" : "sleep[") + pid + "]";
        EXPECT_THAT(err, testing::HasSubstr("W: " + tag + " is still running at exit: ending it\n"));
        EXPECT_THAT(err, testing::HasSubstr("E: " + tag + " was ended by signal " +
                                            (name == "stubborn" ? "9 (SIGKILL)" : "15 (SIGTERM)") + "\n"));
        EXPECT_FALSE(processExists(std::stoi(pid))) << name;
    }
}

// A spawned command reads the mount while another reader reads it too: the
// loop serves both, the eval that started it returns at once.
TEST_F(Live, SpawnedCommandReadsTheMountBesideAnotherReader) {
    e2e::Mount m({.files = {{"site.lua", {"sk.opt.v = 'first'\nsk.addString('data', 'v=<% opt.v %>\\n')\n"}}}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    const std::string eval = R"(sk.opt.v = 'second'
sk.spawn('for i in $(seq 200); do cat "$SKARNFS_MOUNTPOINT/data" >/dev/null || exit 3; done; cat "$SKARNFS_MOUNTPOINT/data"', {name = 'reader'})
)";
    e2e::RunResult other;
    std::thread reader([&] {
        other =
            m.sh("for i in $(seq 200); do cat " + m.path("data") + " >/dev/null || exit 3; done; cat " + m.path("data"),
                 30s);
    });
    auto ev = m.run({"sh", "-c", "printf '%s' \"$1\" > " + m.path("_skfs/eval"), "sh", eval});
    reader.join();
    EXPECT_EQ(ev.status, Exited(0)) << ev.err;
    EXPECT_EQ(other.status, Exited(0)) << other.err;
    EXPECT_EQ(other.out, "v=second\n");
    const std::string log = waitForLog(m, {"]: v=second\n", "] exited with status"});
    EXPECT_THAT(log, testing::ContainsRegex("I: reader\\[[0-9]+\\]: v=second\n"));
    EXPECT_THAT(log, testing::ContainsRegex("I: reader\\[[0-9]+\\] exited with status 0\n"));
    EXPECT_TRUE(waitNoChildren(m).empty());
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// The onEval hook: runs after each eval that ran without error, at the
// close, and sees the new state; a spawned command in it reads the new
// files; an error in it fails the close with EIO and is logged; a later
// call replaces it and nil removes it.
TEST_F(Live, OnEvalHook) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    e2e::Mount m({.files = {{"site.lua", {R"lua(
sk.opt.v = 0
sk.addString('conf', 'v=<% opt.v %>\n')
sk.onEval(function()
  print('hook sees v=' .. sk.opt.v)
  sk.spawn('cat "$SKARNFS_MOUNTPOINT/conf"', {name = 'check'})
end)
)lua"}}}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    // Writes `code` in one open and reports how its close went.
    const auto eval = [&](const std::string& code) {
        return m.run({"/usr/bin/python3", "-c",
                      "import sys\nf = open(sys.argv[1], 'w')\nf.write(sys.argv[2])\ntry:\n    f.close()\n"
                      "    print('ok')\nexcept OSError as e:\n    print(e.errno)\n",
                      m.path("_skfs/eval"), code});
    };
    EXPECT_EQ(eval("sk.opt.v = 1").out, "ok\n");
    // The hook's line is in the log before the close returned.
    EXPECT_THAT(logText(m), testing::HasSubstr("I: hook sees v=1\n"));
    EXPECT_THAT(waitForLog(m, {"]: v=1\n"}), testing::ContainsRegex("I: check\\[[0-9]+\\]: v=1\n"));

    // Failing eval code runs no hook.
    EXPECT_EQ(eval("sk.opt.v = 2; error('in the code')").out, "5\n");
    EXPECT_THAT(logText(m), testing::Not(testing::HasSubstr("hook sees v=2")));

    // A failing hook fails the close; what the code changed stays.
    EXPECT_EQ(eval("sk.opt.v = 3; sk.onEval(function() error('hook broke') end)").out, "5\n");
    EXPECT_THAT(logText(m), testing::ContainsRegex("E: running the onEval hook: [^\n]*hook broke\n"));
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("conf")); }), "v=3\n");

    // Replaced, then removed.
    EXPECT_EQ(eval("sk.onEval(function() print('second hook') end)").out, "ok\n");
    EXPECT_THAT(logText(m), testing::HasSubstr("I: second hook\n"));
    EXPECT_EQ(eval("sk.onEval(nil)").out, "ok\n");
    EXPECT_EQ(eval("sk.opt.v = 4").out, "ok\n");
    const std::string log = logText(m);
    EXPECT_EQ(log.find("second hook"), log.rfind("second hook")) << "the removed hook ran again";
    waitNoChildren(m);
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// print: one info line per call from the skarn file, templates and eval
// code, at once; standard output stays empty.
TEST_F(Live, PrintWritesLogLines) {
    e2e::Mount m({.files = {{"site.lua", {R"lua(
print('from', 'skarn', 1, nil, true)
print(setmetatable({}, {__tostring = function() return 'an object' end}))
sk.addString('t', '<! print("from a template") !>x')
)lua"}}}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("t")); }), "x");
    auto ev = m.sh("echo 'print() print(\"from eval\")' > " + m.path("_skfs/eval"));
    EXPECT_EQ(ev.status, Exited(0));
    // Written at once: standard error holds them while the mount still runs.
    const std::string err = m.stderrText();
    EXPECT_THAT(err, testing::HasSubstr("I: from\tskarn\t1\tnil\ttrue\n"));
    EXPECT_THAT(err, testing::HasSubstr("I: an object\n"));
    EXPECT_THAT(err, testing::HasSubstr("I: from a template\n"));
    EXPECT_THAT(err, testing::HasSubstr("I: \nI: from eval\n"));
    EXPECT_THAT(logText(m), testing::HasSubstr("I: from eval\n"));
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_EQ(m.stdoutText(), "");
}

// _skfs/log: its modes, a snapshot per open, whole lines within 64 KiB, also
// with no standard error at all.
TEST_F(Live, LogFileContentsAndModes) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    e2e::Mount m({.files = {{"site.lua", {"sk.addString('a', 'x')\n"}}}, .stderrTo = e2e::StderrTo::closed});
    ASSERT_TRUE(m.waitMounted());
    const std::string log = m.path("_skfs/log");
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(log); }), "file 400 nlink=1 size=0");
    EXPECT_EQ(e2e::probe([&] { return e2e::openError(log, O_WRONLY); }), "EACCES");
    EXPECT_EQ(e2e::probe([&] { return e2e::openError(log, O_RDWR); }), "EACCES");
    EXPECT_THAT(logText(m), testing::HasSubstr("I: mounting FS @ "));

    // An eval that fails says why, there.
    auto bad = m.run({"/usr/bin/python3", "-c",
                      "import sys\nf = open(sys.argv[1], 'w')\nf.write('sk.opt.port =')\ntry:\n    f.close()\n"
                      "except OSError as e:\n    print(e.errno)\n",
                      m.path("_skfs/eval")});
    EXPECT_EQ(bad.out, "5\n") << bad.err;
    EXPECT_THAT(logText(m), testing::HasSubstr("E: unable to load eval code: "));

    // An open sees the lines up to its open, and later lines only in a later
    // open; 3,000 lines of 100 bytes leave the last 64 KiB, cut at a line.
    auto r = m.run({"/usr/bin/python3", "-c", R"py(
import sys
log, ev = sys.argv[1], sys.argv[2]
before = open(log)
with open(ev, 'w') as f:
    f.write('for i = 1, 3000 do print(string.format("line %05d ", i) .. string.rep("y", 84)) end')
old = before.read()
assert 'line 03000' not in old, 'an open saw a later line'
new = open(log).read()
assert len(new) <= 65536, len(new)
assert len(new) > 60000, len(new)
assert new.endswith('\n')
lines = new.split('\n')[:-1]
assert all(l[:3] in ('I: ', 'E: ', 'W: ') or l.startswith('[FUSE] ') for l in lines), lines[0]
assert 'I: line 03000 ' + 'y' * 84 in lines, lines[-1]
print('ok')
)py",
                    log, m.path("_skfs/eval")});
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(m.unmount(), Exited(0));
}

// Another user, let in by allow_other, cannot read the log.
TEST_F(Live, LogFileIsTheOwnersOnly) {
    e2e::OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    e2e::Mount m({.files = {{"site.lua", {"sk.addString('a', 'x')\n"}}}, .extraArgs = {"--", "-o", "allow_other"}});
    ASSERT_EQ(::chmod(m.workspace().root().c_str(), 0755), 0);
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    auto theirs = m.run(other.run({"cat", m.path("_skfs/log")}));
    EXPECT_NE(theirs.status, Exited(0));
    EXPECT_THAT(theirs.err, testing::HasSubstr("Permission denied"));
    auto readable = m.run(other.run({"cat", m.path("a")}));
    EXPECT_EQ(readable.out, "x") << readable.err;
    EXPECT_THAT(logText(m), testing::HasSubstr("I: mounting FS @ "));
    EXPECT_EQ(m.unmount(), Exited(0));
}

}  // namespace
