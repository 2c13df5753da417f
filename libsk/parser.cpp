#include "sk/parser.hpp"

#include <cstring>

namespace sk {

namespace {

constexpr bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) noexcept {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Finds `c` in [from, n) of `d`; n when absent.
std::size_t findByte(const char* d, std::size_t from, std::size_t n, char c) noexcept {
    if (from >= n) return n;
    const void* p = std::memchr(d + from, c, n - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - d) : n;
}

}  // namespace

// Every delimiter holds a '<' (openers) or a '>' (closers), so only the
// two-byte windows that start at a '<' or end at a '>' can match. The scan
// jumps from one such window to the next with memchr instead of looking at
// every byte; windows are still visited in order, so the result is that of
// testing each window in turn.
Result<std::optional<Token>> next(Parser& p) noexcept {
    const std::string_view s = p.str;
    const std::size_t n = s.size();
    const char* d = s.data();

    TokenType current = TokenType::text;
    std::size_t depth = 0;
    std::size_t i = p.pos;
    std::size_t next_lt = 0, next_gt = 0;  // next '<' at or after i, next '>' at or after i + 1
    bool have_lt = false, have_gt = false;

    while (i < n) {
        if (!have_lt || next_lt < i) {
            next_lt = findByte(d, i, n, '<');
            have_lt = true;
        }
        if (!have_gt || next_gt < i + 1) {
            next_gt = findByte(d, i + 1, n, '>');
            have_gt = true;
        }
        const std::size_t cand = next_lt < next_gt - 1 ? next_lt : next_gt - 1;
        if (cand + 1 >= n) {  // no window left, or only the one-byte window at the end
            i = n;
            break;
        }
        i = cand;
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
            if (current == TokenType::text) {
                p.error_at = i;
                return fail(Error::UnexpectedClose);
            }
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
    if (current != TokenType::text) {
        p.error_at = p.pos - 2;  // the block's content starts right after its opener
        return fail(Error::UnclosedDelimeter);
    }
    if (i == p.pos) return std::optional<Token>{};
    Token t{s.substr(p.pos), TokenType::text};
    p.pos = n;
    return t;
}

}  // namespace sk
