// A mount point that holds a dead mount (its filesystem was killed with
// SIGKILL) is refused before mounting, with the command that clears it; once
// cleared that way, the mount succeeds.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class MountPoint : public e2e::FuseTest {};

TEST_F(MountPoint, DeadMountIsRefusedWithHowToClearIt) {
    const e2e::Files site = {{"site.lua", {"sk.addString('a', 'x')\n"}}};
    e2e::Mount first({.files = site});
    ASSERT_TRUE(first.waitMounted());
    const std::string dir = first.path();
    first.signal(SIGKILL);
    EXPECT_EQ(first.waitExit(), e2e::KilledBy(SIGKILL));
    // stat may answer from the cache; a listing asks the filesystem.
    ASSERT_EQ(e2e::probe([&] { return e2e::listing(dir); }), "ENOTCONN");

    {
        e2e::Mount again({.files = site, .mountpointArg = dir});
        EXPECT_EQ(again.waitExit(), Exited(1)) << again.stderrText();
        const auto logged = again.stderrLines();
        EXPECT_THAT(logged, Contains("E: mount point " + dir +
                                     " holds a dead mount (Transport endpoint is not connected): clear it with "
                                     "fusermount3 -u -z " +
                                     dir + ", then mount again"));
        // That line and nothing else: no FUSE error, no second summary.
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(), [](const std::string& l) { return l.rfind("E:", 0) == 0; }),
                  1)
            << again.stderrText();
        EXPECT_THAT(logged, Not(Contains(HasSubstr("[FUSE]"))));
    }

    // What the line says clears it.
    const auto cleared = e2e::runProgram({"fusermount3", "-u", "-z", dir});
    EXPECT_EQ(cleared.status, Exited(0)) << cleared.err;
    e2e::Mount third({.files = site, .mountpointArg = dir});
    std::string read;
    for (int i = 0; i < 500 && read != "x"; ++i) {
        read = e2e::probe([&] { return e2e::readAll(dir + "/a"); });
        if (read != "x") ::usleep(20 * 1000);
    }
    EXPECT_EQ(read, "x") << third.stderrText();
    const auto unmounted = e2e::runProgram({"fusermount3", "-u", dir});
    EXPECT_EQ(unmounted.status, Exited(0)) << unmounted.err;
    EXPECT_EQ(third.waitExit(), Exited(0)) << third.stderrText();
}

}  // namespace
