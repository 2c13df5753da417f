// The template tokenizer: splits template text into literal text, code blocks
// ("<! ... !>") and value blocks ("<% ... %>").
//
// A block's kind is decided by its closing delimiter alone. Inside a block,
// openers and closers of both kinds nest, so Lua code may hold balanced
// delimiter pairs (template text inside a Lua string, for instance). Tokens
// are views of the text: nothing is allocated and nothing is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sk/error.hpp"

namespace sk {

enum class TokenType : std::uint8_t {
    text = 0,         // literal text, delivered untrimmed
    lua = 1,          // code block: statements run in place
    lua_literal = 2,  // value block: an expression whose value is written out
};

struct Token {
    std::string_view str;  // view into Parser::str; block texts are trimmed
    TokenType token_type;
};

// The text must stay alive and unchanged while the parser and its tokens are
// used. `pos` is the first byte not consumed yet; start it at 0.
struct Parser {
    std::string_view str;
    std::size_t pos = 0;
    // After a failure: the byte where the unexpected closer, or the opener
    // of the block left open, stands.
    std::size_t error_at = 0;
};

// The next token, or none once the text is exhausted (and on every call after
// that). Fails with UnexpectedClose on a closing delimiter outside any block,
// and with UnclosedDelimeter when the text ends inside a block, including
// right after an opening delimiter. After a failure the parser is spent and
// `error_at` tells where the fault is.
Result<std::optional<Token>> next(Parser& parser) noexcept;

}  // namespace sk
