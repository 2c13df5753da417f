#include "skfs/mount.hpp"
#include "failing_allocator.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <memory_resource>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"

namespace {

using sk::Error;
using sk::test::CaptureStderr;
using sk::test::TempTree;

std::set<std::string> dirs(const sk::DirectoryTree& tree) { return {tree.begin(), tree.end()}; }
std::set<std::string> dirs(const skfs::Mount& fs) { return dirs(fs.site->directories()); }

// A file table and a directory tree without an interpreter, so the
// declarations can be put straight into the table.
struct Bare {
    explicit Bare(sk::Allocator a = sk::heapAllocator()) : files(a), tree(a) {}
    void declare(const std::vector<std::string>& paths) {
        for (const auto& p : paths) files.put(p, sk::SkFile::Kind::template_text, "text");
    }
    void rebuild() { tree.rebuild(sk::kSpecialDir, files); }
    sk::FileTable files;
    sk::DirectoryTree tree;
};

struct DirCase {
    const char* name;
    std::vector<std::string> declared;
    std::set<std::string> expected;
};
// Test names and failure messages show the case by its name.
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

const DirCase kDirCases[] = {
    {"nothing_declared", {}, {"_skfs"}},
    {"top_level_files", {"motd", "hosts"}, {"_skfs"}},
    {"shared_ancestors", {"a/b/c.conf", "a/d.conf"}, {"_skfs", "a", "a/b"}},
    {"deep_chain", {"x/y/z/w.txt"}, {"_skfs", "x", "x/y", "x/y/z"}},
    {"siblings_at_depth", {"a/b/c/1", "a/b/d/2", "a/e/3"}, {"_skfs", "a", "a/b", "a/b/c", "a/b/d", "a/e"}},
    {"inside_the_special_dir", {"_skfs/extra/f"}, {"_skfs", "_skfs/extra"}},
};

class DirectoryCache : public ::testing::TestWithParam<DirCase> {};

TEST_P(DirectoryCache, HoldsTheSpecialDirAndEveryProperAncestorOnce) {
    const DirCase& c = GetParam();
    Bare b;
    b.declare(c.declared);
    b.rebuild();
    EXPECT_EQ(dirs(b.tree), c.expected);
    EXPECT_EQ(b.tree.size(), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryCache, ::testing::ValuesIn(kDirCases),
                         [](const ::testing::TestParamInfo<DirCase>& p) { return std::string(p.param.name); });

TEST(DirectoryCacheRecompute, StartsAfreshEachTime) {
    Bare b;
    b.declare({"old/dir/f"});
    b.rebuild();
    b.files.clear();
    b.declare({"new/f"});
    b.rebuild();
    EXPECT_EQ(dirs(b.tree), (std::set<std::string>{"_skfs", "new"}));
}

TEST(DirectoryCacheRecompute, OutOfMemoryIsReported) {
    sk::FailingAllocator fa;
    Bare b(&fa);
    b.declare({"a-long-directory-name-beyond-small-strings/f"});
    fa.failAfter(0);
    EXPECT_THROW(b.rebuild(), std::bad_alloc);
    fa.neverFail();
}

// ---- Mount::create --------------------------------------------------------------

// The errors seen while every allocation point of Mount::create failed
// in turn, one per point, up to the first success.
struct FailureScan {
    std::vector<Error> errors;
    bool succeeded = false;
};

// Creates the filesystem with allocation #0, #1, ... failing until creation
// succeeds. Every failure must release everything it had made.
FailureScan failEachAllocation(const std::string& skarnfile, const std::set<std::string>& expectedDirs) {
    FailureScan scan;
    sk::FailingAllocator fa;
    for (long n = 0; n < 1000 && !scan.succeeded; ++n) {
        SCOPED_TRACE("failing allocation #" + std::to_string(n));
        fa.failAfter(n);
        CaptureStderr cap;
        auto fs = skfs::Mount::create(&fa, skarnfile.c_str());
        cap.finish();
        if (!fs) {
            scan.errors.push_back(fs.error());
            EXPECT_EQ(fa.outstanding(), 0) << "allocations left after a failed start";
            continue;
        }
        scan.succeeded = true;
        fa.neverFail();
        EXPECT_EQ(dirs(**fs), expectedDirs);
        EXPECT_GT(fa.outstanding(), 0);
        fs->reset();
        EXPECT_EQ(fa.outstanding(), 0) << "destroy releases everything";
    }
    return scan;
}

std::set<Error> distinct(const std::vector<Error>& v) { return {v.begin(), v.end()}; }

TEST(FileSystemCreate, EveryFailedAllocationGivesOutOfMemoryAndLeavesNothing) {
    TempTree tree;
    tree.write("site.lua", "sk.opt.name = 'quiet'\n");
    const FailureScan scan = failEachAllocation(tree.path("site.lua"), {"_skfs"});
    ASSERT_TRUE(scan.succeeded);
    // At least the record, the script state, the search path and the
    // directory set allocate.
    EXPECT_GE(scan.errors.size(), 4u);
    EXPECT_EQ(distinct(scan.errors), std::set<Error>{Error::OutOfMemory});
}

TEST(FileSystemCreate, FailuresInsideTheScriptBecomeRootfileExecAndLeaveNothing) {
    // Declarations allocate through the same allocator; a failure there is
    // raised into the script ("Host Error: OutOfMemory") and so reported as
    // the script's failure.
    TempTree tree;
    tree.write("site.lua", "sk.addString('a/b/c.conf', 'x')\nsk.addString('a/d.conf', 'y')\n");
    const FailureScan scan = failEachAllocation(tree.path("site.lua"), {"_skfs", "a", "a/b"});
    ASSERT_TRUE(scan.succeeded);
    EXPECT_EQ(distinct(scan.errors), (std::set<Error>{Error::OutOfMemory, Error::RootfileExec}));
}

TEST(FileSystemCreate, ScriptFailureReleasesEverything) {
    TempTree tree;
    tree.write("site.lua", "sk.addString('a/x', 'declared before the error')\nerror('stop')\n");
    sk::FailingAllocator fa;
    const std::string path = tree.path("site.lua");
    CaptureStderr cap;
    auto fs = skfs::Mount::create(&fa, path.c_str());
    const std::string log = cap.finish();
    ASSERT_FALSE(fs);
    EXPECT_EQ(fs.error(), Error::RootfileExec);
    EXPECT_EQ(fa.outstanding(), 0);
    EXPECT_EQ(log, "I: loading skarnfile @ " + path + "\nE: running skarn file: " + path + ":2: stop\n");
}

TEST(FileSystemCreate, RootPathOutlivesTheCallersSkarnFilePath) {
    TempTree tree;
    tree.write("conf/site.lua", "\n");
    auto path = std::make_unique<std::string>(tree.path("conf/site.lua"));
    CaptureStderr cap;
    auto fs = skfs::Mount::create(sk::heapAllocator(), path->c_str());
    cap.finish();
    ASSERT_TRUE(fs);
    // The site keeps its own copy: the root path stays valid, and correct,
    // once the caller's string is gone.
    path->assign(path->size(), 'X');
    path.reset();
    EXPECT_EQ((*fs)->site->state().rootpath, tree.path("conf"));
}

}  // namespace

namespace {
TEST(FileSystemDestroy, ReleasesEveryBufferThroughTheAllocator) {
    sk::test::TempTree tree;
    tree.write("site.lua", "sk.addString('a/b', 'x')\n");
    const std::string path = tree.path("site.lua");
    sk::FailingAllocator fa;
    sk::test::CaptureStderr cap;
    auto fs = skfs::Mount::create(&fa, path.c_str());
    cap.finish();
    ASSERT_TRUE(fs);
    skfs::Mount& f = **fs;
    // What requests leave behind while mounted, each beyond the small-string
    // buffer so that it is a real allocation: a rendered template's kept
    // attributes and scratch text, open slots of both kinds.
    const std::string big(100, 'z');
    {
        CaptureStderr quiet;
        ASSERT_TRUE(f.site->eval("sk.addString('a/b', ('z'):rep(100))"));
        ASSERT_TRUE(f.site->attributes("a/b"));
    }
    ASSERT_GE(f.site->scratchCapacity(), big.size());
    f.files[0].body.emplace(sk::ProducedFile{sk::Bytes(big, &fa), 0644, std::nullopt});
    f.files[511].body.emplace(skfs::EvalBuffer{sk::Bytes(big, &fa)});
    fs->reset();
    EXPECT_EQ(fa.outstanding(), 0);
}
}  // namespace
