#include "sk/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sk::Error;
using sk::Parser;
using sk::TokenType;

constexpr TokenType T = TokenType::text;
constexpr TokenType L = TokenType::lua;
constexpr TokenType V = TokenType::lua_literal;

struct Tok {
    TokenType type;
    std::string text;
    bool operator==(const Tok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{" << static_cast<int>(t.type) << ", \"" << t.text << "\"}";
}

// Every token up to the end or the first failure.
struct Scan {
    std::vector<Tok> tokens;
    std::optional<Error> error;
};

Scan scanAll(std::string_view text) {
    Scan s;
    Parser p{text};
    for (;;) {
        auto r = sk::next(p);
        if (!r) {
            s.error = r.error();
            return s;
        }
        if (!*r) return s;
        // Every token is a view into the text, never a copy.
        const char* b = (*r)->str.data();
        EXPECT_TRUE((*r)->str.empty() || (b >= text.data() && b + (*r)->str.size() <= text.data() + text.size()));
        s.tokens.push_back({(*r)->token_type, std::string((*r)->str)});
        if (s.tokens.size() > text.size() + 1) {
            ADD_FAILURE() << "tokenizer does not advance";
            return s;
        }
    }
}

struct Case {
    std::string text;
    std::vector<Tok> tokens;
    std::optional<Error> error;
};

void checkAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        const Scan s = scanAll(c.text);
        EXPECT_EQ(s.tokens, c.tokens);
        EXPECT_EQ(s.error, c.error);
    }
}

using namespace std::string_literals;

// The documented examples first, then edge cases around the delimiters.
TEST(Tokenizer, DocumentedExamples) {
    checkAll({Case{"Hello <% name %>!\n", {{T, "Hello "}, {V, "name"}, {T, "!\n"}}, {}},
              Case{"<! for i = 1, 3 do !>\nline <% i %>\n<! end !>\n",
                   {{L, "for i = 1, 3 do"}, {T, "\nline "}, {V, "i"}, {T, "\n"}, {L, "end"}, {T, "\n"}},
                   {}},
              Case{"x<%a%><!b!>y", {{T, "x"}, {V, "a"}, {L, "b"}, {T, "y"}}, {}},
              Case{"<! s = '<% y %>' !>", {{L, "s = '<% y %>'"}}, {}}, Case{"<! a <%> b !>", {{L, "a <%> b"}}, {}},
              Case{"<% a !>", {{L, "a"}}, {}}, Case{"<! a %>", {{V, "a"}}, {}}, Case{"<%%>", {{V, ""}}, {}},
              Case{"", {}, {}}, Case{"a %> b", {}, Error::UnexpectedClose},
              Case{"<% a %>%>", {{V, "a"}}, Error::UnexpectedClose}, Case{"<% x", {}, Error::UnclosedDelimeter},
              Case{"<! s = '<%' !>", {}, Error::UnclosedDelimeter}});
}

TEST(Tokenizer, EdgeCases) {
    checkAll(
        {Case{"plain text, no blocks", {{T, "plain text, no blocks"}}, {}},
         // Lone delimiter bytes are text, also as the one-byte window at the end.
         Case{"a < b % c ! d > e", {{T, "a < b % c ! d > e"}}, {}}, Case{"<", {{T, "<"}}, {}},
         Case{"x<", {{T, "x<"}}, {}}, Case{"x%", {{T, "x%"}}, {}}, Case{"<%a%>!", {{V, "a"}, {T, "!"}}, {}},
         Case{"<%a%><", {{V, "a"}, {T, "<"}}, {}}, Case{"<!!>", {{L, ""}}, {}}, Case{"<%   \n   %>", {{V, ""}}, {}},
         Case{" \t<% \r\v\fa b\t\n %> ", {{T, " \t"}, {V, "a b"}, {T, " "}}, {}},
         // No-break space (C2 A0) and other high bytes are not whitespace.
         Case{"<%\xc2\xa0x\xc2\xa0%>", {{V, "\xc2\xa0x\xc2\xa0"}}, {}},
         Case{"\xff<!\xfe!>\xfd", {{T, "\xff"}, {L, "\xfe"}, {T, "\xfd"}}, {}},
         // NUL is an ordinary byte, inside and outside blocks.
         Case{"a\0b<% \0 %>\0"s, {{T, "a\0b"s}, {V, "\0"s}, {T, "\0"s}}, {}}, Case{"<%>", {}, Error::UnclosedDelimeter},
         Case{"%>", {}, Error::UnexpectedClose}, Case{"!>", {}, Error::UnexpectedClose},
         Case{"ok so far <%a%> !>", {{T, "ok so far "}, {V, "a"}}, Error::UnexpectedClose},
         Case{"<%a%>\n", {{V, "a"}, {T, "\n"}}, {}},
         // Nesting counts both kinds together.
         Case{"<% f('<!x!>', '<%y%>') %>", {{V, "f('<!x!>', '<%y%>')"}}, {}},
         Case{"<! <% <! !> %> !>tail", {{L, "<% <! !> %>"}, {T, "tail"}}, {}},
         // A dangling opener at the very end is reported, not dropped.
         Case{"<%", {}, Error::UnclosedDelimeter}, Case{"abc<!", {{T, "abc"}}, Error::UnclosedDelimeter},
         Case{"<%a%><%", {{V, "a"}}, Error::UnclosedDelimeter}});
}

TEST(Tokenizer, StaysExhausted) {
    Parser p{"<%a%>b"};
    ASSERT_TRUE(sk::next(p).value().has_value());
    ASSERT_TRUE(sk::next(p).value().has_value());
    for (int i = 0; i < 3; ++i) {
        auto r = sk::next(p);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
    }
    EXPECT_EQ(p.pos, 6u);
}

TEST(Tokenizer, PositionAdvancesPastDelimiters) {
    Parser p{"ab<% x %>cd"};
    ASSERT_TRUE(sk::next(p).value().has_value());
    EXPECT_EQ(p.pos, 2u);  // the next call begins at the opener
    ASSERT_TRUE(sk::next(p).value().has_value());
    EXPECT_EQ(p.pos, 9u);  // just past "%>"
}

}  // namespace
