#include "sk/compiler.hpp"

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

// Records where each chunk line that the block `code` (a view into `text`)
// makes begins in `text`: its first line at the block, every further line
// after one of Lua's line breaks inside it.
void addBlockLines(std::pmr::vector<std::size_t>& starts, std::string_view text, std::string_view code) {
    const auto base = static_cast<std::size_t>(code.data() - text.data());
    starts.push_back(base);
    const std::size_t n = code.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = code[i];
        if (c != '\n' && c != '\r') continue;
        if (i + 1 < n && (code[i + 1] == '\n' || code[i + 1] == '\r') && code[i + 1] != c) ++i;
        starts.push_back(base + i + 1);
    }
}

}  // namespace

Result<TemplateCode> compileTemplate(Allocator alloc, Parser& parser, std::string_view name) noexcept {
    return catchOom([&]() -> Result<TemplateCode> {
        TemplateCode code{
            Bytes(alloc), Bytes(alloc), std::pmr::vector<std::string_view>(alloc), std::pmr::vector<std::size_t>(alloc),
            parser.str,   Bytes(alloc)};

        // The source is the code blocks plus about 20 bytes of call per
        // token, which for dense templates comes close to the size of the
        // text and for text-heavy ones stays far below it. Reserving the
        // text's size avoids regrowing in the common cases; the buffer lives
        // for one render only, and pages never written are never touched.
        const std::size_t remaining = parser.str.size() - parser.pos;
        code.content.reserve(remaining + 64);
        code.literals.reserve(remaining / 32 + 8);
        code.line_starts.reserve(remaining / 32 + 8);

        for (;;) {
            auto tok = next(parser);
            if (!tok) return fail(tok.error());
            if (!*tok) break;
            const Token& t = **tok;
            switch (t.token_type) {
            case TokenType::text:
                appendLiteralCall(code.content, code.literals.size());
                code.literals.push_back(t.str);
                code.line_starts.push_back(static_cast<std::size_t>(t.str.data() - parser.str.data()));
                break;
            case TokenType::lua:
                code.content.append(t.str);
                code.content.push_back('\n');
                addBlockLines(code.line_starts, parser.str, t.str);
                break;
            case TokenType::lua_literal:
                addBlockLines(code.line_starts, parser.str, t.str);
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
