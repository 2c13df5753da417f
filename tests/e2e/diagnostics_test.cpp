// The mistakes a new user makes, mounted for real: each failure keeps its
// log line and is followed by lines that name the file, the template line
// (and column) and the text of that line.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::Contains;

class Diagnostics : public e2e::FuseTest {};

// "%w" in an expected line stands for the workspace.
std::string inWorkspace(std::string s, const e2e::Mount& m) {
    const std::string& ws = m.workspace().root();
    for (auto at = s.find("%w"); at != std::string::npos; at = s.find("%w", at + ws.size())) s.replace(at, 2, ws);
    return s;
}

// The `n` lines right after the first log line from line `from` on that
// equals `first`; a note when there is none.
std::vector<std::string> linesAfter(const std::vector<std::string>& log, const std::string& first, std::size_t n,
                                    std::size_t from = 0) {
    auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end(), first);
    if (it == log.end()) return {"<no line: " + first + ">"};
    ++it;
    return {it, it + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, static_cast<std::size_t>(log.end() - it)))};
}

const char* kSite = R"lua(
sk.opt.x = 1
sk.addFile('syntax.conf.skt')
sk.addFile('rterr.conf.skt')
sk.addFile('unclosed.conf.skt')
sk.addFile('page.html.skt')
sk.addFile('comment.html.skt')
sk.addFile('stray.conf.skt')
sk.addFile('missing.j2.skt', 'missing')
sk.addString('inline.conf', 'a\nb\n<% opt.nope.deeper %>\n')
sk.addPath('tree', 'home')
)lua";

TEST_F(Diagnostics, EachMistakeNamesTheFileAndTheTemplateLine) {
    e2e::Mount m({.files = {
                      {"site.lua", {kSite}},
                      {"syntax.conf.skt", {"# 1\n# 2\n# 3\nvalue = <% (opt.x)) %>\n"}},
                      {"rterr.conf.skt", {"1\n2\n3\n4\n5\n<! local t = opt.missing; local n = #t !>\n"}},
                      {"unclosed.conf.skt", {"a\nb\n  x = <% opt.x\n"}},
                      {"page.html.skt", {"<% opt.x %>\n\n<!DOCTYPE html>\n"}},
                      {"comment.html.skt", {"<html>\n<!-- a note -->\n"}},
                      {"stray.conf.skt", {"a\nb %> c\n"}},
                      {"tree/sub/deep.skt", {"one\n<! error('deep') !>\n"}},
                  }});
    ASSERT_TRUE(m.waitMounted());
    struct Row {
        const char* path;
        const char* lookup;  // what stat gives
        const char* line;    // the log line the failure has always had
        std::vector<std::string> next;
    } rows[] = {
        {"syntax.conf",
         "EIO",
         "E: failed to load template: [string \"syntax.conf\"]:2: unexpected symbol near ')'",
         {"E: syntax.conf.skt:4: value = <% (opt.x)) %>", "E: getting file meta: error.LoadTemplate",
          "E: 'syntax.conf' is the template 'syntax.conf.skt' (%w/syntax.conf.skt)"}},
        {"rterr.conf",
         "EIO",
         "E: failed to run template: [string \"rterr.conf\"]:2: attempt to get length of local 't' (a nil value)",
         {"E: rterr.conf.skt:6: <! local t = opt.missing; local n = #t !>"}},
        {"unclosed.conf",
         "EIO",
         "E: unclosed.conf.skt:3:7: x = <% opt.x",
         {"E: getting file meta: error.UnclosedDelimeter",
          "E: 'unclosed.conf' is the template 'unclosed.conf.skt' (%w/unclosed.conf.skt)"}},
        {"page.html",
         "EIO",
         "E: page.html.skt:3:1: <!DOCTYPE html>",
         {"E: getting file meta: error.UnclosedDelimeter",
          "E: 'page.html' is the template 'page.html.skt' (%w/page.html.skt)"}},
        {"comment.html",
         "EIO",
         "E: comment.html.skt:2:1: <!-- a note -->",
         {"E: getting file meta: error.UnclosedDelimeter",
          "E: 'comment.html' is the template 'comment.html.skt' (%w/comment.html.skt)"}},
        {"stray.conf",
         "EIO",
         "E: stray.conf.skt:2:3: b %> c",
         {"E: getting file meta: error.UnexpectedClose", "E: 'stray.conf' is the template 'stray.conf.skt' (%w/stray.conf.skt)"}},
        {"missing",
         "EIO",
         "E: getting file meta: error.FileNotFound",
         {"E: 'missing' is the template 'missing.j2.skt' (%w/missing.j2.skt)"}},
        // Template text names the output path as its source.
        {"inline.conf",
         "EIO",
         "E: failed to run template: [string \"inline.conf\"]:2: attempt to index field 'nope' (a nil value)",
         {"E: inline.conf:3: <% opt.nope.deeper %>"}},
        // From sk.addPath: the joined source.
        {"home/sub/deep",
         "EIO",
         "E: failed to run template: [string \"home/sub/deep\"]:2: deep",
         {"E: tree/sub/deep.skt:2: <! error('deep') !>", "E: getting file meta: error.RunTemplate",
          "E: 'home/sub/deep' is the template 'tree/sub/deep.skt' (%w/tree/sub/deep.skt)"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        const std::size_t seen = m.stderrLines().size();
        EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path(r.path)); }), r.lookup);
        std::vector<std::string> want;
        for (const auto& l : r.next) want.push_back(inWorkspace(l, m));
        EXPECT_EQ(linesAfter(m.stderrLines(), r.line, want.size(), seen), want) << m.stderrText();
    }
    // An open after the lookup failed tells the same after its own line.
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("stray.conf")); }), "!EIO");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// The nginx example with an option gone: Lua counts line 24 of the chunk,
// the template line is 17.
TEST_F(Diagnostics, NginxExampleErrorIsToldAtItsTemplateLine) {
    namespace fs = std::filesystem;
    e2e::Files files;
    const fs::path root = std::string(SKARNFS_SOURCE_DIR) + "/examples/nginx";
    for (const auto& entry : fs::directory_iterator(root)) {
        std::ifstream f(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        files[entry.path().filename().string()] = {ss.str()};
    }
    files["site.lua"].content += "\nsk.opt.upstreams = nil\n";
    e2e::Mount m({.files = files});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("nginx.conf")); }), "!EIO");
    EXPECT_EQ(linesAfter(m.stderrLines(),
                         "E: failed to run template: [string \"nginx.conf\"]:24: bad argument #1 to 'ipairs' (table "
                         "expected, got nil)",
                         1),
              std::vector<std::string>{
                  "E: nginx.conf.skt:17: upstream backend {<! for _, addr in ipairs(opt.upstreams) do !>"})
        << m.stderrText();
    EXPECT_EQ(m.unmount(), Exited(0));
}

// A declaration that fails in the skarn file logs the path it was given and
// where, before the error that ends the start.
TEST_F(Diagnostics, FailingDeclarationInTheSkarnFileNamesItsPath) {
    e2e::Mount m({.files = {{"site.lua", {"sk.opt.x = 1\nsk.addPath('dotfilez')\n"}}}});
    EXPECT_EQ(m.waitExit(), Exited(1)) << m.stderrText();
    EXPECT_THAT(
        m.stderrLines(),
        Contains(inWorkspace("E: %w/site.lua:2: sk.addPath('dotfilez') failed: error.FileNotFound at %w/dotfilez", m)));
    EXPECT_EQ(linesAfter(m.stderrLines(), "E: running skarn file: Host Error: FileNotFound", 1),
              std::vector<std::string>{"E: Failed to execute the skarn file."})
        << m.stderrText();
    EXPECT_FALSE(m.isMounted());
}

}  // namespace
