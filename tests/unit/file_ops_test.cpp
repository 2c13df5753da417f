// The open-file rules through the typed operations, without a mount: the
// 512 slots, the access modes, who may open the eval file, bad handles,
// reads at offsets and eval code run at release.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "sk/log.hpp"
#include "fs_fixture.hpp"
#include "skfs/mount.hpp"

namespace {

using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;

// Both templates are only declared here and rendered later, so a.conf may name opt.port before it
// is set, and 'broken', which indexes a nil global, still lets the fixture start. It fails at each
// getattr or open instead.
constexpr const char* kScript =
    "sk.addString('a.conf', 'port = <% opt.port %>\\n')\n"
    "sk.opt.port = 80\n"
    "sk.addString('broken', '<% nosuch.x %>')\n";

// Members are built in declaration order: tree must come before fs, which is constructed from it,
// and so also outlives it. quiet comes last, so it exists only once fs is set up.
class FileOps : public ::testing::Test {
protected:
    FileOps() : fs(tree, kScript) {}
    void SetUp() override { ASSERT_TRUE(fs.ok()); }

    // Passes no opening process, and no test here calls flush, so whatever is written to the eval
    // file runs at skfs::release. The result is 0 or a negative errno, as from skfs::open; the
    // default uid is the owner's.
    int open(std::string_view path, int flags, std::uint64_t* fh, uid_t uid = ::getuid()) {
        return skfs::open(fs.fs(), path, flags, uid, fh);
    }
    // Reads until a call returns 0, each offset being the sum of the counts so far. For the 10
    // bytes of "port = 80\n" the calls at offsets 0, 7 and 10 return 7, 3 and 0. A negative result
    // is recorded as a failure and also ends the loop, so an error cannot make it spin.
    std::string readAll(std::uint64_t fh) {
        std::string out;
        char buf[7];  // small, so reads go through several offsets
        for (off_t off = 0;;) {
            const int n = skfs::read(fs.fs(), fh, buf, sizeof buf, off);
            EXPECT_GE(n, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    }

    TempTree tree;
    TestFs fs;
    CaptureStderr quiet;
};

// The errno shows the order of the checks: a missing path opened for writing gives EACCES, not
// ENOENT, so the access mode is refused before the lookup matters. A directory such as "" or
// "_skfs" counts as not found, and a template that fails to render gives EPERM.
TEST_F(FileOps, OpenRulesByPathAndAccessMode) {
    struct Case {
        const char* path;
        int flags;
        uid_t uid;
        int rc;
    };
    const uid_t me = ::getuid();
    const Case cases[] = {
        {"a.conf", O_RDONLY, me, 0},
        {"a.conf", O_WRONLY, me, -EACCES},
        {"a.conf", O_RDWR, me, -EACCES},
        {"a.conf", O_RDONLY, me + 1, 0},  // reading is for everybody the kernel lets in
        {"_skfs/eval", O_WRONLY, me, 0},
        {"_skfs/eval", O_WRONLY | O_TRUNC | O_CREAT, me, 0},
        {"_skfs/eval", O_RDONLY, me, -EACCES},
        {"_skfs/eval", O_RDWR, me, -EACCES},
        {"_skfs/eval", O_WRONLY, me + 1, -EACCES},  // another user never runs code as us
        {"nope", O_RDONLY, me, -ENOENT},
        {"nope", O_WRONLY, me, -EACCES},
        {"", O_RDONLY, me, -ENOENT},
        {"_skfs", O_RDONLY, me, -ENOENT},
        {"broken", O_RDONLY, me, -EPERM},
        {"_skfs/log", O_RDONLY, me, 0},
        {"_skfs/log", O_WRONLY, me, -EACCES},
        {"_skfs/log", O_RDWR, me, -EACCES},
        {"_skfs/log", O_RDONLY, me + 1, -EACCES},  // the log tells about the owner's eval code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.path + "' flags " + std::to_string(c.flags) + " uid " +
                     std::to_string(c.uid));
        // A value no slot can have, being above the 512 handles, so a refused open that wrote to
        // fh would show.
        std::uint64_t fh = 12345;
        EXPECT_EQ(open(c.path, c.flags, &fh, c.uid), c.rc);
        if (c.rc == 0) {
            EXPECT_LT(fh, skfs::kMaxOpenFiles);
            EXPECT_EQ(skfs::release(fs.fs(), fh), 0);
        } else {
            EXPECT_EQ(fh, 12345u) << "a refused open hands out no slot";
        }
    }
}

// The log file holds the log lines up to its open, and keeps them while it
// is open.
TEST_F(FileOps, LogFileIsASnapshotAtItsOpen) {
    sk::log::info("before the open");
    std::uint64_t fh = 0;
    ASSERT_EQ(open("_skfs/log", O_RDONLY, &fh), 0);
    sk::log::info("after the open");
    // Read only after the second line was logged, so a snapshot taken at the first read instead of
    // at the open would fail the test.
    const std::string text = readAll(fh);
    EXPECT_NE(text.find("I: before the open\n"), std::string::npos);
    EXPECT_EQ(text.find("after the open"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(skfs::release(fs.fs(), fh), 0);
}

TEST_F(FileOps, FullTableRefusesEveryOpenUntilASlotIsFreed) {
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < skfs::kMaxOpenFiles; ++i) {
        std::uint64_t fh = 0;
        ASSERT_EQ(open("a.conf", O_RDONLY, &fh), 0) << "open #" << i + 1;
        held.push_back(fh);
    }
    std::uint64_t fh = 0;
    // With the table full three different paths get the same answer; "nope" would give ENOENT if a
    // slot were free.
    EXPECT_EQ(open("a.conf", O_RDONLY, &fh), -ENFILE) << "open #513";
    EXPECT_EQ(open("_skfs/eval", O_WRONLY, &fh), -ENFILE) << "the eval file's included";
    EXPECT_EQ(open("nope", O_RDONLY, &fh), -ENFILE) << "the table is looked at before the path";
    // Frees exactly one slot, so the next open can only succeed by taking that same number.
    ASSERT_EQ(skfs::release(fs.fs(), held[100]), 0);
    ASSERT_EQ(open("_skfs/eval", O_WRONLY, &fh), 0);
    EXPECT_EQ(fh, held[100]) << "the freed slot is reused";
    held[100] = fh;
    for (std::uint64_t h : held) EXPECT_EQ(skfs::release(fs.fs(), h), 0);
}

// With allow_other, other users share the table with the owner: they may
// hold half of it, so the owner can always open, eval included.
TEST_F(FileOps, OtherUsersHoldAtMostHalfTheSlots) {
    const uid_t other = ::getuid() + 1;
    std::vector<std::uint64_t> theirs;
    for (std::size_t i = 0; i < skfs::kMaxForeignOpenFiles; ++i) {
        std::uint64_t fh = 0;
        ASSERT_EQ(open("a.conf", O_RDONLY, &fh, other), 0) << "their open #" << i + 1;
        theirs.push_back(fh);
    }
    std::uint64_t fh = 0;
    // Refused while half the table is still free: the limit counts what other users hold, not what
    // is left, and gives the same errno as a full table.
    EXPECT_EQ(open("a.conf", O_RDONLY, &fh, other), -ENFILE);
    EXPECT_EQ(open("a.conf", O_RDONLY, &fh, other + 1), -ENFILE) << "the half is for all other users together";

    // The owner still gets every other slot.
    std::vector<std::uint64_t> mine;
    // The eval file goes first, to show that the owner can open it while the others are at their
    // limit. It stays at index 0, so the mine.back() released below is an a.conf slot.
    for (std::size_t i = 0; i < skfs::kMaxOpenFiles - skfs::kMaxForeignOpenFiles; ++i) {
        ASSERT_EQ(open(i == 0 ? "_skfs/eval" : "a.conf", i == 0 ? O_WRONLY : O_RDONLY, &fh), 0) << "my open #" << i;
        mine.push_back(fh);
    }
    EXPECT_EQ(open("a.conf", O_RDONLY, &fh), -ENFILE) << "now the table is full";

    // A slot another user gives back is theirs to take again; one the owner
    // gives back does not raise their share.
    ASSERT_EQ(skfs::release(fs.fs(), mine.back()), 0);
    mine.pop_back();
    // One slot is free now, yet the other user is still at the limit. After theirs.back() is
    // released two are free and one foreign open fits again.
    EXPECT_EQ(open("a.conf", O_RDONLY, &fh, other), -ENFILE);
    ASSERT_EQ(skfs::release(fs.fs(), theirs.back()), 0);
    theirs.pop_back();
    ASSERT_EQ(open("a.conf", O_RDONLY, &fh, other), 0);
    theirs.push_back(fh);
    for (std::uint64_t h : theirs) EXPECT_EQ(skfs::release(fs.fs(), h), 0);
    for (std::uint64_t h : mine) EXPECT_EQ(skfs::release(fs.fs(), h), 0);
    // Holds only if each foreign release lowers the count and the owner's releases leave it alone.
    EXPECT_EQ(fs.fs().foreign_open, 0u);
}

TEST_F(FileOps, BadHandlesAndWrongKinds) {
    char buf[8];
    // 0 and 511 are valid slot numbers that nobody has opened, 512 is the first past the table,
    // and the last is the largest 64-bit value, which must not be cut down to a valid index.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{511}, std::uint64_t{512}, ~std::uint64_t{0}}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(skfs::read(fs.fs(), bad, buf, sizeof buf, 0), -EBADF);
        EXPECT_EQ(skfs::write(fs.fs(), bad, "x", 1), -EBADF);
        EXPECT_EQ(skfs::release(fs.fs(), bad), -EBADF);
    }
    std::uint64_t file = 0, eval = 0;
    ASSERT_EQ(open("a.conf", O_RDONLY, &file), 0);
    ASSERT_EQ(open("_skfs/eval", O_WRONLY, &eval), 0);
    EXPECT_EQ(skfs::write(fs.fs(), file, "x", 1), -EBADF) << "only the eval file takes writes";
    EXPECT_EQ(skfs::read(fs.fs(), eval, buf, sizeof buf, 0), 0) << "nothing is read back from the eval file";
    EXPECT_EQ(skfs::release(fs.fs(), file), 0);
    EXPECT_EQ(skfs::release(fs.fs(), file), -EBADF) << "a released slot is closed";
    EXPECT_EQ(skfs::release(fs.fs(), eval), 0);
}

TEST_F(FileOps, ReadsAtOffsetsAndAnOpenKeepsItsRendering) {
    std::uint64_t before = 0;
    ASSERT_EQ(open("a.conf", O_RDONLY, &before), 0);
    EXPECT_EQ(readAll(before), "port = 80\n");
    char buf[4];
    // 10 is the length of "port = 80\n". This and the two offsets below read as end of file, not
    // as errors.
    EXPECT_EQ(skfs::read(fs.fs(), before, buf, sizeof buf, 10), 0) << "at the end";
    EXPECT_EQ(skfs::read(fs.fs(), before, buf, sizeof buf, 1 << 20), 0) << "past the end";
    EXPECT_EQ(skfs::read(fs.fs(), before, buf, sizeof buf, -1), 0) << "a negative offset";

    // Eval code written in pieces runs once, at release.
    std::uint64_t eval = 0;
    ASSERT_EQ(open("_skfs/eval", O_WRONLY, &eval), 0);
    // No piece is a valid Lua chunk by itself, so the code runs only if the writes are joined to
    // "sk.opt.port = 8080" before loading.
    for (std::string_view piece : {"sk.opt.", "port = ", "8080"})
        ASSERT_EQ(skfs::write(fs.fs(), eval, piece.data(), piece.size()), static_cast<int>(piece.size()));
    std::uint64_t during = 0;
    ASSERT_EQ(open("a.conf", O_RDONLY, &during), 0);
    EXPECT_EQ(readAll(during), "port = 80\n") << "nothing ran before the release";
    ASSERT_EQ(skfs::release(fs.fs(), eval), 0);

    std::uint64_t after = 0;
    ASSERT_EQ(open("a.conf", O_RDONLY, &after), 0);
    EXPECT_EQ(readAll(after), "port = 8080\n");
    // Each open renders anew and its slot keeps the result, so only the handle opened after the
    // eval shows 8080.
    EXPECT_EQ(readAll(before), "port = 80\n") << "an open file keeps what it was given";
    for (std::uint64_t h : {before, during, after}) EXPECT_EQ(skfs::release(fs.fs(), h), 0);

    // Code that fails fails the release, and frees the slot all the same.
    for (std::string_view bad : {std::string_view("this is not lua"), std::string_view("error('x')")}) {
        SCOPED_TRACE(bad);
        ASSERT_EQ(open("_skfs/eval", O_WRONLY, &eval), 0);
        ASSERT_EQ(skfs::write(fs.fs(), eval, bad.data(), bad.size()), static_cast<int>(bad.size()));
        EXPECT_EQ(skfs::release(fs.fs(), eval), -EIO);
        EXPECT_EQ(skfs::release(fs.fs(), eval), -EBADF);
    }
}

TEST_F(FileOps, GetattrOfEachKindOfPath) {
    struct stat st {};
    ASSERT_EQ(skfs::getattr(fs.fs(), "", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0555u);
    ASSERT_EQ(skfs::getattr(fs.fs(), "_skfs/eval", &st), 0);
    // The mode bits alone do not decide access: they grant reading, yet opening the eval file for
    // reading gives EACCES.
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    ASSERT_EQ(skfs::getattr(fs.fs(), "a.conf", &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
    // The size is told as 0 although a.conf renders to 10 bytes, so readers must go on to the end
    // of file.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(skfs::getattr(fs.fs(), "nope", &st), -ENOENT);
    // The same failed render that makes an open return EPERM is EIO here.
    EXPECT_EQ(skfs::getattr(fs.fs(), "broken", &st), -EIO);
}

}  // namespace
