// How a mount ends when the ordinary ways fail: a connection aborted from
// outside, an unmount that fails at exit; and that every line the program
// writes, FUSE's and its helpers' included, has the log's form.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A line in the log's form: "L: message" or "[FUSE] L: message".
const auto kLogLine = MatchesRegex("(\\[FUSE\\] )?[EWI]: .*");

const e2e::Files kSite = {{"site.lua", {"sk.addString('a', 'a')\n"}}};

class MountEnd : public e2e::FuseTest {};

// Nothing of the workspace stays mounted.
std::vector<std::string> mountsUnder(const e2e::Workspace& ws) {
    std::vector<std::string> out;
    for (const auto& e : e2e::readMountinfo())
        if (e.mountpoint == ws.root() || e.mountpoint.starts_with(ws.root() + "/")) out.push_back(e.mountpoint);
    return out;
}

// The loop ends when the connection is aborted, but the mount stays: an
// error, and the program detaches it.
TEST_F(MountEnd, AbortedConnectionIsAnErrorAndLeavesNoMount) {
    if (auto reason = e2e::abortUnavailableReason()) GTEST_SKIP() << *reason;
    e2e::Mount m({.files = kSite});
    ASSERT_TRUE(m.waitMounted());
    const auto entry = m.mountEntry();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(e2e::abortConnection(entry->device));
    EXPECT_EQ(m.waitExit(), Exited(1)) << m.stderrText();
    const auto log = m.stderrLines();
    ASSERT_GE(log.size(), 2u) << m.stderrText();
    EXPECT_THAT(std::vector<std::string>(log.end() - 2, log.end()),
                ElementsAre("E: the FUSE connection of " + m.mountpoint() + " was aborted",
                            "I: detached the mount at " + m.mountpoint()));
    EXPECT_THAT(log, Each(kLogLine));
    EXPECT_THAT(mountsUnder(m.workspace()), ::testing::IsEmpty());
}

// The mount point's directory is renamed while mounted: the unmount at exit,
// by the name given at the start, fails. The program says so, detaches the
// mount where it now is, and exits with 1.
TEST_F(MountEnd, FailedUnmountAtExitIsAnErrorAndLeavesNoMount) {
    e2e::Mount m({.files = kSite, .mountpoint = "sub/mnt"});
    ASSERT_TRUE(m.waitMounted());
    const std::string ws = m.workspace().root();
    ASSERT_EQ(::rename((ws + "/sub").c_str(), (ws + "/moved").c_str()), 0);
    m.signal(SIGTERM);
    EXPECT_EQ(m.waitExit(), Exited(1)) << m.stderrText();
    const auto log = m.stderrLines();
    ASSERT_GE(log.size(), 3u) << m.stderrText();
    const auto signalLine = std::find(log.begin(), log.end(), "I: FUSE terminated by signal 15");
    ASSERT_NE(signalLine, log.end()) << m.stderrText();
    // libfuse's own complaint, then ours.
    EXPECT_THAT(
        std::vector<std::string>(signalLine + 1, log.end()),
        ElementsAre(MatchesRegex("\\[FUSE\\] E: .*" + ws + "/sub/mnt.*"), "E: unmounting " + ws + "/moved/mnt failed",
                    "I: detached the mount at " + ws + "/moved/mnt"));
    EXPECT_THAT(log, Each(kLogLine));
    EXPECT_THAT(mountsUnder(m.workspace()), ::testing::IsEmpty());
}

// With auto_unmount, FUSE's helper stays beside the program and, once the
// program has unmounted and exited, finds nothing left to unmount. A clean
// exit logs no error line for that, once the helper (and the process that
// relays its words) are gone too.
TEST_F(MountEnd, AutoUnmountHelperAddsNoErrorLineToACleanExit) {
    e2e::Mount m({.files = kSite, .extraArgs = {"--", "-o", "auto_unmount"}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
    // Every process naming the mount point: the helper and the relay.
    const auto helpersLeft = [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (text.find(m.mountpoint()) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(e2e::eventually([&] { return !helpersLeft(); }, 10s));
    EXPECT_THAT(m.stderrLines(), Each(kLogLine)) << m.stderrText();
    EXPECT_THAT(m.stderrLines(), Each(Not(StartsWith("[FUSE] E:")))) << m.stderrText();
    EXPECT_THAT(m.stderrLines(), Each(Not(HasSubstr("not mounted")))) << m.stderrText();
    EXPECT_THAT(m.stderrLines(), Contains("I: unmounted"));
}

}  // namespace
