// Directory listings from the listing index, checked against the rule they
// replace: visit every directory of the directory tree and then every declared
// path, and keep those whose parent is the listed directory.
#include "failing_allocator.hpp"
#include "skfs/mount.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"
#include "sk/paths.hpp"

namespace {

struct Listed {
    int rc = 0;
    std::vector<std::string> names;
};

void collect(void* names, const char* name, bool) { static_cast<std::vector<std::string>*>(names)->emplace_back(name); }

Listed list(const skfs::Mount& fs, std::string_view dir) {
    Listed l;
    l.rc = skfs::readdir(const_cast<skfs::Mount&>(fs), dir, &l.names, collect);
    return l;
}

// The listing rule the index replaces, written out as it was: every entry
// path copied into a 4096-byte buffer (a longer one fails the listing), kept
// when its parent is `dir`, named by what follows; names that are empty or
// hold '/' are left out.
struct OldListing {
    bool nomem = false;
    std::multiset<std::string> dirs, files;
};

OldListing oldRule(const skfs::Mount& fs, std::string_view dir) {
    OldListing out;
    const auto visit = [&](std::string_view entry, std::multiset<std::string>& into) {
        if (entry.size() >= sk::kMaxPath) return false;
        const auto parent = sk::dirname(entry);
        std::string_view name;
        if (dir.empty()) {
            if (parent) return true;
            name = entry;
        } else {
            if (!parent || *parent != dir) return true;
            name = entry.substr(dir.size() + 1);
        }
        if (!name.empty() && name.find('/') == std::string_view::npos) into.emplace(name);
        return true;
    };
    for (const auto& d : fs.site->directories())
        if (!visit(d, out.dirs)) out.nomem = true;
    for (const auto& [path, file] : fs.site->state().files)
        if (!visit(path, out.files)) out.nomem = true;
    return out;
}

// The listing of `dir` is ".", "..", the old rule's directories in some
// order, then its files in some order; or -ENOMEM when the old rule met a
// path too long for its buffer.
void expectOldListing(const skfs::Mount& fs, std::string_view dir) {
    SCOPED_TRACE("listing '" + std::string(dir) + "'");
    const Listed got = list(fs, dir);
    if (dir == sk::kSpecialDir) {
        EXPECT_EQ(got.rc, 0);
        EXPECT_EQ(got.names, (std::vector<std::string>{".", "..", "eval", "log"}));
        return;
    }
    const OldListing want = oldRule(fs, dir);
    if (want.nomem) {
        EXPECT_EQ(got.rc, -ENOMEM);
        return;
    }
    ASSERT_EQ(got.rc, 0);
    ASSERT_EQ(got.names.size(), 2 + want.dirs.size() + want.files.size());
    EXPECT_EQ(got.names[0], ".");
    EXPECT_EQ(got.names[1], "..");
    const auto dirsEnd = got.names.begin() + 2 + static_cast<std::ptrdiff_t>(want.dirs.size());
    EXPECT_EQ(std::multiset<std::string>(got.names.begin() + 2, dirsEnd), want.dirs);
    EXPECT_EQ(std::multiset<std::string>(dirsEnd, got.names.end()), want.files);
}

// A filesystem over an empty skarn file, whose declarations go straight
// into the file table.
struct Bare {
    explicit Bare(sk::Allocator a = sk::heapAllocator()) : owner(make(tree, a)), fs(*owner) {}
    void declare(const std::string& p) { owner->site->state().put(p, sk::SkFile::Kind::template_text, "text"); }
    void rebuild() { owner->site->rebuildDirectories(); }

    sk::test::TempTree tree;
    skfs::MountPtr owner;
    skfs::Mount& fs;

private:
    static skfs::MountPtr make(const sk::test::TempTree& t, sk::Allocator a) {
        t.write("site.lua", "");
        sk::test::CaptureStderr quiet;
        auto made = skfs::Mount::create(a, t.path("site.lua").c_str());
        if (!made) throw std::runtime_error("creating the filesystem failed");
        return std::move(*made);
    }
};

// Paths the way scripts write them, the odd ones included: not in the
// relative form, under "_skfs", a file that is also a parent, declared twice.
const char* const kOddPaths[] = {
    "/abs.conf",
    "/abs/dir/f",
    "a//b",
    "trail/",
    "",
    "d/e/",
    "_skfs/hidden",
    "_skfs/sub/f",
    "./dot",
    "g0/./x",
    "g0/../y",
    "g1/file",
    "g1/file/child",
    "g1/file",
    "top",
    "top",
    "with space/name with space",
};

// Lists every directory of a generated tree of a few thousand files, and
// some paths that are not directories, and compares with the old rule.
void declareGenerated(Bare& b, int files, unsigned seed) {
    unsigned x = seed;
    const auto rnd = [&](unsigned n) {
        x = x * 1103515245u + 12345u;
        return (x >> 8) % n;
    };
    for (int i = 0; i < files; ++i) {
        std::string p;
        const unsigned depth = rnd(4);
        for (unsigned d = 0; d < depth; ++d) p += "g" + std::to_string(rnd(d == 0 ? 30 : 6)) + "/";
        p += (rnd(3) == 0 ? "t" : "c") + std::to_string(i) + ".conf";
        b.declare(p);
    }
    for (const char* p : kOddPaths) b.declare(p);
}

std::vector<std::string> probes(const skfs::Mount& fs) {
    std::vector<std::string> dirs{"", "_skfs", "nope", "g1/file", "top", "/", "a/", "g0/.", "d/e"};
    for (const auto& d : fs.site->directories()) dirs.emplace_back(d);
    return dirs;
}

TEST(Listing, GeneratedTreeListsWhatTheOldRuleListed) {
    Bare b;
    declareGenerated(b, 4000, 7);
    b.rebuild();
    ASSERT_GT(b.fs.site->directories().size(), 100u);
    for (const auto& d : probes(b.fs)) expectOldListing(b.fs, d);

    // Spot checks that do not lean on the reference.
    const Listed root = list(b.fs, "");
    const std::multiset<std::string> names(root.names.begin(), root.names.end());
    EXPECT_EQ(names.count("_skfs"), 1u);
    EXPECT_EQ(names.count("top"), 1u);  // declared twice, listed once
    EXPECT_EQ(names.count("g1"), 1u);   // a directory
    EXPECT_EQ(names.count("abs.conf"), 0u);
    const Listed g1 = list(b.fs, "g1");
    EXPECT_EQ(std::count(g1.names.begin(), g1.names.end(), "file"), 2);  // a directory and a file
}

// Declarations made after start-up (as eval code makes them) are listed at
// once, also in the root, but add no directory.
TEST(Listing, LaterDeclarationsAppearAtOnce) {
    Bare b;
    declareGenerated(b, 1500, 11);
    b.rebuild();
    const std::set<std::string> dirsBefore(b.fs.site->directories().begin(), b.fs.site->directories().end());
    for (const char* p : {"late-top", "g2/late", "g2/late", "g1/file/late", "newdir/f", "newdir/sub/g", "top"})
        b.declare(p);
    declareGenerated(b, 300, 99);  // more into existing directories, some new ones
    EXPECT_EQ(std::set<std::string>(b.fs.site->directories().begin(), b.fs.site->directories().end()), dirsBefore);
    for (const auto& d : probes(b.fs)) expectOldListing(b.fs, d);

    const Listed root = list(b.fs, "");
    EXPECT_EQ(std::count(root.names.begin(), root.names.end(), "late-top"), 1);
    EXPECT_EQ(std::count(root.names.begin(), root.names.end(), "newdir"), 0);
    const Listed g2 = list(b.fs, "g2");
    EXPECT_EQ(std::count(g2.names.begin(), g2.names.end(), "late"), 1);
}

// One path of 4096 bytes or more anywhere, declared at start-up or later,
// fails every listing but that of "_skfs", as it always did.
TEST(Listing, OverlongPathFailsEveryListingButTheSpecialDirectory) {
    const std::string longName(sk::kMaxPath, 'n');
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "declared after start-up" : "declared at start-up");
        Bare b;
        b.declare("short");
        b.declare("dir/f");
        if (!later) b.declare("deep/" + longName + "/f");
        b.rebuild();
        if (later) b.declare(longName);
        for (const auto& d : probes(b.fs)) expectOldListing(b.fs, d);
        EXPECT_EQ(list(b.fs, "").rc, -ENOMEM);
        EXPECT_EQ(list(b.fs, "dir").rc, -ENOMEM);
        EXPECT_EQ(list(b.fs, "_skfs").rc, 0);
    }
    // Just short of the limit is listed.
    Bare b;
    const std::string fits(sk::kMaxPath - 1, 'f');
    b.declare(fits);
    b.rebuild();
    const Listed root = list(b.fs, "");
    ASSERT_EQ(root.rc, 0);
    EXPECT_EQ(std::count(root.names.begin(), root.names.end(), fits), 1);
}

// A declaration whose allocation fails is not declared and not listed;
// whatever the failing allocation, the table and the listings agree.
TEST(Listing, FailedDeclarationIsNeitherDeclaredNorListed) {
    bool succeeded = false;
    for (long n = 0; n < 40 && !succeeded; ++n) {
        SCOPED_TRACE("failing allocation #" + std::to_string(n));
        sk::FailingAllocator fa;
        {
            Bare b(&fa);
            b.declare("existing/a-name-longer-than-a-small-string");
            b.declare("root-file-with-a-long-enough-name");
            b.rebuild();
            fa.failAfter(n);
            try {
                b.declare("existing/new-file-with-a-long-enough-name");
                b.declare("second-new-directory-entry/x");
                succeeded = true;
            } catch (const std::bad_alloc&) {}
            fa.neverFail();
            for (const auto& d : probes(b.fs)) expectOldListing(b.fs, d);
            for (const std::string dir : {"existing", "second-new-directory-entry"}) {
                const Listed l = list(b.fs, dir);
                EXPECT_EQ(l.names.size() - 2, oldRule(b.fs, dir).files.size()) << dir;
            }
        }
        EXPECT_EQ(fa.outstanding(), 0);
    }
    EXPECT_TRUE(succeeded);
}

// Through the interpreter: eval code declares files, a template replaces a
// declaration; the listings follow at once.
TEST(Listing, EvalDeclarationsShowAtOnceAndReplacementsOnce) {
    sk::test::TempTree tree;
    sk::test::TestFs fs(tree, "sk.addString('conf/a', 'x')\nsk.addString('motd', 'y')\n");
    ASSERT_TRUE(fs.ok());
    const auto names = [&](std::string_view dir) {
        const Listed l = list(fs.fs(), dir);
        EXPECT_EQ(l.rc, 0);
        return std::vector<std::string>(l.names.begin() + 2, l.names.end());
    };
    EXPECT_EQ(names("conf"), (std::vector<std::string>{"a"}));

    sk::test::CaptureStderr cap;
    ASSERT_TRUE(
        fs.site().eval("sk.addString('conf/b', 'new') sk.addString('fresh', 'new')\n"
                       "sk.addFile('source.txt', 'motd') sk.addString('conf/a', 'again')"));
    cap.finish();
    EXPECT_EQ(names("conf"), (std::vector<std::string>{"a", "b"}));
    auto root = names("");
    std::sort(root.begin(), root.end());
    EXPECT_EQ(root, (std::vector<std::string>{"_skfs", "conf", "fresh", "motd"}));
}

}  // namespace
