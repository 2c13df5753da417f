/*
 * Checks what compileTemplate turns a template into: Lua source in which each literal text becomes
 * a tmpl:pushLitIdx(n) call, each <% %> block a tmpl:pushValue(...) call, and <! !> blocks go in
 * as code. The chunk is only compared as text here and is not run. Literal texts stay outside the
 * chunk as views into the template, so the template string has to outlive the TemplateCode. The
 * later tests cover the error position left in the parser, the map from chunk lines back to
 * template offsets, and the release of memory when compiling fails.
 */
#include "sk/compiler.hpp"
#include "failing_allocator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sk::Error;
using sk::Parser;

// Uses EXPECT because gtest's ASSERT macros return without a value and can't be used in a function
// that returns one; a failure therefore yields an empty TemplateCode and the caller's comparisons
// go on. The result holds views into `text`, so callers keep that string alive while they use it.
sk::TemplateCode compile(std::string_view text, std::string_view name = "t") {
    Parser p{text};
    auto r = sk::compileTemplate(sk::heapAllocator(), p, name);
    EXPECT_TRUE(r.has_value()) << sk::errorName(r.error());
    if (!r) return sk::TemplateCode{};
    return std::move(*r);
}

// Copies the views into owned strings, so that whole lists compare by content and print readably
// on a mismatch.
std::vector<std::string> literals(const sk::TemplateCode& c) { return {c.literals.begin(), c.literals.end()}; }

TEST(GenerateLua, LoopExampleLineByLine) {
    const std::string text = "<! for i = 1, 3 do !>\nline <% i %>\n<! end !>\n";
    auto c = compile(text);
    // The blanks just inside the delimiters are gone, but the newline after a closer belongs to
    // the following text, which is why literal 0 starts with "\n".
    EXPECT_EQ(c.content,
              "for i = 1, 3 do\n"
              "tmpl:pushLitIdx(0)\n"
              "tmpl:pushValue(i)\n"
              "tmpl:pushLitIdx(1)\n"
              "end\n"
              "tmpl:pushLitIdx(2)\n");
    EXPECT_EQ(literals(c), (std::vector<std::string>{"\nline ", "\n", "\n"}));
    // The literals are views into the template text, not copies.
    ASSERT_EQ(c.literals.size(), 3u);
    // The opening block "<! for i = 1, 3 do !>" is 21 bytes long (2 + 17 + 2), so the first text
    // begins at offset 21.
    EXPECT_EQ(c.literals[0].data(), text.data() + 21);
}

TEST(GenerateLua, GreetingExample) {
    auto c = compile("Hello <% name %>!\n");
    EXPECT_EQ(c.content, "tmpl:pushLitIdx(0)\ntmpl:pushValue(name)\ntmpl:pushLitIdx(1)\n");
    EXPECT_EQ(literals(c), (std::vector<std::string>{"Hello ", "!\n"}));
}

TEST(GenerateLua, SmallShapes) {
    struct Case {
        std::string text, content;
        std::vector<std::string> literals;
    } cases[] = {
        {"", "", {}},
        {"abc", "tmpl:pushLitIdx(0)\n", {"abc"}},
        // Equal texts are not merged; an empty code block is an empty line.
        {"a<!!>a", "tmpl:pushLitIdx(0)\n\ntmpl:pushLitIdx(1)\n", {"a", "a"}},
        {"<%%>", "tmpl:pushValue()\n", {}},
        // Block text goes in untouched, comments and all.
        {"<% x -- note %>", "tmpl:pushValue(x -- note)\n", {}},
        {"<! if a then\n  b()\nend !>", "if a then\n  b()\nend\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto code = compile(c.text);
        EXPECT_EQ(std::string_view(code.content), c.content);
        EXPECT_EQ(literals(code), c.literals);
    }
}

TEST(GenerateLua, IndicesCountTextTokensInOrder) {
    std::string text;
    for (int i = 0; i < 12; ++i) text.append("L").append(std::to_string(i)).append("<%v%>");
    auto c = compile(text);
    ASSERT_EQ(c.literals.size(), 12u);
    EXPECT_EQ(c.literals[10], "L10");
    // The eleventh text token is literal 10.
    EXPECT_NE(c.content.find("tmpl:pushValue(v)\ntmpl:pushLitIdx(10)\ntmpl:pushValue(v)\ntmpl:pushLitIdx(11)\n"),
              std::string::npos);
    // Indices are plain decimal without padding, also once they reach two digits.
    EXPECT_EQ(c.content.find("pushLitIdx(010)"), std::string::npos);
}

TEST(GenerateLua, NameIsCopiedAndTerminated) {
    std::string name = "etc/motd";
    Parser p{"x"};
    auto c = sk::compileTemplate(sk::heapAllocator(), p, name);
    ASSERT_TRUE(c);
    // Changing the caller's string after compiling shows up in c->name if that were only a view of
    // it.
    name[0] = 'X';
    EXPECT_STREQ(c->name.c_str(), "etc/motd");
    EXPECT_EQ(c->name.size(), 8u);
}

TEST(GenerateLua, TokenizerErrorsPassThrough) {
    struct Case {
        const char* text;
        Error err;
        // In the fourth case the "<%" inside the quoted Lua string still counts as a delimiter:
        // the block opened at offset 7 is reported as unclosed, although a "!>" follows.
        std::size_t at;  // the parser's error_at: the closer, or the opener left open
    } cases[] = {
        {"a %> b", Error::UnexpectedClose, 2},          {"<% x", Error::UnclosedDelimeter, 0},
        {"ok<%a%>then !>", Error::UnexpectedClose, 12}, {"text\n  <! s = '<%' !>\nmore", Error::UnclosedDelimeter, 7},
        {"ab<%", Error::UnclosedDelimeter, 2},          {"<%a%><!b!> <%", Error::UnclosedDelimeter, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sk::FailingAllocator fa;
        Parser p{c.text};
        auto r = sk::compileTemplate(&fa, p, "t");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.err);
        EXPECT_EQ(p.error_at, c.at);
        // `r` is still alive here but holds only an error, so a count of zero means the failing
        // call itself gave back what it had allocated.
        EXPECT_EQ(fa.outstanding(), 0);
    }
}

// One entry per chunk line, each where that line's code starts in the
// template: text at its first byte, block lines after each of Lua's line
// breaks.
TEST(GenerateLua, LineStartsFollowTheChunksLines) {
    // The pairs "\r\n" and "\n\r" count as one break each, as does the lone "\r". The block at
    // offset 10 thus gives four lines, starting at a (13), b (16), c (19) and d (21), after the
    // three lines for "ab" (0), x (5) and the newline text (9).
    const std::string text = "ab<% x %>\n<! a\r\nb\n\rc\rd !>";
    auto c = compile(text);
    EXPECT_EQ(std::vector<std::size_t>(c.line_starts.begin(), c.line_starts.end()),
              (std::vector<std::size_t>{0, 5, 9, 13, 16, 19, 21}));
    EXPECT_EQ(c.text.data(), text.data());
    EXPECT_EQ(c.sourceName(), "t");
}

TEST(GenerateLua, OutOfMemoryAtEveryAllocationLeavesNothing) {
    // Enough tokens to make both buffers grow past their first guess.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text.append("text ").append(std::to_string(i)).append(" <% value_").append(std::to_string(i)).append(" %>");

    // A first run without failures counts the allocations; the inner scope ends before
    // outstanding() is read, so that the compiled code is destroyed by then.
    sk::FailingAllocator counter;
    {
        Parser p{text};
        auto ok = sk::compileTemplate(&counter, p, "name that does not fit in a small string buffer");
        ASSERT_TRUE(ok);
    }
    const long needed = counter.allocations();
    ASSERT_GT(needed, 3);
    EXPECT_EQ(counter.outstanding(), 0);  // the destructor released everything

    // Stops short of `needed`, since a run allowed that many allocations would succeed. Each round
    // takes a new allocator and a new parser, so no count or position carries over.
    for (long n = 0; n < needed; ++n) {
        SCOPED_TRACE(n);
        sk::FailingAllocator fa;
        fa.failAfter(n);
        Parser p{text};
        auto r = sk::compileTemplate(&fa, p, "name that does not fit in a small string buffer");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::OutOfMemory);
        EXPECT_EQ(fa.outstanding(), 0);
    }
}

}  // namespace
