// Lua values to JSON text: the writer behind sk.toJSON and the recursive
// conversion that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <lua.hpp>

#include "sk/error.hpp"

namespace sk {

// sk.toJSON writes into a buffer of this size in its own frame; longer output
// fails with NoSpaceLeft.
inline constexpr std::size_t kJsonBufferSize = 16384;

// Appends JSON punctuation, whitespace and scalars to a caller-owned buffer
// of fixed capacity. A write that does not fit fails with NoSpaceLeft; the
// document is then incomplete and is abandoned by the caller.
//
// Each open container reserves one byte of the capacity for its closing
// bracket, so writes fail as soon as the document could no longer be closed
// inside the buffer. This bounds the nesting depth to half the capacity
// without ever rejecting a document that fits.
class JsonWriter {
public:
    enum class Layout : std::uint8_t { compact, indented };

    JsonWriter(char* buf, std::size_t capacity, Layout layout) noexcept
            : buf_(buf), limit_(capacity), layout_(layout) {}

    // Containers. A value inside an object must be preceded by key().
    Status beginArray() { return open('['); }
    Status endArray() { return close(']'); }
    Status beginObject() { return open('{'); }
    Status endObject() { return close('}'); }

    // An object member's key: the bytes as a JSON string, escaped as by
    // string(). Well-formed UTF-8 is copied; in a key that is not, each byte
    // that starts no well-formed sequence is written as \u00XX (so 0xFF
    // gives \u00ff), which keeps the text valid JSON.
    Status key(std::string_view bytes);

    Status null() { return literal("null"); }
    Status boolean(bool b) { return literal(b ? std::string_view("true") : std::string_view("false")); }
    // Integral values as integers, NaN and the infinities as strings, every
    // other value as the shortest scientific form that reads back exactly.
    Status number(double n);
    // Well-formed UTF-8 as a JSON string, anything else as the array of its
    // byte values.
    Status string(std::string_view bytes);

    std::string_view written() const noexcept { return {buf_, pos_}; }

    // Caps the nesting: opening a container at `depth` levels fails with
    // NoSpaceLeft and sets tooDeep(). Without a cap only the capacity bounds
    // the nesting (half of it), which a writer over a large buffer needs to
    // keep its recursion shallow.
    void setMaxDepth(unsigned depth) noexcept { max_depth_ = depth; }
    bool tooDeep() const noexcept { return too_deep_; }

private:
    // What must be written before the next value or key.
    enum class Before : std::uint8_t { nothing, first, next, colon };

    Status open(char bracket);
    Status close(char bracket);
    Status separate();
    Status literal(std::string_view text);
    Status putEscaped(std::string_view bytes);
    Status putEscapedIllFormed(std::string_view bytes);
    Status putIndent(unsigned level);

    Status put(std::string_view s) {
        if (s.size() > limit_ - pos_) return fail(Error::NoSpaceLeft);
        if (!s.empty()) std::memcpy(buf_ + pos_, s.data(), s.size());
        pos_ += s.size();
        return {};
    }
    Status put(char c) {
        if (pos_ == limit_) return fail(Error::NoSpaceLeft);
        buf_[pos_++] = c;
        return {};
    }

    char* buf_;
    std::size_t pos_ = 0;
    // Capacity minus the bytes reserved for the closing brackets of the open
    // containers.
    std::size_t limit_;
    unsigned depth_ = 0;
    unsigned max_depth_ = ~0u;
    bool too_deep_ = false;
    Layout layout_;
    Before before_ = Before::nothing;
};

// Converts the value on top of the Lua stack into `w` and pops it, also when
// it fails. Tables are written as arrays when every key is a number, as
// objects otherwise (an empty table gives {}); functions, userdata and
// threads give null. There is no cycle detection: a table that contains
// itself fails with NoSpaceLeft once the buffer is full. Errors: NoSpaceLeft.
Status luaToJSON(lua_State* L, JsonWriter& w);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool isWellFormedUtf8(std::string_view bytes) noexcept;

// The length of the well-formed UTF-8 sequence that starts `s` (n > 0 bytes
// available), or 0 when none does.
std::size_t utf8SequenceLength(const unsigned char* s, std::size_t n) noexcept;

}  // namespace sk
