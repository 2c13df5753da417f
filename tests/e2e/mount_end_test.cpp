// How a mount ends, and that every line the program writes, FUSE's and its
// helpers' included, has the log's form.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::MatchesRegex;

// A line in the log's form: "L: message" or "[FUSE] L: message".
const auto kLogLine = MatchesRegex("(\\[FUSE\\] )?[EWI]: .*");

const e2e::Files kSite = {{"site.lua", {"sk.addString('a', 'a')\n"}}};

class MountEnd : public e2e::FuseTest {};

// With auto_unmount, FUSE's helper stays beside the program and, once the
// program has unmounted and exited, reports that nothing is left for it to
// unmount: that too arrives as a log line.
TEST_F(MountEnd, AutoUnmountHelperWritesLogLines) {
    e2e::Mount m({.files = kSite, .extraArgs = {"--", "-o", "auto_unmount"}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
    const std::string helperLine = "[FUSE] E: fusermount3: " + m.mountpoint() + " not mounted";
    EXPECT_TRUE(e2e::eventually(
        [&] {
            const auto log = m.stderrLines();
            return std::find(log.begin(), log.end(), helperLine) != log.end();
        },
        5s))
        << m.stderrText();
    EXPECT_THAT(m.stderrLines(), Each(kLogLine)) << m.stderrText();
    EXPECT_THAT(m.stderrLines(), Contains("I: unmounted"));
}

}  // namespace
