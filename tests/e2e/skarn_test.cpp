// The skarn program without a mount: its command line, check, render and
// cat, run for real on skarn files in a temporary directory.
#include "fault_helpers.hpp"
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Exited;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSkarn = SKARN_BINARY;

// Every run starts in the workspace root, so "site.lua" and "out" can be given as relative paths,
// and files that the Lua code opens by a bare name are looked up there too. Each call is a new
// process: options set by one --eval do not carry over to the next call.
e2e::RunResult skarn(const e2e::Workspace& ws, std::vector<std::string> args) {
    args.insert(args.begin(), kSkarn);
    return e2e::runProgram(args, {.cwd = ws.root(), .timeout = 30s});
}

// How often `needle` starts a line of `text`.
std::size_t linesStartingWith(const std::string& text, const std::string& needle) {
    // Counts whole lines by their beginning, so the same words in the middle of another message do
    // not add to the count.
    std::size_t n = 0;
    for (const std::string& line : e2e::lines(text))
        if (line.starts_with(needle)) ++n;
    return n;
}

// One command line and what it must give. An empty out or err asks for nothing, since every string
// contains the empty one; the test adds its own rules for streams that must stay empty.
struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* out;  // standard output holds it
    const char* err;  // standard error holds it
};

// 'bad' fails only when it is generated, so the skarn file itself loads and 'good' can still be
// shown. broken.lua fails earlier, as it is not Lua at all. The doubled backslash leaves \n for
// Lua to turn into a newline.
const e2e::Files kSmallSite = {
    {"site.lua", {"sk.opt.n = 1\n"
                  "sk.addString('good', 'n=<% opt.n %>\\n')\n"
                  "sk.addString('bad', '<% error(\"boom\") %>')\n"}},
    {"broken.lua", {"this is not lua\n"}},
};

TEST(SkarnCommandLine, ExitStatusesAndStreams) {
    // Status 2 is for a command line that cannot be carried out: wrong usage, an undeclared path,
    // a directory that is no mount. Status 1 is for a skarn file, an eval or a template that
    // failed or could not be read.
    const std::vector<StatusCase> cases = {
        {"no subcommand", {}, 2, "", "usage: skarn check"},
        {"unknown subcommand", {"bogus"}, 2, "", "skarn: unknown subcommand bogus"},
        {"unknown option", {"--bogus"}, 2, "", "skarn: unknown option --bogus"},
        {"unknown option of a subcommand", {"check", "site.lua", "--nope"}, 2, "", "usage: skarn check"},
        {"--eval without code", {"cat", "site.lua", "good", "--eval"}, 2, "", "--eval needs the code"},
        {"check without a skarn file", {"check"}, 2, "", "check takes one SKARNFILE"},
        {"render with one argument", {"render", "site.lua"}, 2, "", "usage: skarn render"},
        {"eval without a mount point", {"eval"}, 2, "", "usage: skarn eval"},
        {"--help", {"--help"}, 0, "Subcommands:", ""},
        {"-h", {"-h"}, 0, "Subcommands:", ""},
        {"help of a subcommand", {"help", "render"}, 0, "usage: skarn render SKARNFILE DIR", ""},
        {"--help of a subcommand", {"cat", "--help"}, 0, "usage: skarn cat SKARNFILE PATH", ""},
        {"help of no subcommand", {"help", "nope"}, 2, "", "no subcommand nope"},
        {"--version", {"--version"}, 0, "LuaJIT", ""},
        {"check, a file fails", {"check", "site.lua"}, 1, "2 files: 1 ok, 1 failed", "generating 'bad'"},
        {"check, the skarn file fails", {"check", "broken.lua"}, 1, "", "Failed to execute the skarn file."},
        {"check, no skarn file", {"check", "missing.lua"}, 1, "", "missing.lua"},
        {"check, --eval fails", {"check", "site.lua", "--eval", "error('stop')"}, 1, "",
         "E: unable to run eval code: [string \"<skfs-eval>\"]:1: stop"},
        {"check, --eval does not load", {"check", "site.lua", "--eval", "x ="}, 1, "", "unable to load eval code"},
        {"cat, good", {"cat", "site.lua", "good"}, 0, "n=1\n", "I: generating good"},
        {"cat, ./good", {"cat", "site.lua", "./good"}, 0, "n=1\n", ""},
        {"cat, failing file", {"cat", "site.lua", "bad"}, 1, "", "E: generating 'bad': error.RunTemplate"},
        {"cat, undeclared path", {"cat", "site.lua", "goood"}, 2, "", "'goood' is not declared; nearest: good"},
        {"cat, the eval file", {"cat", "site.lua", "_skfs/eval"}, 2, "", "is not declared"},
        {"eval, not a mount", {"eval", ".", "sk.opt.n = 2"}, 2, "", "is not a skarnfs mount"},
        {"eval, no such directory", {"eval", "nowhere", "x"}, 2, "", "nowhere: No such file or directory"},
    };
    e2e::Workspace ws(kSmallSite);
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const e2e::RunResult r = skarn(ws, c.args);
        EXPECT_EQ(r.status, Exited(c.status)) << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.out));
        EXPECT_THAT(r.err, HasSubstr(c.err));
        // Usage goes to standard error only; help and versions to standard
        // output only.
        if (c.status == 2) {
            EXPECT_EQ(r.out, "");
        }
        // Picks out the help and version cases. cat is left out because it logs "I: generating
        // good" to standard error even when it succeeds. args[0] is only reached when some output
        // is expected, which is not so for the case without arguments.
        if (std::string_view(c.out).size() > 0 && c.status == 0 && c.args.size() <= 2 && c.args[0] != "cat") {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(SkarnCommandLine, VersionNamesTheLibraries) {
    e2e::Workspace ws;
    const e2e::RunResult r = skarn(ws, {"--version"});
    ASSERT_EQ(r.status, Exited(0));
    const auto out = e2e::lines(r.out);
    // The count is asserted first because the lines are then read by index. The version of skarn
    // is matched exactly and has to change here with the program's; for the libraries only the
    // leading part or the form of the number is fixed.
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], "skarn 0.1.0");
    EXPECT_THAT(out[1], ::testing::StartsWith("LuaJIT 2."));
    EXPECT_THAT(out[2], ::testing::MatchesRegex("libfuse 3\\.[0-9]+\\.[0-9]+"));
}

// Every kind of failure in one tree: each is reported once, with the lines
// a mount logs for it, and the summary counts them.
TEST(SkarnCheck, ReportsEachFailureOnce) {
    // Six of the eight files fail, each at a different point: a source that is missing, a
    // directory in place of a file, a tag that is not closed, Lua that does not compile, Lua that
    // raises an error, and an error inside a template file. t.skt is declared without a name of
    // its own and so appears as t.
    e2e::Workspace ws({
        {"site.lua", {"sk.addString('a/good', 'fine\\n')\n"
                      "sk.addFile('missing.txt')\n"
                      "sk.addFile('adir', 'asdir')\n"
                      "sk.addString('syntax', 'a <% x')\n"
                      "sk.addString('load', '<% 1 + %>')\n"
                      "sk.addString('run', '<% error(\"boom\") %>')\n"
                      "sk.addFile('t.skt')\n"
                      "sk.addFile('plain.txt')\n"}},
        {"adir/inside", {"x"}},
        {"t.skt", {"line one\n<% nope.field %>\n"}},
        {"plain.txt", {"plain\n"}},
    });
    const e2e::RunResult r = skarn(ws, {"check", "site.lua"});
    EXPECT_EQ(r.status, Exited(1));
    // Path order, each failed path once, then the summary.
    EXPECT_EQ(r.out,
              "failed: asdir\nfailed: load\nfailed: missing.txt\nfailed: run\nfailed: syntax\nfailed: t\n"
              "8 files: 2 ok, 6 failed\n");
    const struct {
        const char* path;
        const char* line;
        const char* context;
    } failures[] = {
        {"asdir", "E: generating 'asdir': error.IsDir", "E: 'asdir' is a copy of 'adir' (adir)"},
        {"missing.txt", "E: generating 'missing.txt': error.FileNotFound", "E: 'missing.txt' is a copy of"},
        {"syntax", "E: generating 'syntax': error.UnclosedDelimeter", "E: syntax:1:3: a <% x"},
        {"load", "E: generating 'load': error.LoadTemplate", "E: load:1: <% 1 + %>"},
        {"run", "E: generating 'run': error.RunTemplate", "E: failed to run template: [string \"run\"]:1: boom"},
        {"t", "E: generating 't': error.RunTemplate", "E: t.skt:2: <% nope.field %>"},
    };
    const std::vector<std::string> log = e2e::lines(r.err);
    // The index of the first log line that begins with the given text, so that the order of two
    // messages can be compared as numbers.
    const auto at = [&log](const std::string& start) {
        return std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); }) -
               log.begin();
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(linesStartingWith(r.err, f.line), 1u) << r.err;
        EXPECT_EQ(linesStartingWith(r.err, f.context), 1u) << r.err;
        // One order for every failure: what went wrong in the template
        // first, then the failure's line, then how the path is declared.
        const bool templateFault = std::string_view(f.context).find(" is a copy of") == std::string_view::npos;
        // The two failed copies have no line about a template. Their context is the declaration
        // line itself, which comes after the failure, so this order does not apply to them.
        if (templateFault) {
            EXPECT_LT(at(f.context), at(f.line)) << r.err;
        }
        // The declaration line follows directly, with nothing logged in between. For 'syntax' the
        // three lines are the one with syntax:1:3, then "E: generating 'syntax'", then "E:
        // 'syntax' is".
        EXPECT_TRUE(log[static_cast<std::size_t>(at(f.line)) + 1].starts_with("E: '" + std::string(f.path) + "' is "))
            << r.err;
    }
    EXPECT_THAT(e2e::lines(r.err), Contains("I: generating a/good"));
}

TEST(SkarnCheck, AllGoodIsStatusZeroAndTheEvalsRunInOrder) {
    e2e::Workspace ws(e2e::Files{{"site.lua", {"sk.opt.list = {}\n"
                                     "sk.addString('x', '<% table.concat(opt.list, \",\") %>')\n"}}});
    // The first two evals add 'a' and 'b' to the list, and the third raises an error unless it
    // then reads "ab", so status 0 proves both that all of them ran and in which order. The middle
    // one uses the --eval=CODE form, which must mix with the two-argument form.
    const e2e::RunResult r =
        skarn(ws, {"check", "site.lua", "--eval", "table.insert(sk.opt.list, 'a')", "--eval=table.insert(sk.opt.list, 'b')",
                   "--eval", "assert(table.concat(sk.opt.list) == 'ab')"});
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out, "1 file: 1 ok, 0 failed\n");
}

// ---- cat ------------------------------------------------------------------

TEST(SkarnCat, PreviewsWithOtherOptions) {
    e2e::Workspace ws({
        {"site.lua", {"sk.opt.env = 'dev'\nsk.opt.n = 1\nsk.addFile('app.conf.skt')\n"}},
        {"app.conf.skt", {"env=<% opt.env %> n=<% opt.n %>\n"}},
    });
    // The last case needs both evals in order: n goes from 1 to 5 and then to 10, while env keeps
    // the value from the skarn file.
    const struct {
        std::vector<std::string> evals;
        const char* out;
    } cases[] = {
        {{}, "env=dev n=1\n"},
        {{"--eval", "sk.opt.env = 'prod'"}, "env=prod n=1\n"},
        {{"--eval", "sk.opt.n = 5", "--eval", "sk.opt.n = sk.opt.n * 2"}, "env=dev n=10\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"cat", "site.lua", "app.conf"};
        args.insert(args.end(), c.evals.begin(), c.evals.end());
        const e2e::RunResult r = skarn(ws, args);
        EXPECT_EQ(r.status, Exited(0)) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(SkarnCat, CopiesBinaryBytesUnchanged) {
    std::string bytes;
    // 7 and 256 have no common factor, so any 256 bytes in a row hold every value once, among them
    // zero, newline and bytes above 127. At 70000 bytes the file is also larger than the 64 KiB
    // that a Linux pipe holds by default, so it cannot pass through in one filling.
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 256);
    e2e::Workspace ws(e2e::Files{{"site.lua", {"sk.addFile('blob.bin')\n"}}, {"blob.bin", {bytes}}});
    const e2e::RunResult r = skarn(ws, {"cat", "site.lua", "blob.bin"});
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    // Compared as a bool so that a failure prints the length and not the binary text.
    EXPECT_TRUE(r.out == bytes) << "got " << r.out.size() << " bytes";
}

// ---- render ---------------------------------------------------------------

struct FileState {
    // Inode and modification time together tell an untouched file from a rewritten one: writing in
    // place changes the time, and replacing the file changes the inode.
    ino_t ino = 0;
    long long mtime_ns = 0;
    mode_t mode = 0;
    // Stays false in the default state, which stands for a path that could not be examined.
    bool exists = false;
};
FileState stateOf(const std::string& path) {
    // lstat describes a symbolic link itself and not what it points to.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    // The time is one number of nanoseconds, so 2 s and 5 ns give 2000000005. The mask drops the
    // file type and keeps the permission bits, so the mode can be compared with 0444 and the like.
    return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
            st.st_mode & 07777, true};
}

const e2e::Files kRenderSite = {
    {"site.lua", {"sk.opt.v = 'one'\n"
                  "sk.addString('top.txt', 'v=<% opt.v %>\\n')\n"
                  "sk.addFile('run.sh')\n"
                  "sk.addFile('conf.skt', 'etc/deep/conf')\n"
                  "if io.open('extra.on') then sk.addString('gone/extra.txt', 'extra\\n') end\n"}},
    {"run.sh", {"#!/bin/sh\necho hi\n", 0755}},
    {"conf.skt", {"<! if opt.fail then error('failing on purpose') end !>conf <% opt.v %>\n"}},
};

TEST(SkarnRender, WritesTheTreeWithTheModesOfAMount) {
    e2e::Workspace ws(kRenderSite);
    const e2e::RunResult r = skarn(ws, {"render", "site.lua", "out"});
    ASSERT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out, "3 files: 3 written, 0 unchanged, 0 removed, 0 failed\n");
    EXPECT_EQ(e2e::fileText(ws.path("out/top.txt")), "v=one\n");
    EXPECT_EQ(e2e::fileText(ws.path("out/run.sh")), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(e2e::fileText(ws.path("out/etc/deep/conf")), "conf one\n");
    // As getattr shows them: no write bits; directories 0755.
    EXPECT_EQ(stateOf(ws.path("out/top.txt")).mode, 0444u);
    // The source is 0755; without its write bits that leaves 0555, so the script stays executable.
    EXPECT_EQ(stateOf(ws.path("out/run.sh")).mode, 0555u);
    EXPECT_EQ(stateOf(ws.path("out/etc")).mode, 0755u);
    EXPECT_EQ(stateOf(ws.path("out/etc/deep")).mode, 0755u);
    // Nothing but the tree and the manifest.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(ws.path("out")))
        names.push_back(fs::relative(e.path(), ws.path("out")).string());
    // Directory iteration has no fixed order. After sorting, the manifest comes first because a
    // dot sorts before the letters.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre(".skarn-manifest", "etc", "etc/deep", "etc/deep/conf", "run.sh", "top.txt"));
}

TEST(SkarnRender, ASecondRunRewritesNothing) {
    e2e::Workspace ws(kRenderSite);
    ASSERT_EQ(skarn(ws, {"render", "site.lua", "out"}).status, Exited(0));
    // The order matters below, where before[0] is used for top.txt and before[1] for run.sh.
    const std::vector<std::string> files = {"out/top.txt", "out/run.sh", "out/etc/deep/conf"};
    std::vector<FileState> before;
    for (const auto& f : files) before.push_back(stateOf(ws.path(f)));
    std::this_thread::sleep_for(20ms);  // a rewrite would get a later mtime
    const e2e::RunResult again = skarn(ws, {"render", "site.lua", "out"});
    ASSERT_EQ(again.status, Exited(0)) << again.err;
    EXPECT_EQ(again.out, "3 files: 0 written, 3 unchanged, 0 removed, 0 failed\n");
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const FileState now = stateOf(ws.path(files[i]));
        EXPECT_EQ(now.ino, before[i].ino);
        EXPECT_EQ(now.mtime_ns, before[i].mtime_ns);
    }
    // A changed option rewrites exactly the files it changes.
    const e2e::RunResult changed = skarn(ws, {"render", "site.lua", "out", "--eval", "sk.opt.v = 'two'"});
    ASSERT_EQ(changed.status, Exited(0)) << changed.err;
    // top.txt and conf both print opt.v and are written again; run.sh does not depend on it.
    EXPECT_EQ(changed.out, "3 files: 2 written, 1 unchanged, 0 removed, 0 failed\n");
    EXPECT_EQ(stateOf(ws.path("out/run.sh")).ino, before[1].ino);
    // Another inode shows that a new file took over the name, and that the old one was not written
    // in place.
    EXPECT_NE(stateOf(ws.path("out/top.txt")).ino, before[0].ino);
    EXPECT_EQ(e2e::fileText(ws.path("out/top.txt")), "v=two\n");
    // A mode changed by hand is put back.
    ASSERT_EQ(::chmod(ws.path("out/run.sh").c_str(), 0700), 0);
    ASSERT_EQ(skarn(ws, {"render", "site.lua", "out", "--eval", "sk.opt.v = 'two'"}).status, Exited(0));
    EXPECT_EQ(stateOf(ws.path("out/run.sh")).mode, 0555u);
}

TEST(SkarnRender, AFailingFileKeepsWhatTheDirectoryHad) {
    e2e::Workspace ws(kRenderSite);
    ASSERT_EQ(skarn(ws, {"render", "site.lua", "out"}).status, Exited(0));
    const FileState before = stateOf(ws.path("out/etc/deep/conf"));
    // Both options change at once, so conf would have had new text if it had not failed. That
    // gives one file of each kind: top.txt written, run.sh unchanged, conf failed.
    const e2e::RunResult r =
        skarn(ws, {"render", "site.lua", "out", "--eval", "sk.opt.fail = true", "--eval", "sk.opt.v = 'two'"});
    EXPECT_EQ(r.status, Exited(1));
    EXPECT_EQ(r.out, "3 files: 1 written, 1 unchanged, 0 removed, 1 failed\n");
    EXPECT_EQ(linesStartingWith(r.err, "E: generating 'etc/deep/conf': error.RunTemplate"), 1u) << r.err;
    EXPECT_EQ(e2e::fileText(ws.path("out/etc/deep/conf")), "conf one\n");
    // The same inode shows that the old file was left in place, and not removed and restored.
    EXPECT_EQ(stateOf(ws.path("out/etc/deep/conf")).ino, before.ino);
    // Still its own: once it no longer fails and is no longer declared... it
    // is removed like any file it wrote.
    const e2e::RunResult fixed = skarn(ws, {"render", "site.lua", "out", "--eval", "sk.opt.v = 'two'"});
    EXPECT_EQ(fixed.status, Exited(0)) << fixed.err;
    EXPECT_EQ(e2e::fileText(ws.path("out/etc/deep/conf")), "conf two\n");
}

TEST(SkarnRender, RemovesWhatItWroteAndOnlyThat) {
    e2e::Workspace ws(kRenderSite);
    // These files exist before the first render, one of them in etc, a directory that the render
    // uses too. Neither is in its manifest.
    ws.write({{"out/mine.txt", {"the user's own\n"}}, {"out/etc/local.conf", {"local\n"}}});
    ws.write({{"extra.on", {""}}});
    ASSERT_EQ(skarn(ws, {"render", "site.lua", "out"}).status, Exited(0));
    ASSERT_EQ(e2e::fileText(ws.path("out/gone/extra.txt")), "extra\n");
    // Without extra.on the condition in site.lua is false, and the fourth file is no longer
    // declared.
    ASSERT_EQ(::unlink(ws.path("extra.on").c_str()), 0);

    // Not declared any more: removed, and the directory made for it too.
    const e2e::RunResult r = skarn(ws, {"render", "site.lua", "out"});
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    // The three files are those still declared; the removed one is counted apart from them.
    EXPECT_EQ(r.out, "3 files: 0 written, 3 unchanged, 1 removed, 0 failed\n");
    EXPECT_FALSE(stateOf(ws.path("out/gone/extra.txt")).exists);
    // Only the rendered file was in this directory, so it is empty after the removal and can go as
    // well.
    EXPECT_FALSE(stateOf(ws.path("out/gone")).exists);
    EXPECT_EQ(e2e::fileText(ws.path("out/mine.txt")), "the user's own\n");
    EXPECT_EQ(e2e::fileText(ws.path("out/etc/local.conf")), "local\n");

    // A written file that the user replaced with a file of their own is no
    // longer the render's: it stays, and so does the directory holding it.
    ws.write({{"extra.on", {""}}});
    ASSERT_EQ(skarn(ws, {"render", "site.lua", "out"}).status, Exited(0));
    ASSERT_EQ(::unlink(ws.path("extra.on").c_str()), 0);
    // The rendered file has no write bits. Unlinking it first makes the replacement a new file
    // with contents that the render never wrote.
    ASSERT_EQ(::unlink(ws.path("out/gone/extra.txt").c_str()), 0);
    ws.write({{"out/gone/extra.txt", {"replaced\n"}}, {"out/gone/note", {"note\n"}}});
    const e2e::RunResult kept = skarn(ws, {"render", "site.lua", "out"});
    EXPECT_EQ(kept.status, Exited(0)) << kept.err;
    // Leaving the file is reported but is not a failure, so the status stays 0.
    EXPECT_THAT(kept.err, HasSubstr("leaving 'gone/extra.txt'"));
    EXPECT_EQ(e2e::fileText(ws.path("out/gone/extra.txt")), "replaced\n");
    EXPECT_EQ(e2e::fileText(ws.path("out/gone/note")), "note\n");

    // Without its manifest, a render removes nothing.
    ws.write({{"extra.on", {""}}});
    ASSERT_EQ(skarn(ws, {"render", "site.lua", "out2"}).status, Exited(0));
    ASSERT_EQ(::unlink(ws.path("extra.on").c_str()), 0);
    ASSERT_EQ(::unlink(ws.path("out2/.skarn-manifest").c_str()), 0);
    const e2e::RunResult none = skarn(ws, {"render", "site.lua", "out2"});
    EXPECT_EQ(none.status, Exited(0)) << none.err;
    EXPECT_EQ(e2e::fileText(ws.path("out2/gone/extra.txt")), "extra\n");
}

TEST(SkarnRender, NeverWritesThroughASymbolicLink) {
    e2e::Workspace ws(kRenderSite);
    ws.mkdir("out");
    ws.mkdir("elsewhere");
    // out/etc leads to a directory outside the output, so following the link would put deep/conf
    // into elsewhere.
    ASSERT_EQ(::symlink(ws.path("elsewhere").c_str(), ws.path("out/etc").c_str()), 0);
    const e2e::RunResult r = skarn(ws, {"render", "site.lua", "out"});
    EXPECT_EQ(r.status, Exited(1));
    // The message names etc, the component at which the write stopped, and not just the whole
    // path.
    EXPECT_THAT(r.err, HasSubstr("E: writing 'etc/deep/conf': etc:"));
    // Empty means that not even the directory deep was made behind the link.
    EXPECT_TRUE(fs::is_empty(ws.path("elsewhere")));
    // One refused path does not stop the files that can be written.
    EXPECT_EQ(e2e::fileText(ws.path("out/top.txt")), "v=one\n");
}

TEST(SkarnRender, TheSkarnFileFailingTouchesNothing) {
    e2e::Workspace ws(e2e::Files{{"site.lua", {"error('no')\n"}}});
    const e2e::RunResult r = skarn(ws, {"render", "site.lua", "out"});
    EXPECT_EQ(r.status, Exited(1));
    // The skarn file runs before the output directory is made, so a failure there leaves no empty
    // directory behind.
    EXPECT_FALSE(stateOf(ws.path("out")).exists);
}

// A reader that opens and reads the file again and again while renders
// replace it sees one whole version or the other, never a part or nothing.
TEST(SkarnRender, AReaderNeverSeesAPartialOrMissingFile) {
    e2e::Workspace ws(e2e::Files{{"site.lua", {"sk.opt.c = 'a'\nsk.opt.n = 300000\n"
                                     "sk.addString('big', '<% string.rep(opt.c, opt.n) %>')\n"}}});
    ASSERT_EQ(skarn(ws, {"render", "site.lua", "out"}).status, Exited(0));
    // The two versions differ in letter and in length, so a short read or a mixture of both
    // matches neither of them.
    const std::string a(300000, 'a'), b(200000, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    // A plain string is enough: only the reader writes it, and the main thread looks at it after
    // join.
    std::string badSample;
    std::thread reader([&] {
        const std::string path = ws.path("out/big");
        while (!stop.load()) {
            // The path is opened anew on each pass, so the reader meets whatever file holds the
            // name at that moment.
            std::ifstream f(path, std::ios::binary);
            if (!f) {
                // The count goes up each time, but only the first bad read finds it at 0 and
                // leaves its description.
                if (bad++ == 0) badSample = "missing";
                continue;
            }
            std::stringstream ss;
            ss << f.rdbuf();
            const std::string got = ss.str();
            // The increment comes last in the condition, so a good read never reaches it.
            if (got != a && got != b && bad++ == 0) badSample = std::to_string(got.size()) + " bytes";
            ++reads;
        }
    });
    // The directory starts with the 'a' version and the first pass writes 'b', so each of the ten
    // runs really replaces the file.
    for (int i = 0; i < 10; ++i) {
        const bool even = i % 2 == 0;
        const e2e::RunResult r =
            skarn(ws, {"render", "site.lua", "out", "--eval", even ? "sk.opt.c = 'b'; sk.opt.n = 200000" : "sk.opt.c = 'a'"});
        // An ASSERT here would leave the function while the reader is still running, and
        // destroying a std::thread that has not been joined ends the whole program.
        EXPECT_EQ(r.status, Exited(0)) << r.err;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "first bad read: " << badSample;
    // Without a completed read, a bad count of 0 would prove nothing.
    EXPECT_GT(reads.load(), 0);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(ws.path("out")))
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp")));
}

// Ctrl-C interrupts a template that never ends: the run stops as the signal
// says, and a render keeps what it wrote and its manifest.
TEST(SkarnSignals, AnInterruptStopsARunawayTemplate) {
    // The template for b looks for spin.on while it is being generated, so the same skarn file can
    // end normally or loop forever. Files are generated in path order, so a is finished before b
    // starts to spin.
    e2e::Workspace ws(e2e::Files{{"site.lua", {"sk.addString('a', 'first\\n')\n"
                                               "sk.addString('b', '<! if io.open(\"spin.on\") then while true do end end !>b\\n')\n"}}});
    for (const char* sub : {"check", "render"}) {
        SCOPED_TRACE(sub);
        // A full render without spin.on comes first in each round, so there is a finished b and a
        // manifest that the interrupted run could damage.
        ASSERT_TRUE(skarn(ws, {"render", "site.lua", "out"}).status == Exited(0));
        ws.write({{"spin.on", {""}}});
        std::vector<std::string> argv = {kSkarn, sub, "site.lua"};
        if (std::string_view(sub) == "render") argv.push_back("out");
        e2e::Child c({.program = kSkarn, .argv = argv, .cwd = ws.root()});
        ASSERT_TRUE(c.started());
        // The signal has to arrive while the template is running. The log line for b shows that
        // the run has got that far; a signal sent at once could hit the program during its start.
        ASSERT_TRUE(e2e::eventually([&] { return c.err().find("I: generating b") != std::string::npos; }, 10s))
            << c.err();
        c.signal(SIGINT);
        // The shell convention for a program ended by a signal: 128 plus 2 for SIGINT gives 130.
        EXPECT_EQ(c.wait(10s), Exited(128 + SIGINT)) << c.err();
        EXPECT_THAT(c.err(), HasSubstr("interrupted by signal 2"));
        EXPECT_EQ(e2e::fileText(ws.path("out/a")), "first\n");
        // This text is from the full render. The interrupted one must neither empty nor remove the
        // file it had not finished.
        EXPECT_EQ(e2e::fileText(ws.path("out/b")), "b\n");
        // The manifest must still list files, or a later render could not tell which ones are its
        // own to remove.
        EXPECT_THAT(e2e::fileText(ws.path("out/.skarn-manifest")), HasSubstr("f "));
        // Without this the full render at the start of the next round would never end.
        ASSERT_EQ(::unlink(ws.path("spin.on").c_str()), 0);
    }
}

// ---- bash completion -------------------------------------------------------

TEST(SkarnCompletion, CompletesSubcommandsFilesAndDeclaredPaths) {
    if (!e2e::haveProgram("bash")) GTEST_SKIP() << "bash is not installed";
    e2e::Workspace ws(e2e::Files{{"site.lua", {"sk.addString('motd', 'hi')\nsk.addString('etc/app.conf', 'x')\n"
                                     "sk.addString('etc/app.json', 'x')\n"}}});
    const std::string completion = std::string(SKARNFS_SOURCE_DIR) + "/contrib/bash-completion/skarn";
    // Does by hand what bash does when Tab is pressed: it fills the COMP_ variables with the
    // cursor at the end of the last word, calls _skarn and prints the replies, one to a line. The
    // directory of the tested binary goes first in PATH, so a completion that calls skarn by name
    // gets that one.
    const auto complete = [&](const std::string& words) {
        const std::string script = "PATH=" + fs::path(kSkarn).parent_path().string() + ":$PATH; . " + completion +
                                   "; COMP_WORDS=(" + words + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); " +
                                   "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _skarn; "
                                   "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
        return e2e::runProgram({"bash", "-c", script}, {.cwd = ws.root()});
    };
    // The words are shell source, so '' gives an empty word to complete: "skarn ''" makes two
    // words, and the index of the current one is 1. The replies pass through sort, so the expected
    // lists are in sorted order whatever order _skarn finds them in.
    const struct {
        const char* words;
        const char* out;
    } cases[] = {
        {"skarn ''", "cat\ncheck\neval\nhelp\nlist\nrender\n"},
        {"skarn c", "cat\ncheck\n"},
        {"skarn --v", "--version\n"},
        {"skarn help r", "render\n"},
        {"skarn check si", "site.lua\n"},
        {"skarn cat site.lua mo", "motd\n"},
        {"skarn cat site.lua etc/app.", "etc/app.conf\netc/app.json\n"},
        {"skarn render site.lua out --e", "--eval\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const e2e::RunResult r = complete(c.words);
        EXPECT_EQ(r.status, Exited(0)) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace

// Without a mount nothing is started and no option is saved; sk.mountpoint
// names the directory that render writes, and nothing for the others.
TEST(SkarnOffline, StartsNothingSavesNothingAndNamesWhereTheFilesGo) {
    // Each feature leaves a trace that can be checked: keepOptions would write opts.json, the
    // spawned command would create a file, and where.txt prints the value of sk.mountpoint.
    e2e::Workspace ws(e2e::Files{
        {"site.lua", {"sk.opt.n = 1\nsk.keepOptions('opts.json')\nsk.spawn('touch spawned', {name = 'toucher'})\n"
                      "sk.addString('where.txt', '<% tostring(sk.mountpoint) %> n=<% opt.n %>')\n"}},
    });
    const e2e::RunResult cat = skarn(ws, {"cat", "site.lua", "where.txt", "--eval", "sk.opt.n = 2"});
    EXPECT_EQ(cat.status, Exited(0)) << cat.err;
    // sk.mountpoint is nil for cat, which tostring turns into the word "nil".
    EXPECT_EQ(cat.out, "nil n=2");
    // The command that was held back is logged as it would have been run, through /bin/sh -c and
    // under the name from the skarn file.
    EXPECT_NE(cat.err.find("I: offline: not starting toucher: /bin/sh -c touch spawned"), std::string::npos) << cat.err;

    const e2e::RunResult render = skarn(ws, {"render", "site.lua", "out", "--eval", "sk.opt.n = 3"});
    ASSERT_EQ(render.status, Exited(0)) << render.err;
    // out is given as a relative path, but the template sees it absolute and with links resolved.
    // canonical needs the directory to exist, so the render's status is asserted before this.
    EXPECT_EQ(e2e::fileText(ws.path("out/where.txt")), fs::canonical(ws.path("out")).string() + " n=3");

    // Looked for after both runs, so this covers cat as well as render.
    EXPECT_FALSE(fs::exists(ws.path("spawned"))) << "a command was started";
    EXPECT_FALSE(fs::exists(ws.path("opts.json"))) << "the options were saved";
}
