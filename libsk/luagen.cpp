#include "luagen.hpp"

#include <charconv>

namespace sk {

namespace {

constexpr std::string_view kLitOpen = "tmpl:pushLitIdx(";
constexpr std::string_view kValOpen = "tmpl:pushValue(";

void appendLiteralCall(Bytes& out, std::size_t k) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, k);
    out.append(kLitOpen);
    out.append(digits, static_cast<std::size_t>(r.ptr - digits));
    out.append(")\n");
}

}  // namespace

Result<TemplateCode> generateLua(Allocator alloc, Parser& parser, std::string_view name) noexcept {
    return catchOom([&]() -> Result<TemplateCode> {
        TemplateCode code{Bytes(alloc), Bytes(alloc), std::pmr::vector<std::string_view>(alloc)};

        // The source is the code blocks plus roughly 20 bytes of call per
        // token. Templates are mostly literal text, which stays out of the
        // source, so a quarter of the text is a fair first guess; growth is
        // geometric past it. The same guess bounds the token count.
        const std::size_t remaining = parser.str.size() - parser.pos;
        code.content.reserve(remaining / 4 + 64);
        code.literals.reserve(remaining / 64 + 4);

        for (;;) {
            auto tok = next(parser);
            if (!tok) return fail(tok.error());
            if (!*tok) break;
            const Token& t = **tok;
            switch (t.token_type) {
            case TokenType::text:
                appendLiteralCall(code.content, code.literals.size());
                code.literals.push_back(t.str);
                break;
            case TokenType::lua:
                code.content.append(t.str);
                code.content.push_back('\n');
                break;
            case TokenType::lua_literal:
                code.content.append(kValOpen);
                code.content.append(t.str);
                code.content.append(")\n");
                break;
            }
        }

        // The compiled template lives for one render only, so trimming the
        // slack is worth a copy only when the first guess was far too large.
        if (code.content.capacity() > 2 * code.content.size() + 256) code.content.shrink_to_fit();
        if (code.literals.capacity() > 2 * code.literals.size() + 16) code.literals.shrink_to_fit();
        code.name.assign(name);
        return code;
    });
}

}  // namespace sk
