// access and truncate without a mount: what the typed operations answer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"
#include "skfs/mount.hpp"

namespace {

using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;

// Modes are set by running the templates, so they are known only after a render. 'plain' sets
// none, 'dir' exists only as the parent of 'dir/fails', and the latter raises an error, so it
// never yields a mode.
const char* kScript = R"lua(
sk.addString('plain', 'x')
sk.addString('tool', '<! tmpl:setMode("700") !>x')
sk.addString('only_group_x', '<! tmpl:setMode("610") !>x')
sk.addString('none', '<! tmpl:setMode("000") !>x')
sk.addString('dir/fails', '<! error("no") !>')
)lua";

TEST(ReadOnlyOps, AccessFollowsTheModesAndTheOpenRules) {
    TempTree t;
    TestFs fs(t, kScript);
    ASSERT_TRUE(fs.ok());
    // `other` need only differ from the owner; the uid is an argument, so the test needs no second
    // user.
    const uid_t owner = fs.fs().owner, other = owner + 1;
    struct Case {
        const char* path;
        int mask;
        uid_t uid;
        // 0 when access is granted, otherwise a negated errno.
        int rc;
    } cases[] = {
        {"plain", F_OK, other, 0},
        {"plain", R_OK, other, 0},
        {"plain", W_OK, owner, -EROFS},
        {"plain", R_OK | W_OK, owner, -EROFS},
        {"plain", X_OK, owner, -EACCES},
        {"tool", X_OK, owner, 0},
        {"tool", X_OK, other, 0},  // any execute bit will do, as for running it
        {"only_group_x", X_OK, owner, 0},
        // Reading is never refused, whatever the mode says: open does not.
        {"none", R_OK, other, 0},
        {"none", X_OK, owner, -EACCES},
        {"", R_OK | X_OK, other, 0},
        {"dir", W_OK, owner, -EROFS},
        {"_skfs", X_OK, other, 0},
        {"_skfs/eval", W_OK, owner, 0},
        {"_skfs/eval", W_OK, other, -EACCES},
        {"_skfs/eval", R_OK, owner, -EACCES},
        {"_skfs/eval", X_OK, owner, -EACCES},
        {"_skfs/eval", F_OK, other, 0},
        {"nothing", F_OK, owner, -ENOENT},
        {"dir/nothing", R_OK, owner, -ENOENT},
    };
    CaptureStderr quiet;  // the renders that learn the modes log
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " mask " + std::to_string(c.mask));
        EXPECT_EQ(skfs::access(fs.fs(), c.path, c.mask, c.uid), c.rc);
    }
    // Ends the first capture before the next begins, so that `cap` holds only what the failing
    // file logs.
    quiet.finish();
    // Attributes that cannot be had: EIO, logged like a lookup.
    CaptureStderr cap;
    // The path is declared, so the answer is not -ENOENT, and without a mode there is no ground
    // for -EACCES either.
    EXPECT_EQ(skfs::access(fs.fs(), "dir/fails", X_OK, owner), -EIO);
    EXPECT_NE(cap.finish().find("E: getting file meta: error.RunTemplate\n"
                                "E: 'dir/fails' is the template text given to sk.addString\n"),
              std::string::npos);
}

// Length 0 is what opening with O_TRUNC asks for, so it has to succeed on the eval file, while a
// length of 1 is refused even there. Declared files and directories refuse length 0 with -EROFS;
// an unknown path gives -ENOENT instead, so a missing name is not mistaken for a read-only one.
// Unlike access, truncate is given no uid here.
TEST(ReadOnlyOps, OnlyTheEvalFileMayBeCutAndOnlyToNothing) {
    TempTree t;
    TestFs fs(t, kScript);
    ASSERT_TRUE(fs.ok());
    EXPECT_EQ(skfs::truncate(fs.fs(), "_skfs/eval", 0), 0);
    EXPECT_EQ(skfs::truncate(fs.fs(), "_skfs/eval", 1), -EROFS);
    EXPECT_EQ(skfs::truncate(fs.fs(), "plain", 0), -EROFS);
    EXPECT_EQ(skfs::truncate(fs.fs(), "dir", 0), -EROFS);
    EXPECT_EQ(skfs::truncate(fs.fs(), "nothing", 0), -ENOENT);
}

}  // namespace
