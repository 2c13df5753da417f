#include "parser.hpp"

#include <array>

namespace sk {

namespace {

// Bytes that can begin a delimiter. Everything else is skipped without
// looking at the following byte, which keeps long literal stretches cheap.
constexpr std::array<bool, 256> kDelimStart = [] {
    std::array<bool, 256> t{};
    t['<'] = true;
    t['%'] = true;
    t['!'] = true;
    return t;
}();

constexpr bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

Result<std::optional<Token>> next(Parser& p) noexcept {
    const std::string_view s = p.str;
    const std::size_t n = s.size();
    const char* d = s.data();

    TokenType current = TokenType::text;
    std::size_t depth = 0;
    std::size_t i = p.pos;

    while (i < n) {
        if (!kDelimStart[static_cast<unsigned char>(d[i])] || i + 1 == n) {
            ++i;
            continue;
        }
        const char c0 = d[i];
        const char c1 = d[i + 1];
        if (c0 == '<' && (c1 == '%' || c1 == '!')) {
            if (current == TokenType::text && i > p.pos) {
                Token t{s.substr(p.pos, i - p.pos), TokenType::text};
                p.pos = i;
                return t;
            }
            if (depth == 0) {
                // Only reached in text with nothing scanned yet: a block starts.
                current = c1 == '%' ? TokenType::lua_literal : TokenType::lua;
                depth = 1;
                i += 2;
                p.pos = i;
            } else {
                ++depth;
                ++i;
            }
            continue;
        }
        if ((c0 == '%' || c0 == '!') && c1 == '>') {
            if (current == TokenType::text) return fail(Error::UnexpectedClose);
            if (--depth > 0) {
                ++i;
                continue;
            }
            Token t{trim(s.substr(p.pos, i - p.pos)), c0 == '%' ? TokenType::lua_literal : TokenType::lua};
            p.pos = i + 2;
            return t;
        }
        ++i;
    }

    // The text ended. A block still open is an error even when it has no
    // content yet ("abc<%"): silently dropping a dangling opener would hide a
    // typo from the template's author.
    if (current != TokenType::text) return fail(Error::UnclosedDelimeter);
    if (i == p.pos) return std::optional<Token>{};
    Token t{s.substr(p.pos), TokenType::text};
    p.pos = n;
    return t;
}

}  // namespace sk
