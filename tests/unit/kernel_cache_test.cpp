// What the mount tells the kernel to drop, and how it lets the kernel cache
// an open file, driven through the typed operations that the FUSE shims
// call, with the orders to drop recorded instead of sent.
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
using skfs::OpenCaching;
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
    OpenCaching caching;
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
        o.caching = reply.caching;
        return o;
    }
    void close(const Opened& o) { EXPECT_EQ(skfs::release(fs(), o.fh), 0); }
    int read(const Opened& o, char* buf, std::size_t size) { return skfs::read(fs(), o.fh, buf, size, 0); }
    // Writes `code` to the eval file and closes it, as `echo code > eval`.
    void runEval(const std::string& code) {
        skfs::OpenReply reply;
        ASSERT_EQ(skfs::open(fs(), "_skfs/eval", O_WRONLY, skfs::Opener{fs().owner, 0, 99}, &reply), 0);
        EXPECT_TRUE(reply.caching.direct_io);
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

TEST_F(Kernel, ZeroModeDropsNothingAndUsesDirectIo) {
    mount(kFour);
    stat("a");
    stat("c");
    auto a = open("a", 3);
    auto c = open("c", 4);
    EXPECT_TRUE(a.caching.direct_io);
    EXPECT_FALSE(a.caching.keep_cache);
    EXPECT_TRUE(c.caching.direct_io);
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

struct CachingCase {
    const char* name;
    std::string script;
    bool stat_first;
    bool grow_source;  // between the stat and the open
    bool direct_io;
    std::vector<std::string> drops;
};
void PrintTo(const CachingCase& c, std::ostream* os) { *os << c.name; }

const std::string kBig = std::to_string(skfs::kPageCacheMax + 1);
const CachingCase kCachingCases[] = {
    {"small_template", "sk.setSizes('rendered'); sk.addString('f', 'small')", true, false, false, {}},
    {"not_looked_up", "sk.setSizes('rendered'); sk.addString('f', 'small')", false, false, false, {}},
    {"copy", "sk.setSizes('rendered'); sk.addFile('data.txt', 'f')", true, false, false, {}},
    // The kernel holds a size this content does not have: direct I/O, and
    // the kernel asks again.
    {"grown_copy", "sk.setSizes('rendered'); sk.addFile('data.txt', 'f')", true, true, true, {"node 5"}},
    {"big_template",
     "sk.setSizes('rendered'); sk.addString('f', string.rep('b', " + kBig + "))",
     true,
     false,
     true,
     {}},
    {"zero_mode", "sk.addString('f', 'small')", true, false, true, {}},
};

class Caching : public Kernel, public ::testing::WithParamInterface<CachingCase> {};

TEST_P(Caching, FirstOpen) {
    const CachingCase& c = GetParam();
    mount(c.script);
    if (c.stat_first) stat("f");
    if (c.grow_source) tree_.write("data.txt", "copied bytes and more\n");
    auto f = open("f", 5);
    EXPECT_EQ(f.caching.direct_io, c.direct_io);
    EXPECT_FALSE(f.caching.keep_cache);
    EXPECT_EQ(rec_.take(), c.drops);
    close(f);
}

INSTANTIATE_TEST_SUITE_P(Table, Caching, ::testing::ValuesIn(kCachingCases),
                         [](const ::testing::TestParamInfo<CachingCase>& i) { return std::string(i.param.name); });

// The page cache is one per file: it serves an open only with the bytes
// the other opens it serves hold. What it holds is kept for the next open
// only once an open that had it emptied has returned for certain (a later
// request of it, its release, arrived): until then the kernel may still be
// about to empty it, and it may hold older bytes.
TEST_F(Kernel, PageCacheHoldsOneContentAtATime) {
    mount("sk.setSizes('rendered'); sk.opt.n = 1; sk.addString('f', 'n=<% opt.n %>')");
    stat("f");
    auto first = open("f", 5);
    EXPECT_FALSE(first.caching.direct_io);
    EXPECT_FALSE(first.caching.keep_cache);  // the kernel empties the cache
    auto second = open("f", 5);
    EXPECT_FALSE(second.caching.direct_io);
    EXPECT_FALSE(second.caching.keep_cache);  // `first` may not have emptied it yet
    close(first);
    auto kept = open("f", 5);
    EXPECT_TRUE(kept.caching.keep_cache);  // what is cached is these bytes
    close(second);
    close(kept);

    auto old = open("f", 5);
    EXPECT_TRUE(old.caching.keep_cache);
    runEval("sk.opt.n = 22");  // `old` holds the old bytes, open
    EXPECT_THAT(rec_.take(), ElementsAre("node 5"));
    stat("f");
    auto other = open("f", 5);
    EXPECT_TRUE(other.caching.direct_io);
    close(old);
    auto fresh = open("f", 5);
    EXPECT_FALSE(fresh.caching.direct_io);
    EXPECT_FALSE(fresh.caching.keep_cache);
    close(fresh);
    // `other`, open while `fresh` had the cache emptied, may have put its
    // bytes there by a private mmap: nothing is taken for known yet.
    auto still = open("f", 5);
    EXPECT_FALSE(still.caching.keep_cache);
    close(other);
    close(still);
    auto after = open("f", 5);
    EXPECT_FALSE(after.caching.direct_io);
    EXPECT_FALSE(after.caching.keep_cache);
    close(after);
    auto last = open("f", 5);
    EXPECT_TRUE(last.caching.keep_cache);
    close(last);
}

// A short read tells the kernel where a file ends, for all its opens. One
// from an open of an earlier state must not: the attributes are dropped
// before it is answered, which makes the kernel ignore it.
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
    auto after = open("f", 5);  // direct I/O: `before` holds other bytes
    EXPECT_TRUE(after.caching.direct_io);
    EXPECT_EQ(read(after, buf, sizeof buf), 6);
    EXPECT_THAT(rec_.take(), IsEmpty());
    close(after);
    close(before);
}

}  // namespace
