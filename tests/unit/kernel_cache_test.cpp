// What the mount tells the kernel to drop, driven through the typed
// operations that the FUSE shims call, with the orders to drop recorded
// instead of sent. (Every open uses direct I/O: the shims set it.)
#include "skfs/kernel_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"
#include "skfs/mount.hpp"

namespace {

using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct Recorder final : skfs::KernelNotifier {
    std::vector<std::string> drops;
    void dropPath(const char* path) noexcept override { drops.push_back(std::string("path ") + path); }
    void dropAttributes(std::uint64_t node) noexcept override { drops.push_back("node " + std::to_string(node)); }
    std::vector<std::string> take() { return std::exchange(drops, {}); }
};

skfs::KernelCache::Clock::time_point fake_now{};
skfs::KernelCache::Clock::time_point fakeNow() { return fake_now; }

struct Opened {
    std::uint64_t fh = 0;
};

// A mount without FUSE: each step is the one typed operation its shim calls.
class Kernel : public ::testing::Test {
protected:
    void mount(const std::string& script) {
        tree_.write("data.txt", "copied bytes\n");
        fs_.emplace(tree_, script);
        ASSERT_TRUE(fs_->ok());
        skfs::KernelCache& kc = fs().kernel;
        kc.notifier = &rec_;
        kc.now = &fakeNow;
    }
    skfs::Mount& fs() { return fs_->fs(); }

    void stat(const std::string& path) {
        struct stat st;
        ASSERT_EQ(skfs::getattr(fs(), path, &st), 0) << path;
    }
    Opened open(const std::string& path, std::uint64_t node) {
        Opened o;
        skfs::OpenReply reply;
        EXPECT_EQ(skfs::open(fs(), path, O_RDONLY, skfs::Opener{fs().owner, 0, node}, &reply), 0) << path;
        EXPECT_TRUE(reply.noflush) << "a declared file's closes need no flush";
        o.fh = reply.fh;
        return o;
    }
    void close(const Opened& o) { EXPECT_EQ(skfs::release(fs(), o.fh), 0); }
    int read(const Opened& o, char* buf, std::size_t size) { return skfs::read(fs(), o.fh, buf, size, 0); }
    // Writes `code` to the eval file and closes it, as `echo code > eval`.
    void runEval(const std::string& code) {
        skfs::OpenReply reply;
        ASSERT_EQ(skfs::open(fs(), "_skfs/eval", O_WRONLY, skfs::Opener{fs().owner, 0, 99}, &reply), 0);
        EXPECT_FALSE(reply.noflush) << "the eval file's closes run its code";
        ASSERT_EQ(skfs::write(fs(), reply.fh, code.data(), code.size()), static_cast<int>(code.size()));
        skfs::release(fs(), reply.fh);
    }

    TempTree tree_;
    std::optional<TestFs> fs_;
    Recorder rec_;
    CaptureStderr cap_;
};

constexpr const char* kFour =
    "sk.addString('a', 'A <% opt.n or 0 %>')\n"
    "sk.addString('dir/b', 'B <% opt.n or 0 %>')\n"
    "sk.addFile('data.txt', 'c')\n"
    "sk.addString('d', 'D')\n";

// After an eval the kernel drops exactly what it was told since the last
// one: by path where no file is open, the attributes only by inode where
// one is.
TEST_F(Kernel, EvalDropsWhatTheKernelWasTold) {
    mount(std::string("sk.setSizes('rendered')\n") + kFour);
    stat("a");
    stat("dir/b");
    stat("c");
    auto b = open("dir/b", 7);
    EXPECT_THAT(rec_.take(), IsEmpty());
    runEval("sk.opt.n = 1");
    EXPECT_THAT(rec_.take(), ElementsAre("path /a", "node 7", "path /c"));
    // Nothing was told since: nothing to drop, a failing eval included.
    runEval("error('x')");
    EXPECT_THAT(rec_.take(), IsEmpty());
    close(b);
    stat("dir/b");
    runEval("error('changes may come before the error')");
    EXPECT_THAT(rec_.take(), ElementsAre("path /dir/b"));
}

TEST_F(Kernel, ZeroModeDropsNothing) {
    mount(kFour);
    stat("a");
    stat("c");
    auto a = open("a", 3);
    auto c = open("c", 4);
    runEval("sk.opt.n = 1");
    EXPECT_THAT(rec_.take(), IsEmpty());
    close(a);
    close(c);
}

// Switching the mode changes what every declared file reports, also those
// looked up while nothing was noted: all of them are dropped, the open ones
// by inode, each way.
TEST_F(Kernel, SwitchDropsEveryDeclaredFile) {
    mount(kFour);
    auto a = open("a", 3);
    stat("dir/b");
    runEval("sk.setSizes('rendered')");
    const std::vector<std::string> all = {"node 3", "path /dir/b", "path /c", "path /d"};
    EXPECT_THAT(rec_.take(), UnorderedElementsAreArray(all));
    stat("d");
    runEval("sk.setSizes('zero')");
    EXPECT_THAT(rec_.take(), UnorderedElementsAreArray(all));
    close(a);
}

// Attributes the kernel got longer ago than it keeps them need no order.
TEST_F(Kernel, ExpiredAttributesAreNotDropped) {
    mount(std::string("sk.setSizes('rendered')\n") + kFour);
    fake_now = skfs::KernelCache::Clock::time_point{} + std::chrono::hours(1);
    stat("a");
    fake_now += std::chrono::seconds(20);
    stat("c");
    fake_now += std::chrono::milliseconds(11500);  // a: 31.5 s, c: 11.5 s
    runEval("");
    EXPECT_THAT(rec_.take(), ElementsAre("path /c"));
}

// An open whose content has another length than the size the kernel holds
// (a copy's source changed since the stat) has the kernel ask again; one
// that matches, or in the zero-size mode, drops nothing.
struct OpenCase {
    const char* name;
    std::string script;
    bool stat_first;
    bool grow_source;  // between the stat and the open
    std::vector<std::string> drops;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

const OpenCase kOpenCases[] = {
    {"template", "sk.setSizes('rendered'); sk.addString('f', 'small')", true, false, {}},
    {"not_looked_up", "sk.setSizes('rendered'); sk.addString('f', 'small')", false, false, {}},
    {"copy", "sk.setSizes('rendered'); sk.addFile('data.txt', 'f')", true, false, {}},
    {"grown_copy", "sk.setSizes('rendered'); sk.addFile('data.txt', 'f')", true, true, {"node 5"}},
    {"grown_copy_not_looked_up", "sk.setSizes('rendered'); sk.addFile('data.txt', 'f')", false, true, {}},
    {"zero_mode", "sk.addFile('data.txt', 'f')", true, true, {}},
};

class Opening : public Kernel, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opening, DropsWhatTheKernelHoldsWrong) {
    const OpenCase& c = GetParam();
    mount(c.script);
    if (c.stat_first) stat("f");
    if (c.grow_source) tree_.write("data.txt", "copied bytes and more\n");
    auto f = open("f", 5);
    EXPECT_EQ(rec_.take(), c.drops);
    close(f);
}

INSTANTIATE_TEST_SUITE_P(Table, Opening, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

// A short read of a mapping's page tells the kernel where a file ends, for
// all its opens. One from an open of an earlier state must not: the
// attributes are dropped before it is answered, which makes the kernel
// ignore it.
TEST_F(Kernel, ShortReadOfAnEarlierStateDropsTheAttributesFirst) {
    mount("sk.setSizes('rendered'); sk.opt.n = 1; sk.addString('f', 'n=<% opt.n %>')");
    stat("f");
    auto before = open("f", 5);
    char buf[4096];
    ASSERT_EQ(read(before, buf, sizeof buf), 3);  // the state it was opened in: nothing
    EXPECT_THAT(rec_.take(), IsEmpty());
    runEval("sk.opt.n = 1000");
    EXPECT_THAT(rec_.take(), ElementsAre("node 5"));
    stat("f");
    EXPECT_EQ(read(before, buf, 2), 2);  // not short
    EXPECT_THAT(rec_.take(), IsEmpty());
    EXPECT_EQ(read(before, buf, sizeof buf), 3);
    EXPECT_THAT(rec_.take(), ElementsAre("node 5"));
    auto after = open("f", 5);
    EXPECT_EQ(read(after, buf, sizeof buf), 6);
    EXPECT_THAT(rec_.take(), IsEmpty());
    close(after);
    close(before);
}

}  // namespace
