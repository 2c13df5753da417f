// Telling failures in the template's own lines: the chunk line map made while
// generating, Lua's chunk ids, and the context line that follows a failure.
#include "sk/template_place.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "lua_fixture.hpp"
#include "sk/parser.hpp"
#include "sk/render.hpp"

namespace {

using sk::test::CaptureStderr;

class TemplatePlace : public sk::test::LuaStateTest {
protected:
    // Renders `text` as the source "src.skt" (chunk "out") and returns the
    // log line that follows Lua's own.
    std::string contextLine(const std::string& text) {
        CaptureStderr cap;
        auto r = sk::renderTemplate(L, text, "out", "src.skt", nullptr);
        const std::string log = cap.finish();
        EXPECT_FALSE(r) << text;
        const auto nl = log.find('\n');
        if (nl == std::string::npos) return "<no log>";
        return log.substr(nl + 1, log.find('\n', nl + 1) - nl - 1);
    }
};

// Lua counts lines of the chunk; the context line must count lines of the
// template, whatever the blocks and the text between them hold.
TEST_F(TemplatePlace, FailuresAreToldAtTheirTemplateLine) {
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        // Text before the block spans lines that the chunk does not have.
        {"a\nb\nc\n<% opt.nope.x %>\n", "E: src.skt:4: <% opt.nope.x %>"},
        // Code blocks with lines of their own, and one on a later line.
        {"<! local a = 1\n\nlocal t = nil; local n = #t !>\n", "E: src.skt:3: local t = nil; local n = #t !>"},
        {"x <! for i = 1, 2 do !>\n  y <% i %>\n<! end !>\nz\n<! error('late') !>",
         "E: src.skt:5: <! error('late') !>"},
        // Lua ends a line at "\r\n", "\n\r" and a lone "\r" alike; the
        // template's lines end at "\n".
        {"a\r\nb\r\n<! \r\n\r\n error('crlf') !>\r\n", "E: src.skt:5: error('crlf') !>"},
        {"<! x = 1\rerror('cr') !>", "E: src.skt:1: <! x = 1\rerror('cr') !>"},
        {"<! x = 1\n\rerror('lfcr') !>", "E: src.skt:2: error('lfcr') !>"},
        // A syntax error in a value block, and one Lua finds at the end.
        {"one\ntwo <% (1)) %>\n", "E: src.skt:2: two <% (1)) %>"},
        {"a\n<! for i = 1, 2 do !>\nb\n", "E: src.skt:3: b"},
        // Errors raised without a position, or by a native function, are
        // told at the line the template was running.
        {"a\n<! error('no position', 0) !>", "E: src.skt:2: <! error('no position', 0) !>"},
        {"a\n\n<% nil %>", "E: src.skt:3: <% nil %>"},
        {"a\n<! error({}) !>", "E: src.skt:2: <! error({}) !>"},
        {"a\n<! sk.toJSON(string.rep('x', 20000)) !>", "E: src.skt:2: <! sk.toJSON(string.rep('x', 20000)) !>"},
        // A function of the template fails where it runs, not where it is
        // called.
        {"<! local function f()\n  error('in f')\nend !>\n<! f() !>", "E: src.skt:2: error('in f')"},
        // A post-processor defined in the template: its own line.
        {"<! tmpl:setPostProcessor(function(s)\nerror('pp') end) !>body", "E: src.skt:2: error('pp') end) !>body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(contextLine(c.text), c.line);
    }
}

// An error whose position lies in another chunk keeps that position in
// Lua's message and is told at the template line that led to it.
TEST_F(TemplatePlace, PositionsOfOtherChunksAreNotMapped) {
    ASSERT_EQ(run("function helper() local t = {} return t.x.y end\n"
                  "function bad_pp(s) error('pp elsewhere') end"),
              "nil");
    {
        CaptureStderr cap;
        EXPECT_FALSE(sk::renderTemplate(L, "a\nb\n<% helper() %>", "out", "src.skt", nullptr));
        EXPECT_EQ(cap.finish(),
                  "E: failed to run template: [string \"test\"]:1: attempt to index field 'x' (a nil value)\n"
                  "E: src.skt:3: <% helper() %>\n");
    }
    {
        // The post-processor runs after the template: the line that set it.
        CaptureStderr cap;
        EXPECT_FALSE(sk::renderTemplate(L, "a\n<! tmpl:setPostProcessor(bad_pp) !>\nb", "out", "src.skt", nullptr));
        EXPECT_EQ(cap.finish(),
                  "E: running post processor: [string \"test\"]:2: pp elsewhere\n"
                  "E: src.skt:2: <! tmpl:setPostProcessor(bad_pp) !>\n");
    }
    {
        // An included template names its own source and lines; the one that
        // included it is told at its call.
        CaptureStderr cap;
        EXPECT_FALSE(sk::renderTemplate(L, "a\n<% sk.doTemplate('x\\n\\n<% opt.no.no %>', {name = 'part'}) %>", "out",
                                        "src.skt", nullptr));
        EXPECT_EQ(cap.finish(),
                  "E: failed to run template: [string \"part\"]:2: attempt to index field 'no' (a nil value)\n"
                  "E: part:3: <% opt.no.no %>\n"
                  "E: failed to run template: Host Error: RunTemplate\n"
                  "E: src.skt:2: <% sk.doTemplate('x\\n\\n<% opt.no.no %>', {name = 'part'}) %>\n");
    }
}

TEST_F(TemplatePlace, DoTemplateTellsWhereItsDelimitersGoWrong) {
    struct Case {
        const char* call;
        const char* log;
    } cases[] = {
        {"sk.doTemplate('a\\nb %> c', {name = 'part'})", "E: part:2:3: b %> c\n"},
        {"sk.doTemplate('a\\n  x <! y')", "E: <dotemplate>:2:5: x <! y\n"},
        // Columns count characters, not bytes.
        {"sk.doTemplate('\\195\\169\\195\\169 <%', {name = 'utf8'})", "E: utf8:1:4: \xc3\xa9\xc3\xa9 <%\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        CaptureStderr cap;
        const std::string r = run(std::string("return select(2, pcall(") + "function() return " + c.call + " end))");
        EXPECT_EQ(cap.finish(), c.log);
        EXPECT_EQ(r.rfind("Host Error: U", 0), 0u) << r;  // the raised error is unchanged
    }
}

// The id must be the one Lua puts in its messages, or no position maps.
TEST_F(TemplatePlace, ChunkIdIsWhatLuaWrites) {
    const std::string names[] = {
        "app.conf",
        "",
        std::string(48, 'n'),
        std::string(49, 'n'),
        std::string(80, 'n'),
        "two\nlines",
        std::string(47, 'a') + "\tb",
        "=plain name",
        "=" + std::string(70, 'p'),
        "@dir/file.lua",
        "@" + std::string(59, 'f'),
        "@" + std::string(60, 'f'),
        "@" + std::string(90, 'f'),
        std::string("nul\0after", 9),
        "\xc3\xa9t\xc3\xa9",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string code = "x = = 1";
        ASSERT_NE(luaL_loadbuffer(L, code.data(), code.size(), name.c_str()), 0);
        const std::string message(sk::luaToString(L, -1));
        lua_pop(L, 1);
        sk::ChunkIdRoom room;
        const std::string id(sk::chunkId(name, room));
        EXPECT_EQ(message.substr(0, id.size() + 3), id + ":1:") << message;
        EXPECT_EQ(sk::messageLine(message, id), 1u);
    }
}

TEST(MessageLine, ReadsOnlyAPositionOfTheGivenChunk) {
    const std::string id = "[string \"a\"]";
    struct Case {
        const char* message;
        std::size_t line;
    } cases[] = {
        {"[string \"a\"]:12: boom", 12}, {"[string \"a\"]:1:", 1},       {"[string \"ab\"]:3: x", 0},
        {"[string \"a\"]: 3: x", 0},     {"[string \"a\"]:3 x", 0},      {"[string \"a\"]:", 0},
        {"x [string \"a\"]:3: y", 0},    {"Host Error: RunTemplate", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(sk::messageLine(c.message, id), c.line) << c.message;
}

TEST(PlaceIn, LinesColumnsAndTheLineText) {
    const std::string text = "one\ntwo \xc3\xa9x\n\nlast";
    struct Case {
        std::size_t offset, line, column;
        const char* line_text;
    } cases[] = {
        {0, 1, 1, "one"}, {3, 1, 4, "one"},   {4, 2, 1, "two \xc3\xa9x"}, {10, 2, 6, "two \xc3\xa9x"},
        {12, 3, 1, ""},   {13, 4, 1, "last"}, {17, 4, 5, "last"},         {99, 4, 5, "last"},  // past the end: the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const sk::TextPlace p = sk::placeIn(text, c.offset);
        EXPECT_EQ(p.line, c.line);
        EXPECT_EQ(p.column, c.column);
        EXPECT_EQ(p.line_text, c.line_text);
    }
}

TEST(LogPlace, ShowsTheLineTrimmedAndCutAtACharacter) {
    // 199 bytes, then a two-byte character across the limit.
    const std::string longLine = "\t  " + std::string(199, 'x') + "\xc3\xa9" + std::string(50, 'y') + "  ";
    CaptureStderr cap;
    sk::logPlace("f.skt", "first\n" + longLine + "\n", 6, false);
    sk::logPlace("f.skt", "  <%  \n", 2, true);
    EXPECT_EQ(cap.finish(), "E: f.skt:2: " + std::string(199, 'x') + "...\nE: f.skt:1:3: <%\n");
}

}  // namespace
