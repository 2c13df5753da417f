// The lines that follow a failure and tell the user which file it is about:
// the declaration behind a file that cannot be produced, where a template's
// delimiters go wrong, the path a declaration function failed on, and
// declarations that no listing will show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"
#include "skfs/mount.hpp"

namespace {

using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;

const char* kScript = R"lua(
sk.addFile('missing.txt')
sk.addFile('missing.skt', 'etc/missing')
sk.addFile('/abs/none.skt', 'abs')
sk.addString('inline', 'a\n<% opt.nope.x %>')
sk.addFile('broken.skt')
sk.addFile('stray.skt', 'etc/stray')
sk.addString('unclosed', 'one\n  two <! three')
sk.addString('ok', 'fine')
)lua";

// Replaces every "%r" with the tree's root.
std::string rooted(std::string s, const TempTree& t) {
    for (auto at = s.find("%r"); at != std::string::npos; at = s.find("%r", at + t.root().size()))
        s.replace(at, 2, t.root());
    return s;
}

TEST(FailureContext, LookupsAndOpensNameTheDeclarationAfterTheirLine) {
    TempTree t;
    t.write("broken.skt", "x\n<% (1)) %>\n");
    t.write("stray.skt", "line\n b %> c\n");
    TestFs fs(t, kScript);
    ASSERT_TRUE(fs.ok());
    struct Case {
        const char* path;
        const char* getattr_log;  // "%r": the tree's root
    } cases[] = {
        {"missing.txt",
         "E: getting file meta: error.FileNotFound\nE: 'missing.txt' is a copy of 'missing.txt' (%r/missing.txt)\n"},
        // A template whose source is missing fails before it is rendered.
        {"etc/missing",
         "E: getting file meta: error.FileNotFound\nE: 'etc/missing' is the template 'missing.skt' (%r/missing.skt)\n"},
        {"abs", "E: getting file meta: error.FileNotFound\nE: 'abs' is the template '/abs/none.skt' (/abs/none.skt)\n"},
        {"inline",
         "I: generating inline\n"
         "E: failed to run template: [string \"inline\"]:2: attempt to index field 'nope' (a nil value)\n"
         "E: inline:2: <% opt.nope.x %>\n"
         "E: getting file meta: error.RunTemplate\n"
         "E: 'inline' is the template text given to sk.addString\n"},
        {"broken",
         "I: generating broken\n"
         "E: failed to load template: [string \"broken\"]:2: unexpected symbol near ')'\n"
         "E: broken.skt:2: <% (1)) %>\n"
         "E: getting file meta: error.LoadTemplate\n"
         "E: 'broken' is the template 'broken.skt' (%r/broken.skt)\n"},
        // Delimiter faults: the place, with its column, first, as the place
        // of every other fault of a template.
        {"etc/stray",
         "I: generating etc/stray\n"
         "E: stray.skt:2:4: b %> c\n"
         "E: getting file meta: error.UnexpectedClose\n"
         "E: 'etc/stray' is the template 'stray.skt' (%r/stray.skt)\n"},
        {"unclosed",
         "I: generating unclosed\n"
         "E: unclosed:2:7: two <! three\n"
         "E: getting file meta: error.UnclosedDelimeter\n"
         "E: 'unclosed' is the template text given to sk.addString\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        {
            CaptureStderr cap;
            struct stat st;
            EXPECT_EQ(skfs::getattr(fs.fs(), c.path, &st), -EIO);
            EXPECT_EQ(cap.finish(), rooted(c.getattr_log, t));
        }
        {
            // The open tells the same after its own line.
            CaptureStderr cap;
            std::uint64_t fh = 0;
            EXPECT_EQ(skfs::open(fs.fs(), c.path, O_RDONLY, fs.fs().owner, &fh), -EPERM);
            const std::string log = cap.finish();
            const std::string declared = rooted(c.getattr_log, t);
            const auto at = declared.find("E: getting file meta: ");
            ASSERT_NE(at, std::string::npos);
            const std::string failure = declared.substr(at, declared.find('\n', at) + 1 - at);
            const std::string error = failure.substr(std::string("E: getting file meta: ").size());
            std::string want = declared;
            want.replace(at, failure.size(), "E: generating '" + std::string(c.path) + "': " + error);
            EXPECT_EQ(log, want);
        }
    }
    // A success afterwards tells no stale place.
    CaptureStderr cap;
    struct stat st;
    EXPECT_EQ(skfs::getattr(fs.fs(), "ok", &st), 0);
    EXPECT_EQ(cap.finish(), "I: generating ok\n");
}

TEST(FailureContext, FailingDeclarationsLogThePathTheyWereGiven) {
    TempTree t;
    t.write("plain.txt", "not a directory\n");
    TestFs fs(t, "");
    ASSERT_TRUE(fs.ok());
    struct Case {
        const char* code;
        const char* log;
    } cases[] = {
        {"\nsk.addPath('dotfilez')",
         "E: [string \"<skfs-eval>\"]:2: sk.addPath('dotfilez') failed: error.FileNotFound at %r/dotfilez\n"
         "E: unable to run eval code: Host Error: FileNotFound\n"},
        {"sk.addPath('plain.txt', 'x')",
         "E: [string \"<skfs-eval>\"]:1: sk.addPath('plain.txt') failed: error.NotDir at %r/plain.txt\n"
         "E: unable to run eval code: Host Error: NotDir\n"},
        {"sk.addPath('/no/such')",
         "E: [string \"<skfs-eval>\"]:1: sk.addPath('/no/such') failed: error.FileNotFound at /no/such\n"
         "E: unable to run eval code: Host Error: FileNotFound\n"},
        // Called from no Lua line: no position, and the raised error is the
        // one scripts always saw.
        {"local ok, e = pcall(sk.addPath, 'gone') assert(e == 'Host Error: FileNotFound')",
         "E: sk.addPath('gone') failed: error.FileNotFound at %r/gone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CaptureStderr cap;
        (void)fs.site().eval(c.code);
        EXPECT_EQ(cap.finish(), rooted(c.log, t));
    }
}

TEST(FailureContext, DeclarationsThatNoListingShowsAreWarnedAbout) {
    TempTree t;
    t.write("dots/a", "a");
    t.write("dots/sub/b", "b");
    // At start-up every directory is still to be made: no warning.
    CaptureStderr startup;
    TestFs fs(t, "sk.addString('existing/f', 'x')\nsk.addString('new/at/start', 'x')\n");
    EXPECT_EQ(startup.finish().find("W: "), std::string::npos);
    ASSERT_TRUE(fs.ok());
    struct Case {
        const char* code;
        const char* log;  // a regular expression
    } cases[] = {
        {"sk.addString('newdir/f', 'x')",
         "W: 'newdir/f' lies in a directory that did not exist at start-up: it will not be listed\n"},
        {"sk.addFile('dots/a', 'other/deep/a')",
         "W: 'other/deep/a' lies in a directory that did not exist at start-up: it will not be listed\n"},
        // Already declared, at the root, or in a directory of the tree.
        {"sk.addString('newdir/f', 'again')", ""},
        {"sk.addString('top', 'x') sk.addString('existing/g', 'x') sk.addString('new/at/more', 'x')", ""},
        // The first in the order the system lists the directory.
        {"sk.addPath('dots', 'fresh')",
         "W: 2 files, 'fresh/(a|sub/b)' the first, lie in directories that did not exist at start-up: they will not be "
         "listed\n"},
        {"sk.addPath('dots', 'existing/one')",
         "W: 2 files, 'existing/one/(a|sub/b)' the first, lie in directories that did not exist at start-up: they "
         "will not be listed\n"},
        {"sk.addPath('dots/sub', 'existing')", ""},
        {"sk.addPath('dots/sub', 'lone')",
         "W: 'lone/b' lies in a directory that did not exist at start-up: it will not be listed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CaptureStderr cap;
        EXPECT_TRUE(fs.site().eval(c.code));
        EXPECT_THAT(cap.finish(), ::testing::MatchesRegex(c.log));
    }
}

}  // namespace

// Lua cuts a chunk id at 45 bytes of the name: two templates whose names
// share those bytes get one id, and a message's position may be the other
// one's. The place told is the line of the failing template itself.
TEST(FailureContext, NamesSharingTheirFirst45BytesKeepTheirOwnPlaces) {
    TempTree t;
    const std::string prefix(50, 'p');
    TestFs fs(t, "sk.addString('" + prefix + "/lib', '<! sk.opt.boom = function() error(\"from lib\") end !>')\n" +
                     "sk.addString('" + prefix + "/use', '<! local a = 1 !>\\n<! local b = 2 !>\\n<% opt.boom() %>\\n')\n" +
                     "sk.addString('" + prefix + "/own', 'one\\n<% nil_value.x %>\\nthree\\n')\n" +
                     "sk.addString('" + prefix + "/bad', 'one\\n<% (1)) %>\\n')\n");
    ASSERT_TRUE(fs.ok());
    CaptureStderr quiet;
    ASSERT_TRUE(fs.site().produce(prefix + "/lib"));  // defines sk.opt.boom
    quiet.finish();
    const struct {
        std::string path;
        std::string place;
    } cases[] = {
        // Raised at line 1 of the other template's chunk, whose id is the
        // same: the line of this one that called it.
        {prefix + "/use", "E: " + prefix + "/use:3: <% opt.boom() %>\n"},
        {prefix + "/own", "E: " + prefix + "/own:2: <% nil_value.x %>\n"},
        // A load failure: the loader's position is this chunk's.
        {prefix + "/bad", "E: " + prefix + "/bad:2: <% (1)) %>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CaptureStderr cap;
        EXPECT_FALSE(fs.site().produce(c.path));
        EXPECT_THAT(cap.finish(), ::testing::HasSubstr(c.place));
    }
}
