// Attributes and listings of the mounted tree, seen through stat, readdir and
// ordinary programs (ls, find).
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class Tree : public e2e::FuseTest {};

std::set<std::string> lineSet(const std::string& text) {
    std::set<std::string> s;
    for (auto& l : e2e::lines(text)) s.insert(l);
    return s;
}

const char* kRowsScript = R"lua(
sk.addString('motd', 'Welcome <% opt.who %>\n')
sk.opt.who = 'admin'
sk.addFile('tool')                       -- copied, 0755
sk.addFile('secret.txt')                 -- copied, 0640
sk.addFile('run.sh.skt')                 -- template, sets 755
sk.addFile('bare.skt', 'cfg/a/b/c.conf') -- template in nested directories
sk.addFile('gone.txt')                   -- source missing
sk.addString('cfg/a/d.conf', 'd')
sk.addString('_skfs/eval', 'hidden by the eval file')
)lua";

const e2e::Files kRowsFiles = {
    {"site.lua", {kRowsScript}},
    {"tool", {"#!/bin/sh\necho tool\n", 0755}},
    {"secret.txt", {"0123456789", 0640}},
    {"run.sh.skt", {"<! tmpl:setMode('755') !>#!/bin/sh\necho run\n"}},
    {"bare.skt", {"plain template\n", 0600}},
};

TEST_F(Tree, AttributesOfEveryKindOfEntry) {
    e2e::Mount m({.files = kRowsFiles});
    ASSERT_TRUE(m.waitMounted());

    struct Row {
        const char* path;
        const char* attrs;
    } rows[] = {
        {"", "dir 555 nlink=2 size=0"},
        {"_skfs", "dir 555 nlink=2 size=0"},
        {"_skfs/eval", "file 644 nlink=1 size=0"},
        {"motd", "file 444 nlink=1 size=0"},   // template: size 0 whatever it renders
        {"tool", "file 555 nlink=1 size=20"},  // copied: source size, mode masked with 0555
        {"secret.txt", "file 440 nlink=1 size=10"},
        {"run.sh", "file 555 nlink=1 size=0"},  // the template's mode 0755, masked
        {"cfg", "dir 555 nlink=2 size=0"},
        {"cfg/a", "dir 555 nlink=2 size=0"},
        {"cfg/a/b", "dir 555 nlink=2 size=0"},
        {"cfg/a/b/c.conf", "file 444 nlink=1 size=0"},  // not the source's 0600
        {"cfg/a/d.conf", "file 444 nlink=1 size=0"},
        {"gone.txt", "EIO"},
        {"nothing", "ENOENT"},
        {"cfg/nothing", "ENOENT"},
        {"motd/below", "ENOTDIR"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path(r.path)); }), r.attrs);
    }
    const std::string owner =
        "uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) + " times=0 ino=1";
    for (const char* p : {"", "_skfs", "_skfs/eval", "motd", "tool", "cfg/a"}) {
        SCOPED_TRACE(p);
        // FUSE numbers the inodes itself; everything else stays zero.
        EXPECT_EQ(e2e::probe([&] { return e2e::ownerAndTimes(m.path(p)); }), owner);
    }
    // The eval file hides a declaration of the same path.
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("_skfs/eval")); }), "!EACCES");

    EXPECT_EQ(m.unmount(), Exited(0));
    const auto log = m.stderrLines();
    EXPECT_THAT(log, Contains("E: getting file meta: error.FileNotFound"));
    // Attributes of a template come from rendering it once.
    EXPECT_THAT(log, Contains("I: generating run.sh"));
}

// Sizes are computed once per mount: a growing source keeps the first
// answer even when the kernel is made to ask again, after an eval too.
// Content is produced on every open. (A template's mode after an eval:
// eval_test.cpp.)
TEST_F(Tree, AttributesAreComputedOnce) {
    e2e::Mount m({.files = {
                      {"site.lua", {"sk.addFile('grow.txt')\n"}},
                      {"grow.txt", {"12345"}},
                  }});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path("grow.txt")); }), "file 444 nlink=1 size=5");

    {
        std::ofstream f(m.workspace().path("grow.txt"), std::ios::app);
        f << "6789";
    }
    ASSERT_EQ(e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {"sk.opt.x = 1"}); }), "0");
    EXPECT_EQ(e2e::probe([&] { return e2e::statxSyncLine(m.path("grow.txt")); }), "file 444 nlink=1 size=5");
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("grow.txt")); }), "123456789");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// A missing source is an I/O error each time (nothing is cached), and the
// file stays listed.
TEST_F(Tree, MissingSourceStaysListedAndIsRetried) {
    e2e::Mount m({.files = {{"site.lua", {"sk.addFile('later.txt')"}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::statxSyncLine(m.path("later.txt")); }), "EIO");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path()); }), ". .. _skfs later.txt");
    m.workspace().write({{"later.txt", {"now here"}}});
    EXPECT_EQ(e2e::probe([&] { return e2e::statxSyncLine(m.path("later.txt")); }), "file 444 nlink=1 size=8");
    EXPECT_EQ(m.unmount(), Exited(0));
    int n = 0;
    for (const auto& l : m.stderrLines()) n += l == "E: getting file meta: error.FileNotFound";
    EXPECT_EQ(n, 1);
}

TEST_F(Tree, ListingsAsSets) {
    e2e::Mount m({.files = {{"site.lua", {R"lua(
sk.addString('a/b.conf', 'x')
sk.addString('c.conf', 'x')
sk.addString('a/deep/er/f', 'x')
sk.addString('_skfs/other', 'never listed in _skfs')
sk.addString('file', 'a file that is also a parent')
sk.addString('file/child', 'x')
)lua"}}}});
    ASSERT_TRUE(m.waitMounted());
    struct Row {
        const char* dir;
        const char* names;
    } rows[] = {
        {"", ". .. _skfs a c.conf file file"},  // "file" is both a directory and a declared file
        {"a", ". .. b.conf deep"},
        {"a/deep", ". .. er"},
        {"a/deep/er", ". .. f"},
        {"_skfs", ". .. eval log"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dir);
        EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path(r.dir)); }), r.names);
    }
    // A path that is both is reported as the file.
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path("file")); }), "file 444 nlink=1 size=0");

    // Ordinary programs agree.
    auto ls = m.sh("ls -a " + m.path("a"));
    EXPECT_EQ(ls.status, Exited(0)) << ls.err;
    EXPECT_EQ(lineSet(ls.out), (std::set<std::string>{".", "..", "b.conf", "deep"}));
    auto find = m.sh("cd " + m.path() + " && find . -path ./file -prune -print -o -print");
    EXPECT_EQ(find.status, Exited(0)) << find.err;
    EXPECT_EQ(lineSet(find.out),
              (std::set<std::string>{".", "./_skfs", "./_skfs/eval", "./_skfs/log", "./a", "./a/b.conf", "./a/deep",
                                     "./a/deep/er", "./a/deep/er/f", "./c.conf", "./file"}));
    auto lsl = m.sh("ls -la " + m.path());
    EXPECT_EQ(lsl.status, Exited(0)) << lsl.err;
    EXPECT_THAT(lsl.out, HasSubstr("dr-xr-xr-x 2 "));
    EXPECT_THAT(lsl.out, HasSubstr("-r--r--r-- 1 "));
    EXPECT_EQ(m.unmount(), Exited(0));
}

// Declared paths that are not in the relative form are unreachable; they
// must not break the listing of the directory they would appear in (the
// kernel rejects a whole listing that holds an empty name or one with '/').
TEST_F(Tree, MalformedDeclaredPathsDoNotBreakListings) {
    e2e::Mount m({.files = {{"site.lua", {R"lua(
sk.addString('/x.conf', 'leading slash')
sk.addString('a//b', 'double slash')
sk.addString('trail/', 'trailing slash')
sk.addString('', 'empty')
sk.addString('d/e/', 'trailing slash below a directory')
sk.addString('ok.conf', 'fine')
)lua"}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path()); }), ". .. _skfs d ok.conf");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("d")); }), ". ..");
    auto ls = m.sh("ls -la " + m.path() + " " + m.path("d"));
    EXPECT_EQ(ls.status, Exited(0)) << ls.err;
    for (const char* p : {"x.conf", "a", "a/b", "trail", "d/e"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path(p)); }), "ENOENT");
    }
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("ok.conf")); }), "fine");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// A path of 4096 bytes or more anywhere in the tree makes listings fail
// with ENOMEM, except the listing of "_skfs".
TEST_F(Tree, OverlongPathFailsListings) {
    e2e::Mount m({.files = {{"site.lua",
                             {"sk.addString('short', 'x')\n"
                              "sk.addString('long/' .. string.rep('n', 4100), 'x')\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path()); }), "ENOMEM");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("long")); }), "ENOMEM");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("_skfs")); }), ". .. eval log");
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("short")); }), "x");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// What each declaration puts in the tree, through the mount: which files
// appear and whether they are copied verbatim or rendered.
struct DeclCase {
    const char* name;
    const char* script;
    std::map<std::string, std::string> files;  // every regular file outside _skfs, with its content
};

const char* kBashrc = "alias ll='ls -l' # <% kept verbatim %>\n";

const DeclCase kDeclCases[] = {
    {"addPath",
     "sk.addPath('dots')",
     {{"dots/.bashrc", kBashrc}, {"dots/vimrc", "set ts=4\n"}, {"dots/sub/inner", "inner ok\n"}}},
    {"addPath_empty_target",
     "sk.addPath('dots', '')",
     {{".bashrc", kBashrc}, {"vimrc", "set ts=4\n"}, {"sub/inner", "inner ok\n"}}},
    {"addPath_slash_target",
     "sk.addPath('dots', 'etc/')",
     {{"etc/.bashrc", kBashrc}, {"etc/vimrc", "set ts=4\n"}, {"etc/sub/inner", "inner ok\n"}}},
    // The outputs are "./.bashrc" and so on: not the relative form, so
    // nothing of them can be reached.
    {"addPath_dot_target", "sk.addPath('dots', '.')", {}},
    {"addFile_template", "sk.addFile('dots/vimrc.skt')", {{"dots/vimrc", "set ts=4\n"}}},
    {"addFile_copy", "sk.addFile('dots/.bashrc')", {{"dots/.bashrc", kBashrc}}},
    {"addFile_template_as_skt", "sk.addFile('dots/vimrc.skt', 'b.skt')", {{"b.skt", "set ts=4\n"}}},
    {"addFile_copy_as_skt", "sk.addFile('dots/.bashrc', 'b.skt')", {{"b.skt", kBashrc}}},
    {"addString", "sk.addString('motd', 'hi <% 6 * 7 %>')", {{"motd", "hi 42"}}},
    {"replace_text_by_file", "sk.addString('a', 'text <% 1 %>'); sk.addFile('dots/.bashrc', 'a')", {{"a", kBashrc}}},
    {"replace_file_by_text", "sk.addFile('dots/.bashrc', 'a'); sk.addString('a', 'text <% 1 %>')", {{"a", "text 1"}}},
};

class Declarations : public e2e::FuseTest, public ::testing::WithParamInterface<DeclCase> {};

TEST_P(Declarations, ShowInTheTree) {
    e2e::Mount m({.files = {
                      {"site.lua", {GetParam().script}},
                      {"dots/.bashrc", {kBashrc}},
                      {"dots/vimrc.skt", {"set ts=<% 2 * 2 %>\n"}},
                      {"dots/sub/inner.skt", {"inner <% 'ok' %>\n"}},
                  }});
    ASSERT_TRUE(m.waitMounted());
    auto find = m.sh("cd mnt && find . -path ./_skfs -prune -o -type f -print");
    ASSERT_EQ(find.status, Exited(0)) << find.err;
    std::map<std::string, std::string> seen;
    for (const auto& f : e2e::lines(find.out)) {
        const std::string rel = f.substr(2);
        seen[rel] = e2e::probe([&] { return e2e::readAll(m.path(rel)); });
    }
    EXPECT_EQ(seen, GetParam().files);
    EXPECT_EQ(m.unmount(), Exited(0));
}

INSTANTIATE_TEST_SUITE_P(Table, Declarations, ::testing::ValuesIn(kDeclCases),
                         [](const ::testing::TestParamInfo<DeclCase>& i) { return std::string(i.param.name); });

// Declaration errors reach the script as Lua errors it can catch; here the
// script passes the messages on through a template.
TEST_F(Tree, DeclarationErrorsAreCatchable) {
    e2e::Mount m({.files = {
                      {"site.lua", {R"lua(
local function try(f)
  local ok, e = pcall(f)
  return tostring(ok) .. ' ' .. tostring(e)
end
sk.opt.notdir = try(function() sk.addPath('plain.txt') end)
sk.opt.missing = try(function() sk.addPath('nope') end)
sk.opt.nilarg = try(function() sk.addFile('x.skt', nil) end)
sk.addString('errors', 'notdir=<% opt.notdir %>\nmissing=<% opt.missing %>\nnilarg=<% opt.nilarg %>\n')
)lua"}},
                      {"plain.txt", {"not a directory"}},
                  }});
    ASSERT_TRUE(m.waitMounted());
    const std::string out = e2e::probe([&] { return e2e::readAll(m.path("errors")); });
    EXPECT_THAT(out, ::testing::StartsWith("notdir=false Host Error: NotDir\nmissing=false Host Error: FileNotFound\n"
                                           "nilarg=false "));
    EXPECT_THAT(out, HasSubstr(":8: bad argument #2 to 'addFile' (string expected, got nil)\n"));
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path()); }), ". .. _skfs errors");
    EXPECT_EQ(m.unmount(), Exited(0));
}

}  // namespace
