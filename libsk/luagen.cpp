#include "sk/luagen.hpp"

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

        // The source is the code blocks plus about 20 bytes of call per
        // token, which for dense templates comes close to the size of the
        // text and for text-heavy ones stays far below it. Reserving the
        // text's size avoids regrowing in the common cases; the buffer lives
        // for one render only, and pages never written are never touched.
        const std::size_t remaining = parser.str.size() - parser.pos;
        code.content.reserve(remaining + 64);
        code.literals.reserve(remaining / 32 + 8);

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

        code.name.assign(name);
        return code;
    });
}

}  // namespace sk
