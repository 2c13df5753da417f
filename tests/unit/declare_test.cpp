#include "sk/declare.hpp"
#include "failing_allocator.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs_fixture.hpp"
#include "sk/paths.hpp"

namespace {

using sk::test::TempTree;
using sk::test::TestFs;

// One declaration as the table holds it.
struct Decl {
    bool is_path;  // content tag: path or string
    std::string text;
    bool copy;
    friend bool operator==(const Decl&, const Decl&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Decl& d) {
        return os << (d.is_path ? "path " : "string ") << '"' << d.text << '"' << (d.copy ? " copy" : " template");
    }
};
using Table = std::map<std::string, Decl>;

Table tableOf(const sk::FileTable& files) {
    Table t;
    for (const auto& [k, v] : files)
        t.emplace(std::string(k), Decl{v.hasSource(), std::string(v.text), v.kind == sk::SkFile::Kind::copy});
    return t;
}

template <class P>
std::string caseName(const ::testing::TestParamInfo<P>& i) {
    return i.param.name;
}

Decl src(std::string p, bool copy) { return {true, std::move(p), copy}; }

// dots/.bashrc, dots/vimrc.skt, dots/sub/inner.skt, an empty directory and a
// symbolic link to a directory.
void writeDots(const TempTree& t) {
    t.write("dots/.bashrc", "alias ll='ls -l'\n");
    t.write("dots/vimrc.skt", "set ts=<% opt.ts %>\n");
    t.write("dots/sub/inner.skt", "inner\n");
    t.write("plain.txt", "not a directory\n");
    t.mkdir("empty");
    t.mkdir("linked/deep");
    t.write("linked/deep/f", "f\n");
    ASSERT_EQ(::symlink("deep", t.path("linked/link").c_str()), 0);
}

struct DeclCase {
    const char* name;
    const char* script;
    Table expected;
};

const DeclCase kDeclCases[] = {
    {"addString", "sk.addString('motd', 'Hi <% opt.who %>')", {{"motd", {false, "Hi <% opt.who %>", false}}}},
    {"addString_numbers", "sk.addString(1, 2)", {{"1", {false, "2", false}}}},
    {"addFile_template", "sk.addFile('nginx.conf.skt')", {{"nginx.conf", src("nginx.conf.skt", false)}}},
    {"addFile_copy", "sk.addFile('logo.png')", {{"logo.png", src("logo.png", true)}}},
    {"addFile_template_named_skt", "sk.addFile('a.skt', 'b.skt')", {{"b.skt", src("a.skt", false)}}},
    {"addFile_copy_named_skt", "sk.addFile('a.txt', 'b.skt')", {{"b.skt", src("a.txt", true)}}},
    // Only the last four bytes count, case-sensitively; "skt" alone is short.
    {"addFile_skt_edges",
     "sk.addFile('A.SKT'); sk.addFile('.skt'); sk.addFile('skt')",
     {{"A.SKT", src("A.SKT", true)}, {"", src(".skt", false)}, {"skt", src("skt", true)}}},
    {"addPath_dir_as_prefix",
     "sk.addPath('dots')",
     {{"dots/.bashrc", src("dots/.bashrc", true)},
      {"dots/vimrc", src("dots/vimrc.skt", false)},
      {"dots/sub/inner", src("dots/sub/inner.skt", false)}}},
    {"addPath_empty_target",
     "sk.addPath('dots', '')",
     {{".bashrc", src("dots/.bashrc", true)},
      {"vimrc", src("dots/vimrc.skt", false)},
      {"sub/inner", src("dots/sub/inner.skt", false)}}},
    {"addPath_target_with_slash",
     "sk.addPath('dots', 'etc/')",
     {{"etc/.bashrc", src("dots/.bashrc", true)},
      {"etc/vimrc", src("dots/vimrc.skt", false)},
      {"etc/sub/inner", src("dots/sub/inner.skt", false)}}},
    {"addPath_dot_target",
     "sk.addPath('dots', '.')",
     {{"./.bashrc", src("dots/.bashrc", true)},
      {"./vimrc", src("dots/vimrc.skt", false)},
      {"./sub/inner", src("dots/sub/inner.skt", false)}}},
    // The prefix is the directory exactly as passed; the source is resolved.
    {"addPath_unresolved_prefix",
     "sk.addPath('./dots/../dots/')",
     {{"./dots/../dots/.bashrc", src("dots/.bashrc", true)},
      {"./dots/../dots/vimrc", src("dots/vimrc.skt", false)},
      {"./dots/../dots/sub/inner", src("dots/sub/inner.skt", false)}}},
    {"addPath_empty_dir", "sk.addPath('empty')", {}},
    // The link is declared like a file, never walked into.
    {"addPath_symlink_not_followed",
     "sk.addPath('linked', 'l')",
     {{"l/link", src("linked/link", true)}, {"l/deep/f", src("linked/deep/f", true)}}},
    // A link named as the directory itself is followed.
    {"addPath_top_symlink_followed", "sk.addPath('linked/link', 'l')", {{"l/f", src("linked/link/f", true)}}},
    {"replace_string_by_file", "sk.addString('a', 'text'); sk.addFile('x.txt', 'a')", {{"a", src("x.txt", true)}}},
    {"replace_file_by_string", "sk.addFile('x.txt', 'a'); sk.addString('a', 'text')", {{"a", {false, "text", false}}}},
    {"replace_by_path",
     "sk.addString('dots/vimrc', 'x'); sk.addPath('dots')",
     {{"dots/.bashrc", src("dots/.bashrc", true)},
      {"dots/vimrc", src("dots/vimrc.skt", false)},
      {"dots/sub/inner", src("dots/sub/inner.skt", false)}}},
};

class Declarations : public ::testing::TestWithParam<DeclCase> {};

TEST_P(Declarations, FillTheFileTable) {
    TempTree t;
    writeDots(t);
    TestFs fs(t, GetParam().script);
    ASSERT_TRUE(fs.ok()) << sk::errorName(fs.error());
    EXPECT_EQ(tableOf(fs.site().state().files), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Declarations, ::testing::ValuesIn(kDeclCases), caseName<DeclCase>);

struct ErrorCase {
    const char* name;
    const char* call;
    const char* message;  // the error value seen by pcall
    bool exact;           // false: argument errors carry Lua's position prefix
    friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.call; }
};

const ErrorCase kErrorCases[] = {
    {"addPath_on_file", "sk.addPath('plain.txt')", "Host Error: NotDir", true},
    {"addPath_missing", "sk.addPath('nope')", "Host Error: FileNotFound", true},
    {"addPath_long", "sk.addPath(string.rep('d', 4200))", "Host Error: NameTooLong", true},
    {"addFile_explicit_nil", "sk.addFile('x.skt', nil)", "bad argument #2 to 'addFile' (string expected, got nil)",
     false},
    {"addPath_explicit_nil", "sk.addPath('dots', nil)", "bad argument #2 to 'addPath' (string expected, got nil)",
     false},
    {"addString_missing_text", "sk.addString('a')", "bad argument #2 to 'addString' (string expected, got no value)",
     false},
    {"addString_table", "sk.addString({}, 'x')", "bad argument #1 to 'addString' (string expected, got table)", false},
    {"addFile_no_args", "sk.addFile()", "bad argument #1 to 'addFile' (string expected, got no value)", false},
};

class DeclarationErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DeclarationErrors, ReachLuaAndDeclareNothing) {
    TempTree t;
    writeDots(t);
    const std::string script = std::string("ok, msg = pcall(function() ") + GetParam().call + " end)";
    TestFs fs(t, script);
    ASSERT_TRUE(fs.ok());
    EXPECT_EQ(fs.global("ok"), "");  // false is no string
    const std::string msg = fs.global("msg");
    if (GetParam().exact) {
        EXPECT_EQ(msg, GetParam().message);
    } else {
        EXPECT_NE(msg.find(GetParam().message), std::string::npos) << msg;
    }
    EXPECT_TRUE(fs.site().state().files.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DeclarationErrors, ::testing::ValuesIn(kErrorCases), caseName<ErrorCase>);

// The resolved directory counts, not the argument: a long but collapsible
// argument is fine, while one resolving to 4096 bytes is refused.
TEST(DeclarePath, LengthLimitAppliesToResolvedPath) {
    TempTree t;
    writeDots(t);
    sk::SkState state(sk::heapAllocator(), t.root());
    std::string collapsing;
    for (int i = 0; i < 1100; ++i) collapsing += "x/../";
    collapsing += "dots";
    EXPECT_TRUE(sk::declarePath(state, collapsing, ""));
    EXPECT_EQ(state.files.size(), 3u);

    const std::string tooLong = std::string(sk::kMaxPath - t.root().size() - 1, 'd');
    auto r = sk::declarePath(state, tooLong, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sk::Error::NameTooLong);
}

// A subdirectory that cannot be opened ends the walk with its error; what was
// declared before stays, and the top directory is closed again.
TEST(DeclarePath, SubdirectoryOpenFailureKeepsEarlierEntries) {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan probes memory through a pipe when it checks a dynamic type; with
    // no descriptor to spare that probe fails and it reports a false fault.
    GTEST_SKIP() << "needs spare file descriptors under the sanitizer runtime";
#endif
    TempTree t;
    t.write("top/a", "a");
    t.write("top/b", "b");
    t.write("top/sub/c", "c");
    sk::SkState state(sk::heapAllocator(), t.root());

    // Room for exactly one more descriptor (new ones take the lowest free
    // number): the top directory opens, its subdirectory does not.
    const int before = sk::test::openFdCount();
    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto r = sk::declarePath(state, "top", "");
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sk::Error::ProcessFdQuotaExceeded);
    EXPECT_EQ(state.files.count("sub/c"), 0u);
    for (const auto& [k, v] : state.files) EXPECT_TRUE(k == "a" || k == "b") << k;
    EXPECT_EQ(sk::test::openFdCount(), before);
}

// Whichever allocation fails, the walk closes every directory it opened and
// frees its own memory; entries put before the failure stay declared and are
// intact.
TEST(DeclarePath, OutOfMemoryAtEveryAllocation) {
    TempTree t;
    writeDots(t);
    t.write("dots/sub/deeper/x.skt", "x");
    sk::SkState reference(sk::heapAllocator(), t.root());
    ASSERT_TRUE(sk::declarePath(reference, "dots", "out"));
    const Table full = tableOf(reference.files);
    ASSERT_EQ(full.size(), 4u);

    const int fds = sk::test::openFdCount();
    bool succeeded = false;
    // The entries declared when allocation n fails: each is intact, and the
    // walk goes in one order, so a later failure keeps all that an earlier
    // one kept; every count from none to all but one is seen on the way.
    Table previous;
    std::set<std::size_t> keptCounts;
    for (long n = 0; n < 400 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        sk::FailingAllocator alloc;
        {
            sk::SkState state(&alloc, t.root());
            alloc.failAfter(n);
            auto r = sk::catchOom([&] { return sk::declarePath(state, "dots", "out"); });
            alloc.neverFail();
            if (r) {
                succeeded = true;
            } else {
                EXPECT_EQ(r.error(), sk::Error::OutOfMemory);
            }
            for (const auto& [k, v] : tableOf(state.files)) {
                auto it = full.find(k);
                ASSERT_NE(it, full.end()) << k;
                EXPECT_EQ(v, it->second);
            }
            const Table kept = tableOf(state.files);
            if (r) {
                EXPECT_EQ(kept, full);
            } else {
                for (const auto& [k, v] : previous) {
                    auto it = kept.find(k);
                    EXPECT_TRUE(it != kept.end() && it->second == v) << k << " was kept by an earlier failure";
                }
                keptCounts.insert(kept.size());
                previous = kept;
            }
            EXPECT_EQ(sk::test::openFdCount(), fds);
        }
        EXPECT_EQ(alloc.outstanding(), 0);
    }
    EXPECT_TRUE(succeeded);
    std::set<std::size_t> everyCount;
    for (std::size_t k = 0; k < full.size(); ++k) everyCount.insert(k);
    EXPECT_EQ(keptCounts, everyCount) << "entries declared before a failure must stay";
}

}  // namespace
