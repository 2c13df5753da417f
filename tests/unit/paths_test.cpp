/*
 * Checks the path helpers as operations on text alone: no test creates a file, so the expected
 * values follow from the bytes of the paths. Tables drive dirname together with rootPathOf,
 * resolvePath, and joinSeam, with a trace naming the row that failed. The remaining tests cover
 * what a table of strings cannot show well: that a result points into its argument, and that
 * repeated dirname calls come to an end.
 */
#include "sk/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct DirCase {
    const char* path;
    std::optional<std::string> dir;  // dirname; nullopt: no directory part
    const char* root;                // rootPathOf
};

// Trailing slashes go before the last component is taken off, so "a/b/site.lua///" gives "a/b".
// Where dirname has nothing to return, rootPathOf answers ".", also for "/" and "///".
const DirCase kDirs[] = {
    {"conf/site.lua", "conf", "conf"},
    {"a/b/site.lua/", "a/b", "a/b"},
    {"a/b/site.lua///", "a/b", "a/b"},
    {"/site.lua", "/", "/"},
    {"/etc/skarn/site.lua", "/etc/skarn", "/etc/skarn"},
    {"site.lua", std::nullopt, "."},
    {"site.lua/", std::nullopt, "."},
    {"", std::nullopt, "."},
    {"/", std::nullopt, "."},
    {"///", std::nullopt, "."},
    {"./site.lua", ".", "."},
    {"../site.lua", "..", ".."},
    {"a/b/c.conf", "a/b", "a/b"},
    {"a/b", "a", "a"},
    {"-", std::nullopt, "."},
};

TEST(Paths, DirnameAndRootPath) {
    for (const DirCase& c : kDirs) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        const auto d = sk::dirname(c.path);
        EXPECT_EQ(d ? std::optional<std::string>(*d) : std::nullopt, c.dir);
        EXPECT_EQ(sk::rootPathOf(c.path), c.root);
    }
}

TEST(Paths, RootPathIsAViewIntoTheSkarnFilePath) {
    // The script state keeps it without copying.
    const std::string path = "conf/site.lua";
    const std::string_view root = sk::rootPathOf(path);
    // Compares addresses, since an equal copy would pass a comparison of the text. The view is
    // usable only while `path` lives.
    EXPECT_EQ(root.data(), path.data());
}

TEST(Paths, DirnameChainEndsBeforeTheRoot) {
    std::vector<std::string> chain;
    std::string_view p = "a/b/c";
    // "a/b/c" gives "a/b", then "a", then nullopt, which ends the loop; a "." for the bare name
    // would add an entry to the chain.
    while (auto d = sk::dirname(p)) {
        chain.emplace_back(*d);
        p = *d;
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"a/b", "a"}));
}

struct ResolveCase {
    std::vector<std::string_view> parts;
    const char* expected;
};

// resolvePath takes an initializer list; the table holds up to three parts.
sk::Bytes resolve(const std::vector<std::string_view>& p) {
    sk::Allocator a = sk::heapAllocator();
    // A braced list has its length fixed at compile time, hence one case per size. A row of four
    // parts would reach the default and be resolved as no parts at all, so add a case before
    // adding such a row.
    switch (p.size()) {
    case 1: return sk::resolvePath(a, {p[0]});
    case 2: return sk::resolvePath(a, {p[0], p[1]});
    case 3: return sk::resolvePath(a, {p[0], p[1], p[2]});
    default: return sk::resolvePath(a, {});
    }
}

// In "a" with "../../c" the first ".." removes "a" and the second has nothing left to remove, so
// it stays: "../c". After a leading '/' such a ".." is dropped instead, so "/a" with "../../b"
// gives "/b".
const ResolveCase kResolve[] = {
    {{"conf", "nginx.conf.skt"}, "conf/nginx.conf.skt"},
    {{".", "motd"}, "motd"},
    {{".", "dots", "sub/inner.skt"}, "dots/sub/inner.skt"},
    {{"/srv/skarn", "x"}, "/srv/skarn/x"},
    {{"conf", "/etc/hosts"}, "/etc/hosts"},  // an absolute part discards what came before
    {{"/a", "b", "/c/d"}, "/c/d"},
    {{"a//b/./c/", "./d//"}, "a/b/c/d"},  // empty and "." segments drop, no trailing '/'
    {{"a/b", "../c"}, "a/c"},
    {{"a", "../../c"}, "../c"},  // ".." with nothing before stays, leading
    {{"..", "x"}, "../x"},
    {{"../..", "x/.."}, "../.."},
    {{"a/..", "../b"}, "../b"},
    {{"a", ".."}, "."},  // empty relative result
    {{"", ""}, "."},
    {{}, "."},
    {{"/", ".."}, "/"},  // nothing above the root
    {{"/a", "../../b"}, "/b"},
    {{"/", "."}, "/"},
};

TEST(Paths, LexicalResolution) {
    for (const ResolveCase& c : kResolve) {
        std::string trace;
        for (auto p : c.parts) trace += "\"" + std::string(p) + "\" ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(resolve(c.parts), c.expected);
    }
}

struct SeamCase {
    const char* a;
    const char* b;
    const char* expected;
};

// Only the seam is touched: "." and "vimrc" keep the "./" that resolvePath would drop.
const SeamCase kSeams[] = {
    {"dots", ".bashrc", "dots/.bashrc"},
    {"etc/", "vimrc", "etc/vimrc"},  // one '/' already at the seam
    {"etc", "/vimrc", "etc/vimrc"},
    {"etc/", "/vimrc", "etc/vimrc"},  // both have one: one is dropped
    {"", "sub/inner", "sub/inner"},   // an empty prefix contributes nothing
    {"", "/x", "/x"},
    {".", "vimrc", "./vimrc"},  // no other normalisation
    {"a//", "b", "a//b"},
    {"a/./b", "c/../d", "a/./b/c/../d"},
};

TEST(Paths, SeamJoin) {
    for (const SeamCase& c : kSeams) {
        SCOPED_TRACE(std::string("\"") + c.a + "\" + \"" + c.b + "\"");
        EXPECT_EQ(sk::joinSeam(sk::heapAllocator(), c.a, c.b), c.expected);
    }
}

TEST(Paths, SktSuffixIsAByteComparisonOfTheLastFourBytes) {
    EXPECT_TRUE(sk::endsWithSkt("nginx.conf.skt"));
    EXPECT_TRUE(sk::endsWithSkt(".skt"));
    EXPECT_FALSE(sk::endsWithSkt("skt"));
    EXPECT_FALSE(sk::endsWithSkt("a.SKT"));
    EXPECT_FALSE(sk::endsWithSkt("a.skt/"));
    EXPECT_FALSE(sk::endsWithSkt("a.sktx"));
}

}  // namespace
