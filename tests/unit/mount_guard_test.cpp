// The guard that keeps the program out of its own mount, on a plain
// directory tree: no mount is needed to tell which paths would enter one.
#include "sk/mount_guard_lua.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "fs_fixture.hpp"
#include "sk/lua_access.hpp"
#include "sk/script_state.hpp"

namespace {

using sk::test::TempTree;

// Replaces every "T" that starts a path (at the start, or after ' ', ';', '|' or
// '\'') by the tree's root.
std::string expand(std::string_view text, const std::string& root) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = i == 0 || std::string_view(" ;|'").find(text[i - 1]) != std::string_view::npos;
        if (text[i] == 'T' && starts && (i + 1 == text.size() || text[i + 1] == '/' || text[i + 1] == '\'')) {
            out += root;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The tree: "m" plays the mount point.
//   m/x  m/sub/y  m/rel -> sub  m/abs_in -> T/m/x  m/up -> ../a
//   mx/f                  (a sibling whose name starts like the mount point's)
//   a/f  a/up -> ../m
//   in -> m/x  in_abs -> T/m  out -> a  loop -> loop  dangling -> nowhere
//   chain1 -> chain2 -> m
//   l0 -> l1 -> ... -> l40 -> m   (41 links: one too many for the system)
class GuardTree : public ::testing::Test {
protected:
    void SetUp() override {
        char* real = ::realpath(tree.root().c_str(), nullptr);
        ASSERT_TRUE(real);
        root = real;
        std::free(real);
        tree.write("m/x", "x");
        tree.write("m/sub/y", "y");
        tree.write("mx/f", "f");
        tree.write("a/f", "a");
        link("sub", "m/rel");
        link(root + "/m/x", "m/abs_in");
        link("../a", "m/up");
        link("../m", "a/up");
        link("m/x", "in");
        link(root + "/m", "in_abs");
        link("a", "out");
        link("loop", "loop");
        link("nowhere", "dangling");
        link("chain2", "chain1");
        link("m", "chain2");
        for (int i = 0; i < 40; ++i) link("l" + std::to_string(i + 1), "l" + std::to_string(i));
        link("m", "l40");
    }
    void link(const std::string& target, const std::string& at) {
        ASSERT_EQ(::symlink(target.c_str(), tree.path(at).c_str()), 0) << at;
    }
    sk::MountGuard guardFrom(const std::string& cwd) const {
        return sk::MountGuard(root + "/m", cwd.empty() ? root : root + "/" + cwd);
    }

    TempTree tree;
    std::string root;
};

struct GuardCase {
    const char* cwd;  // relative to the tree ("" for its root)
    const char* path;
    bool inside;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << "from '" << c.cwd << "': " << c.path; }

const GuardCase kGuardCases[] = {
    // Plain names and "..", relative and absolute.
    {"", "m", true},
    {"", "m/x", true},
    {"", "./m//x", true},
    {"", "m/nothing/there", true},
    {"", "mx/f", false},
    {"", "a/f", false},
    {"", "a/../m/x", true},
    {"", "a/../a/f", false},
    {"", "T/m", true},
    {"", "T/m/", true},
    {"", "T/m/x", true},
    {"", "T/mx/f", false},
    {"", "T/a/../m", true},
    {"", "", false},
    {"", "/", false},
    // Stepping into the mount's root counts, even to come straight out.
    {"", "m/../a/f", true},
    // Symbolic links, into the mount and out of it.
    {"", "in", true},
    {"", "in_abs/x", true},
    {"", "out/f", false},
    {"", "a/up/x", true},
    {"", "chain1/x", true},
    {"", "l1/x", true},   // 40 links: followed
    {"", "l0/x", false},  // 41 links: the system gives up with ELOOP
    {"", "loop", false},
    {"", "dangling", false},
    // What cannot be looked at is followed on by name.
    {"", "missing/../m/x", true},
    {"", "a/f/../../m", true},
    // From a working directory that is the mount point: the covered tree.
    {"m", "x", false},
    {"m", "./x", false},
    {"m", ".", false},
    {"m", "sub/y", false},
    {"m", "rel/y", false},
    {"m", "up/f", false},
    {"m", "sub/../x", true},  // ".." lands on the mount point: into the mount
    {"m", "../m/x", true},
    {"m", "../a/f", false},
    {"m", "abs_in", true},  // an absolute link starts again from "/"
    {"m", "T/m/x", true},
    // From below it.
    {"m/sub", "y", false},
    {"m/sub", "../x", true},
    {"m/sub", "../../a/f", true},  // passes through the mount's root on its way out
    // From beside it.
    {"a", "f", false},
    {"a", "../m/x", true},
    {"a", "up", true},
};

TEST_F(GuardTree, TellsWhichPathsEnterTheMount) {
    for (const GuardCase& c : kGuardCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_EQ(guardFrom(c.cwd).entersMount(expand(c.path, root)), c.inside);
    }
}

TEST_F(GuardTree, APathEndsAtItsFirstNulByteAsForTheSystem) {
    const sk::MountGuard guard = guardFrom("");
    EXPECT_TRUE(guard.entersMount(std::string("m\0/../a/f", 10)));
    EXPECT_FALSE(guard.entersMount(std::string("a/f\0/../../m", 13)));
}

TEST_F(GuardTree, CoveredDirectoriesAreLookedAtThroughTheWorkingDirectory) {
    // The guard of a working directory that is the mount point must not name
    // covered paths absolutely: with a real mount those names lead into it.
    // Here the mount point's name leads to another directory once the guard
    // is built, whose "rel" links into the mount point; the guard still
    // looks at the directory it was started in.
    const sk::MountGuard guard = guardFrom("m");
    ASSERT_EQ(::rename(tree.path("m").c_str(), tree.path("m.moved").c_str()), 0);
    tree.mkdir("m");
    link(root + "/m/sub", "m/rel");
    EXPECT_FALSE(guard.entersMount("rel/y"));
    EXPECT_TRUE(guard.entersMount("abs_in"));
    EXPECT_FALSE(guard.entersMount("up/f"));
}

TEST_F(GuardTree, AWorkingDirectoryWithoutANameCountsAnyClimbOutOfItAsInside) {
    char saved[PATH_MAX];
    ASSERT_TRUE(::getcwd(saved, sizeof saved));
    tree.mkdir("gone");
    ASSERT_EQ(::chdir(tree.path("gone").c_str()), 0);
    ASSERT_EQ(::rmdir(tree.path("gone").c_str()), 0);
    const sk::MountGuard guard(root + "/m", std::nullopt);
    EXPECT_FALSE(guard.entersMount("x"));
    EXPECT_TRUE(guard.entersMount("../a/f"));
    EXPECT_TRUE(guard.entersMount(root + "/m/x"));
    EXPECT_FALSE(guard.entersMount(root + "/a/f"));
    ASSERT_EQ(::chdir(saved), 0);
}

TEST_F(GuardTree, ForMountpointResolvesTheCommandLinesName) {
    char saved[PATH_MAX];
    ASSERT_TRUE(::getcwd(saved, sizeof saved));
    ASSERT_EQ(::chdir(root.c_str()), 0);
    auto viaLink = sk::MountGuard::forMountpoint("chain1");
    auto missing = sk::MountGuard::forMountpoint("no/such/dir");
    ASSERT_EQ(::chdir(saved), 0);
    ASSERT_TRUE(viaLink);
    EXPECT_EQ(viaLink->mountpoint(), root + "/m");
    EXPECT_TRUE(viaLink->entersMount("m/x")) << "relative to the directory it was built in";
    EXPECT_FALSE(viaLink->entersMount("a/f"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), sk::Error::FileNotFound);
}

TEST_F(GuardTree, CheckOutsideMountUsesTheGuardGiven) {
    const std::string inside = root + "/m/x";
    EXPECT_TRUE(sk::checkOutsideMount(nullptr, inside)) << "no guard: nothing is refused";
    const sk::MountGuard guard = guardFrom("");
    const auto in = sk::checkOutsideMount(&guard, inside);
    const auto out = sk::checkOutsideMount(&guard, root + "/a/f");
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error(), sk::Error::InsideMount);
    EXPECT_TRUE(out);
}

// ---- The wrapped Lua functions ------------------------------------------------------

class GuardedLua : public GuardTree {
protected:
    void SetUp() override {
        GuardTree::SetUp();
        tree.write("a/mod_a.lua", "return 'module from a'");
        tree.write("a/data.lua", "return 'data from a'");
        guard.emplace(guardFrom(""));
        auto l = sk::initLuaState(state);
        ASSERT_TRUE(l);
        lua = std::move(*l);
        sk::installMountGuard(lua.get(), *guard);
    }

    // Runs `code` (T standing for the tree's root) as the body of a function
    // under pcall; the results joined with '|'.
    std::string run(std::string_view code) {
        lua_State* L = lua.get();
        const std::string chunk =
            "local function show(...) local t = {} for i = 1, select('#', ...) do "
            "t[i] = tostring((select(i, ...))) end return table.concat(t, '|') end "
            "return show(pcall(function() " +
            expand(code, root) + " end))";
        const int top = lua_gettop(L);
        std::string out;
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test") != 0 || lua_pcall(L, 0, 1, 0) != 0) out = "error: ";
        out += std::string(sk::luaToString(L, -1));
        lua_settop(L, top);
        return out;
    }

    std::optional<sk::MountGuard> guard;
    sk::SkState state{sk::heapAllocator(), "."};
    sk::LuaPtr lua;
};

struct LuaCase {
    const char* code;
    const char* result;  // T stands for the tree's root
};
void PrintTo(const LuaCase& c, std::ostream* os) { *os << c.code; }

const LuaCase kLuaCases[] = {
    // Failures in the form each function has for a file it cannot open.
    {"return io.open('T/m/x')", "true|nil|T/m/x: is inside the mounted tree|35"},
    {"return io.open('T/in', 'w')", "true|nil|T/in: is inside the mounted tree|35"},
    {"return os.remove('T/m/x')", "true|nil|T/m/x: is inside the mounted tree|35"},
    {"return os.rename('T/a/f', 'T/m/f')", "true|nil|T/m/f: is inside the mounted tree|35"},
    {"return loadfile('T/m/x')", "true|nil|T/m/x: is inside the mounted tree"},
    {"return package.loadlib('T/m/lib.so', 'f')", "true|nil|T/m/lib.so: is inside the mounted tree|open"},
    {"return io.lines('T/m/x')", "false|T/m/x: is inside the mounted tree"},
    {"return io.input('T/m/x')", "false|T/m/x: is inside the mounted tree"},
    {"return io.output('T/m/new')", "false|T/m/new: is inside the mounted tree"},
    {"return dofile('T/m/x')", "false|T/m/x: is inside the mounted tree"},
    // Everything outside works as before.
    {"return io.open('T/a/f'):read('*a')", "true|a"},
    {"return io.open('T/mx/f'):read('*a')", "true|f"},
    {"for l in io.lines('T/out/f') do return l end", "true|a"},
    {"return dofile('T/a/data.lua')", "true|data from a"},
    {"return loadfile('T/a/data.lua')()", "true|data from a"},
    {"return select(2, io.open('T/a/none'))", "true|T/a/none: No such file or directory|2"},
    {"return io.input(io.stdin) == io.stdin", "true|true"},
    // require: the first candidate inside the mount that would be tried.
    {"package.path = 'T/m/?.lua;T/a/?.lua' return require('mod_a')", "false|T/m/mod_a.lua: is inside the mounted tree"},
    {"package.path = 'T/a/?.lua;T/m/?.lua' return require('mod_a')", "true|module from a"},
    {"package.path = ';;T/a/?.lua;;' return require('mod_a')", "true|module from a"},
    {"package.path = 'T/a/?.lua' package.cpath = 'T/a/?.so;T/in_abs/?.so' return require('no.such')",
     "false|T/in_abs/no/such.so: is inside the mounted tree"},
    {"package.path = 'T/a/?.lua' package.cpath = 'T/a/?.so' return select(2, pcall(require, 'no_such')):match('no "
     "file [^\\n]*')",
     "true|no file 'T/a/no_such.lua'"},
};

TEST_F(GuardedLua, PathFunctionsRefusePathsInsideTheMount) {
    for (const LuaCase& c : kLuaCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        EXPECT_EQ(run(c.code), expand(c.result, root));
    }
    struct stat st {};
    EXPECT_EQ(::stat(tree.path("m/x").c_str(), &st), 0) << "os.remove must not have reached the file";
    EXPECT_EQ(::stat(tree.path("a/f").c_str(), &st), 0) << "os.rename must not have moved the file";
}

TEST_F(GuardTree, NumbersAsPathsAreCheckedLikeTheirText) {
    // io.open(7) opens the file "7" of the working directory, which is the
    // mount point here.
    tree.write("7/f", "");
    char saved[PATH_MAX];
    ASSERT_TRUE(::getcwd(saved, sizeof saved));
    ASSERT_EQ(::chdir(root.c_str()), 0);
    const sk::MountGuard guard(root + "/7", root);
    sk::SkState state{sk::heapAllocator(), "."};
    auto l = sk::initLuaState(state);
    ASSERT_TRUE(l);
    sk::installMountGuard(l->get(), guard);
    const char code[] = "local f, msg = io.open(7) return msg";
    ASSERT_EQ(luaL_loadstring(l->get(), code) || lua_pcall(l->get(), 0, 1, 0), 0);
    EXPECT_EQ(sk::luaToString(l->get(), -1), "7: is inside the mounted tree");
    ASSERT_EQ(::chdir(saved), 0);
}

}  // namespace
