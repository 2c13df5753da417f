// The template tokenizer and the code generator on arbitrary bytes.
//
// Properties:
// - next() yields exactly the tokens (and the error) of a plain reference
//   tokenizer below that looks at every byte in turn, while the real one
//   jumps between candidate windows with memchr;
// - the consumed ranges [pos before, pos after) of successive calls tile the
//   text from 0 to its end: a text token is its range itself, a block token's
//   range is an opener, the untrimmed content and a closer that matches the
//   token's kind, and the token is the trimmed content, viewed in place;
// - once next() has returned none it keeps doing so; it fails only with
//   UnexpectedClose or UnclosedDelimeter;
// - compileTemplate fails exactly when tokenizing fails, with the same error,
//   and otherwise gives the source and literal table that the token stream
//   implies: one "tmpl:pushLitIdx(k)" line per text token, k = 0, 1, 2, ...
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/compiler.hpp"
#include "sk/parser.hpp"

namespace {

using sk::Error;
using sk::TokenType;

[[noreturn]] void violated() { std::abort(); }
void require(bool ok) {
    if (!ok) violated();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool isOpener(std::string_view s, std::size_t i) {
    return i + 1 < s.size() && s[i] == '<' && (s[i + 1] == '%' || s[i + 1] == '!');
}
bool isCloser(std::string_view s, std::size_t i) {
    return i + 1 < s.size() && (s[i] == '%' || s[i] == '!') && s[i + 1] == '>';
}

struct RefToken {
    std::size_t begin, end;  // the consumed range
    std::string_view str;
    TokenType type;
};

struct RefResult {
    std::vector<RefToken> tokens;
    std::optional<Error> error;
};

// The scan as the template syntax defines it, one two-byte window at a time.
// A text ending right after an opener is an unclosed block.
RefResult referenceTokens(std::string_view s) {
    RefResult out;
    std::size_t pos = 0;
    for (;;) {
        TokenType current = TokenType::text;
        std::size_t depth = 0;
        std::size_t i = pos;
        const std::size_t start = pos;
        bool emitted = false;
        while (i < s.size()) {
            if (isOpener(s, i)) {
                if (current == TokenType::text && i > pos) {
                    out.tokens.push_back({start, i, s.substr(pos, i - pos), TokenType::text});
                    pos = i;
                    emitted = true;
                    break;
                }
                if (depth == 0) {
                    current = s[i + 1] == '%' ? TokenType::lua_literal : TokenType::lua;
                    depth = 1;
                    i += 2;
                    pos = i;
                } else {
                    ++depth;
                    ++i;
                }
                continue;
            }
            if (isCloser(s, i)) {
                if (current == TokenType::text) {
                    out.error = Error::UnexpectedClose;
                    return out;
                }
                if (--depth > 0) {
                    ++i;
                    continue;
                }
                out.tokens.push_back({start, i + 2, trimmed(s.substr(pos, i - pos)),
                                      s[i] == '%' ? TokenType::lua_literal : TokenType::lua});
                pos = i + 2;
                emitted = true;
                break;
            }
            ++i;
        }
        if (emitted) continue;
        if (current != TokenType::text) {
            out.error = Error::UnclosedDelimeter;
            return out;
        }
        if (i == pos) return out;
        out.tokens.push_back({start, s.size(), s.substr(pos), TokenType::text});
        pos = s.size();
    }
}

bool sameView(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

// Checks one real token against the text and its consumed range.
void checkToken(std::string_view s, std::size_t before, std::size_t after, const sk::Token& t) {
    require(before < after && after <= s.size());
    const std::string_view range = s.substr(before, after - before);
    if (t.token_type == TokenType::text) {
        require(sameView(t.str, range));
        for (std::size_t i = 0; i + 1 < range.size(); ++i) require(!isOpener(range, i) && !isCloser(range, i));
        return;
    }
    require(range.size() >= 4 && isOpener(range, 0) && isCloser(range, range.size() - 2));
    require((range[range.size() - 2] == '%') == (t.token_type == TokenType::lua_literal));
    require(t.token_type == TokenType::lua || t.token_type == TokenType::lua_literal);
    require(sameView(t.str, trimmed(range.substr(2, range.size() - 4))));
}

std::string expectedSource(const std::vector<RefToken>& tokens) {
    std::string src;
    std::size_t k = 0;
    for (const RefToken& t : tokens) {
        switch (t.type) {
        case TokenType::text: src += "tmpl:pushLitIdx(" + std::to_string(k++) + ")\n"; break;
        case TokenType::lua:
            src.append(t.str);
            src += '\n';
            break;
        case TokenType::lua_literal:
            src += "tmpl:pushValue(";
            src.append(t.str);
            src += ")\n";
            break;
        }
    }
    return src;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const RefResult ref = referenceTokens(text);

    // The tokenizer, call by call.
    sk::Parser p{text};
    std::size_t count = 0;
    for (;;) {
        const std::size_t before = p.pos;
        auto tok = sk::next(p);
        if (!tok) {
            require(tok.error() == Error::UnexpectedClose || tok.error() == Error::UnclosedDelimeter);
            require(ref.error && *ref.error == tok.error() && count == ref.tokens.size());
            break;
        }
        if (!*tok) {
            require(!ref.error && count == ref.tokens.size());
            require(before == text.size() && p.pos == text.size());
            for (int again = 0; again < 2; ++again) {
                auto more = sk::next(p);
                require(more && !*more && p.pos == text.size());
            }
            break;
        }
        require(count < ref.tokens.size());
        const RefToken& r = ref.tokens[count++];
        const sk::Token& t = **tok;
        require(r.begin == before && r.end == p.pos && r.type == t.token_type && sameView(r.str, t.str));
        checkToken(text, before, p.pos, t);
    }

    // The code generator over a fresh parser.
    sk::Parser q{text};
    const std::string_view name("fuzz\0name", 9);
    auto code = sk::compileTemplate(sk::heapAllocator(), q, name);
    if (ref.error) {
        require(!code && code.error() == *ref.error);
        return 0;
    }
    require(code.has_value());
    require(std::string_view(code->name) == name && code->name.c_str()[name.size()] == '\0');
    require(std::string_view(code->content) == expectedSource(ref.tokens));
    std::size_t k = 0;
    for (const RefToken& r : ref.tokens) {
        if (r.type != TokenType::text) continue;
        require(k < code->literals.size() && sameView(code->literals[k], r.str));
        ++k;
    }
    require(k == code->literals.size());
    return 0;
}
