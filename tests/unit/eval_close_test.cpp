// When eval code runs: at each close by the process that opened the eval
// file (FUSE's flush), and at the release for whatever no such close ran.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"
#include "skfs/mount.hpp"

namespace {

using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;

constexpr pid_t kOpener = 4242;
constexpr pid_t kChild = 4343;

class EvalClose : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs.ok());
        ASSERT_FALSE(fs.lua("runs = 0"));
    }
    std::uint64_t openEval(pid_t pid) {
        std::uint64_t fh = 99;
        EXPECT_EQ(skfs::open(fs.fs(), "_skfs/eval", O_WRONLY, fs.fs().owner, pid, &fh), 0);
        return fh;
    }
    void put(std::uint64_t fh, const std::string& code) {
        EXPECT_EQ(skfs::write(fs.fs(), fh, code.data(), code.size()), static_cast<int>(code.size()));
    }
    std::string runs() const { return fs.global("runs"); }

    TempTree tree;
    TestFs fs{tree, "sk.addString('f', 'x')"};
};

TEST_F(EvalClose, TheOpenersCloseRunsWhatWasWrittenSinceTheLastRun) {
    const std::uint64_t fh = openEval(kOpener);
    put(fh, "runs = runs ");
    put(fh, "+ 1");
    // A child's copy closing runs nothing.
    EXPECT_EQ(skfs::flush(fs.fs(), fh, kChild), 0);
    EXPECT_EQ(runs(), "0");
    EXPECT_EQ(skfs::flush(fs.fs(), fh, kOpener), 0);
    EXPECT_EQ(runs(), "1");
    // Nothing new: nothing runs again, neither at a close nor at the release.
    EXPECT_EQ(skfs::flush(fs.fs(), fh, kOpener), 0);
    EXPECT_EQ(runs(), "1");
    put(fh, "runs = runs + 10");
    EXPECT_EQ(skfs::flush(fs.fs(), fh, kOpener), 0);
    EXPECT_EQ(runs(), "11");
    EXPECT_EQ(skfs::release(fs.fs(), fh), 0);
    EXPECT_EQ(runs(), "11");
}

TEST_F(EvalClose, FailingCodeFailsTheClose) {
    struct Case {
        const char* code;
        const char* log;
    } cases[] = {
        {"runs = = 1", "E: unable to load eval code: [string \"<skfs-eval>\"]:1: unexpected symbol near '='\n"},
        {"runs = 5 error('boom')", "E: unable to run eval code: [string \"<skfs-eval>\"]:1: boom\n"},
        {"error(setmetatable({}, {}))", "E: unable to run eval code: (error object is a table value)\n"},
        // As Lua's own interpreter: the text of __tostring, when it gives one.
        {"error(setmetatable({}, {__tostring = function() return 'custom' end}))",
         "E: unable to run eval code: custom\n"},
        {"error(setmetatable({}, {__tostring = function() error('inner') end}))",
         "E: unable to run eval code: (error object is a table value)\n"},
        {"error(setmetatable({}, {__tostring = function() return {} end}))",
         "E: unable to run eval code: (error object is a table value)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::uint64_t fh = openEval(kOpener);
        put(fh, c.code);
        CaptureStderr cap;
        EXPECT_EQ(skfs::flush(fs.fs(), fh, kOpener), -EIO);
        EXPECT_EQ(cap.finish(), c.log);
        // It ran: the release has nothing left to run.
        CaptureStderr quiet;
        EXPECT_EQ(skfs::release(fs.fs(), fh), 0);
        EXPECT_EQ(quiet.finish(), "");
    }
    EXPECT_EQ(runs(), "5");  // what ran before the error stays
}

// Closed only by others (or by an opener that cannot be told), the code runs
// at the release, whose failure nobody sees but the log.
TEST_F(EvalClose, TheReleaseRunsWhatNoCloseRan) {
    for (pid_t opener : {kOpener, pid_t{0}}) {
        SCOPED_TRACE(opener);
        const std::uint64_t fh = openEval(opener);
        put(fh, "runs = runs + 1");
        EXPECT_EQ(skfs::flush(fs.fs(), fh, kChild), 0);
        EXPECT_EQ(skfs::flush(fs.fs(), fh, 0), 0);
        EXPECT_EQ(skfs::release(fs.fs(), fh), 0);
    }
    EXPECT_EQ(runs(), "2");
    const std::uint64_t fh = openEval(kOpener);
    put(fh, "error('at release')");
    CaptureStderr cap;
    EXPECT_EQ(skfs::release(fs.fs(), fh), -EIO);
    EXPECT_EQ(cap.finish(), "E: unable to run eval code: [string \"<skfs-eval>\"]:1: at release\n");
}

TEST_F(EvalClose, OtherSlotsCloseQuietly) {
    std::uint64_t fh = 99;
    CaptureStderr quiet;
    ASSERT_EQ(skfs::open(fs.fs(), "f", O_RDONLY, fs.fs().owner, kOpener, &fh), 0);
    quiet.finish();
    EXPECT_EQ(skfs::flush(fs.fs(), fh, kOpener), 0);
    EXPECT_EQ(skfs::release(fs.fs(), fh), 0);
    EXPECT_EQ(skfs::flush(fs.fs(), fh, kOpener), -EBADF);
    EXPECT_EQ(skfs::flush(fs.fs(), skfs::kMaxOpenFiles, kOpener), -EBADF);
}

// The mount names the process of a requesting thread, so that a
// descriptor opened by one thread of a writer and closed by another counts
// as closed by its opener; the eval file of such a writer runs at the close.
TEST(ProcessOfThread, NamesTheThreadGroup) {
    pid_t tid = 0;
    pid_t process = 0;
    std::thread([&] {  // asked while the thread lives
        tid = ::gettid();
        process = skfs::processOfThread(tid);
    }).join();
    ASSERT_GT(tid, 0);
    EXPECT_NE(tid, ::getpid());
    EXPECT_EQ(process, ::getpid());
    EXPECT_EQ(skfs::processOfThread(::getpid()), ::getpid());
    EXPECT_EQ(skfs::processOfThread(0), 0);
}

TEST(ProcessOfThread, TheMountAsksItForTheEvalFileOnly) {
    TempTree tree;
    TestFs fs{tree, "sk.addString('f', 'x'); runs = 0"};
    ASSERT_TRUE(fs.ok());
    static int asked;
    asked = 0;
    fs.fs().process_of = [](pid_t tid) noexcept {
        ++asked;
        return tid + 1;  // another thread of process tid + 1
    };
    std::uint64_t file = 0;
    CaptureStderr quiet;
    ASSERT_EQ(skfs::open(fs.fs(), "f", O_RDONLY, fs.fs().owner, kOpener, &file), 0);
    EXPECT_EQ(skfs::flush(fs.fs(), file, kOpener), 0);
    EXPECT_EQ(asked, 0) << "a declared file's opens and closes need no process";
    std::uint64_t eval = 0;
    ASSERT_EQ(skfs::open(fs.fs(), "_skfs/eval", O_WRONLY, fs.fs().owner, kOpener, &eval), 0);
    const std::string code = "runs = runs + 1";
    ASSERT_EQ(skfs::write(fs.fs(), eval, code.data(), code.size()), static_cast<int>(code.size()));
    EXPECT_EQ(skfs::flush(fs.fs(), eval, kOpener + 7), 0);
    EXPECT_EQ(fs.global("runs"), "0") << "another process's close runs nothing";
    EXPECT_EQ(skfs::flush(fs.fs(), eval, kOpener), 0);
    EXPECT_EQ(fs.global("runs"), "1") << "a thread of the opener's process runs the code";
    EXPECT_EQ(skfs::release(fs.fs(), eval), 0);
    EXPECT_EQ(skfs::release(fs.fs(), file), 0);
    quiet.finish();
}

}  // namespace
