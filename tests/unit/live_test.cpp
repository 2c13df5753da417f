// The recent log (the ring behind _skfs/log, and its feed), the commands of
// sk.spawn driven directly, and the offline state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "capture_stderr.hpp"
#include "lua_fixture.hpp"
#include "sk/log.hpp"
#include "sk/spawn.hpp"

namespace {

using namespace std::chrono_literals;
using sk::test::CaptureStderr;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Polls the recent log until it holds `what`, for at most 20 s.
std::string waitForRecent(const std::string& what) {
    // The log is read once before the loop, so text already there returns without a sleep. The
    // steady clock keeps the limit unaffected by changes to the system time.
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string text = sk::log::recentLines();
    while (text.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        text = sk::log::recentLines();
    }
    // On a timeout this is simply the last snapshot, without `what`; the caller's own expectation
    // then fails and prints it.
    return text;
}

// Signal 0 delivers nothing and only checks the pid. A refusal such as EPERM still means a process
// is there, and so does a child that has ended but has not been waited for.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(RecentLog, KeepsTheLastWholeLinesWithoutColour) {
    CaptureStderr cap;
    sk::log::setTtyState(sk::log::TtyState::yes);  // coloured on standard error
    // Each line takes 95 bytes in the ring: "I: " is 3, "ring 00000 " is 11, then 80 times 'r' and
    // the newline.
    for (int i = 0; i < 2000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "ring %05d ", i);
        sk::log::info("{s}{s}", line, std::string(80, 'r'));
    }
    sk::log::err("last {}", 1);
    sk::log::setTtyState(sk::log::TtyState::no);
    const std::string written = cap.finish();
    EXPECT_THAT(written, HasSubstr("\x1b[1;31mE:\x1b[0m last 1\n"));

    const std::string recent = sk::log::recentLines();
    EXPECT_LE(recent.size(), sk::log::kRecentBytes);
    // Dropping a partial line at the front costs less than one 95-byte line, so 200 leaves some
    // slack while still showing that the ring is nearly full.
    EXPECT_GT(recent.size(), sk::log::kRecentBytes - 200);
    EXPECT_THAT(recent, StartsWith("I: ring "));  // cut at a line, and plain
    EXPECT_THAT(recent, EndsWith("I: ring 01999 " + std::string(80, 'r') + "\nE: last 1\n"));
    EXPECT_THAT(recent, Not(HasSubstr("\x1b")));
}

TEST(RecentLog, KeepsLinesWhenStandardErrorFails) {
    // Standard error closed: the writes fail, the ring still gets the line.
    const int saved = ::dup(2);
    // Checked before descriptor 2 is closed, because without the saved copy it could not be put
    // back.
    ASSERT_GE(saved, 0);
    ::close(2);
    sk::log::warn("nobody reads {s}", "stderr");
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_THAT(sk::log::recentLines(), EndsWith("W: nobody reads stderr\n"));
}

TEST(RecentLog, AnOverlongLineIsCutAndStillEnds) {
    CaptureStderr cap;
    sk::log::info("{s}", std::string(10000, 'x'));
    cap.finish();
    const std::string recent = sk::log::recentLines();
    // The ring is shared by the whole process and may hold earlier lines, so the search runs from
    // the end.
    const auto start = recent.rfind("I: xxx");
    ASSERT_NE(start, std::string::npos);
    const std::string line = recent.substr(start);
    // The limit covers the whole line: 3 bytes of prefix, 4092 times 'x' and the newline make
    // 4096.
    EXPECT_EQ(line.size(), 4096u);
    EXPECT_EQ(line.back(), '\n');
}

TEST(RecentLog, FeedLinesComeBeforeTheNextLineOfOurOwn) {
    int fds[2];
    // The write end stays open during the test, so a blocking read of the drained pipe would wait
    // instead of reporting that nothing is there.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const int before = sk::log::recentFeed();
    sk::log::setRecentFeed(fds[0]);
    ASSERT_EQ(::write(fds[1], "I: from another process\n", 24), 24);
    {
        CaptureStderr cap;
        sk::log::info("ours");
        cap.finish();
    }
    EXPECT_THAT(sk::log::recentLines(), EndsWith("I: from another process\nI: ours\n"));
    // A snapshot reads the feed too.
    ASSERT_EQ(::write(fds[1], "E: later\n", 9), 9);
    EXPECT_THAT(sk::log::recentLines(), EndsWith("I: ours\nE: later\n"));
    // The former feed goes back before the pipe is closed; otherwise the log would keep a
    // descriptor number that a later open can reuse.
    sk::log::setRecentFeed(before);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A command's lines and end reach the recent log through the feed; reap
// frees its place; endAll ends a command that still runs.
TEST(Commands, LinesEndsAndTheEndOfEverything) {
    CaptureStderr cap;
    sk::Commands commands;
    sk::Commands::Launch quick{{"sh", "-c", "echo unit-line; exit 3"}, {}, "quick", "", 0};
    const pid_t q = commands.start(quick);
    ASSERT_GT(q, 0);
    // The pid in the tag keeps lines of other commands from matching.
    const std::string tag = "quick[" + std::to_string(q) + "]";
    EXPECT_THAT(waitForRecent(tag + " exited"),
                HasSubstr("I: " + tag + ": unit-line\nE: " + tag + " exited with status 3\n"));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (commands.reap() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(commands.reap(), 0u);

    sk::Commands::Launch slow{{"sleep", "60"}, {}, "slow", "", 0};
    const pid_t s = commands.start(slow);
    ASSERT_GT(s, 0);
    // The count is of commands still held: 1 while the sleep runs, 0 once it has been ended.
    EXPECT_EQ(commands.reap(), 1u);
    commands.endAll();
    EXPECT_EQ(commands.reap(), 0u);
    // This also shows that endAll waited for the child, since an unreaped one would still be
    // found.
    EXPECT_FALSE(processExists(s));
    const std::string stag = "slow[" + std::to_string(s) + "]";
    EXPECT_THAT(sk::log::recentLines(), HasSubstr("W: " + stag + " is still running at exit: ending it\nE: " + stag +
                                                  " was ended by signal 15 (SIGTERM)\n"));
    cap.finish();
}

class Offline : public sk::test::LuaStateTest {};

TEST_F(Offline, SpawnStartsNothingAndSaysWhat) {
    char dir[] = "/tmp/sk-offline-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string marker = std::string(dir) + "/made";
    state.commands.offline = true;
    CaptureStderr cap;
    EXPECT_EQ(run("return sk.spawn({'touch', '" + marker + "'}, {name = 'toucher'})"), "nil");
    EXPECT_EQ(run("return sk.spawn('touch " + marker + "')"), "nil");
    const std::string err = cap.finish();
    EXPECT_THAT(err, HasSubstr("I: offline: not starting toucher: touch " + marker + "\n"));
    // A command given as one string runs through /bin/sh -c, and with no name option it is logged
    // here as "touch", not as the shell.
    EXPECT_THAT(err, HasSubstr("I: offline: not starting touch: /bin/sh -c touch " + marker + "\n"));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    ::rmdir(dir);
}

}  // namespace
