// JSON text to Lua values.
//
// The reader is one loop over the text with an explicit stack of open
// containers, so nesting costs heap (a few bytes per level) and never C
// stack. Each open container sits on the Lua stack, with the pending key of
// an object above it, until it is closed and stored into its parent.
//
// Lua stack. LuaJIT grants one C function only LUAI_MAXCSTACK (8000) slots,
// fewer than kJsonMaxDepth levels can need. Past kSpillAbove slots, opening
// a container moves its parent (and the parent's pending key) into a side
// table, the "spill" table, created on first use in a slot below the value;
// closing the child brings them back. This is what sk.toJSON's writer does
// on the way out; shallow documents never pay for it.
//
// Numbers. A plain integer of at most 16 digits that does not exceed 2^53 is
// converted exactly by hand; everything else goes through std::from_chars,
// which rounds correctly and ignores the locale. Only a value out of the
// double range reaches strtod_l (in the "C" locale), to tell an overflow
// (an error) from an underflow (zero or the nearest subnormal).
#include "sk/json_read.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>
#include <memory_resource>
#include <vector>

#include "sk/json.hpp"

namespace sk {

namespace {

constexpr int kSpillAbove = LUAI_MAXCSTACK / 2;
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;

// Per byte: true when a string's fast scan must stop (quote, backslash,
// control character or any non-ASCII byte).
constexpr auto kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(Bytes& out, std::uint32_t cp) {
    char b[4];
    std::size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(b, n);
}

// The "C" locale, made once, for strtod_l.
locale_t cLocale() noexcept {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

class Reader {
public:
    Reader(lua_State* L, std::string_view text, JsonReadError& err, Allocator alloc)
            : L_(L),
              begin_(text.data()),
              p_(text.data()),
              end_(text.data() + text.size()),
              err_(err),
              frames_(alloc),
              buf_(alloc) {}

    // Stack: [..] → [.. spill value] on success, anything above the entry
    // height on failure (the caller restores it).
    bool run();

private:
    struct Frame {
        lua_Integer count = 0;  // elements stored so far (arrays)
        bool object = false;
        bool spilled = false;  // the parent waits in the spill table
    };

    bool fail(const char* at, const char* message) {
        err_.offset = static_cast<std::size_t>(at - begin_);
        err_.line = 1;
        const char* lineStart = begin_;
        for (const char* q = begin_; q != at; ++q) {
            if (*q == '\n') {
                ++err_.line;
                lineStart = q + 1;
            }
        }
        err_.column = static_cast<std::size_t>(at - lineStart) + 1;
        err_.message = message;
        return false;
    }

    void skipSpace() noexcept {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool openContainer(bool object);
    void closeContainer();
    bool readKey();
    bool readString();
    bool readStringEscaped(const char* quote, const char* run);
    bool readEscape(const char* backslash);
    bool readNumber();
    bool readLiteral(std::string_view word);

    lua_State* L_;
    const char* const begin_;
    const char* p_;
    const char* const end_;
    JsonReadError& err_;
    int spill_ = 0;    // absolute index of the spill slot
    int spilled_ = 0;  // entries in the spill table
    std::pmr::vector<Frame> frames_;
    Bytes buf_;  // an escaped string's decoded bytes; also a number's copy for strtod_l
};

bool Reader::openContainer(bool object) {
    if (frames_.size() == kJsonMaxDepth) return fail(p_, "nesting deeper than 8192 levels");
    if (!lua_checkstack(L_, 4)) return fail(p_, "out of Lua stack");
    Frame f;
    f.object = object;
    if (lua_gettop(L_) > kSpillAbove && !frames_.empty()) {
        if (lua_isnil(L_, spill_)) {
            lua_newtable(L_);
            lua_replace(L_, spill_);
        }
        if (frames_.back().object) {                 // [.. t k]
            lua_rawseti(L_, spill_, spilled_ + 2);  // [.. t]
            lua_rawseti(L_, spill_, spilled_ + 1);  // [..]
            spilled_ += 2;
        } else {
            lua_rawseti(L_, spill_, ++spilled_);  // [.. t] → [..]
        }
        f.spilled = true;
    }
    frames_.push_back(f);
    lua_createtable(L_, 0, 0);
    ++p_;
    return true;
}

// Stack: [.. child] with the parent in the spill table, or [.. parent (key)
// child] already; leaves the latter.
void Reader::closeContainer() {
    const Frame f = frames_.back();
    frames_.pop_back();
    ++p_;
    if (!f.spilled) return;
    if (frames_.back().object) {
        lua_rawgeti(L_, spill_, spilled_ - 1);  // [.. child t]
        lua_rawgeti(L_, spill_, spilled_);      // [.. child t k]
        spilled_ -= 2;
        lua_pushvalue(L_, -3);  // [.. child t k child]
        lua_remove(L_, -4);     // [.. t k child]
    } else {
        lua_rawgeti(L_, spill_, spilled_--);  // [.. child t]
        lua_insert(L_, -2);                   // [.. t child]
    }
}

// At the first byte after '{' or ',' (spaces skipped): the key and its colon.
bool Reader::readKey() {
    if (p_ == end_) return fail(p_, "unexpected end of text, expected a string key");
    if (*p_ != '"') return fail(p_, "expected a string key");
    if (!readString()) return false;
    skipSpace();
    if (p_ == end_) return fail(p_, "unexpected end of text, expected ':'");
    if (*p_ != ':') return fail(p_, "expected ':' after an object key");
    ++p_;
    return true;
}

bool Reader::readString() {
    const char* const quote = p_++;
    const char* const run = p_;
    while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (!kStringStop[c]) {
            ++p_;
            continue;
        }
        if (c == '"') {
            lua_pushlstring(L_, run, static_cast<std::size_t>(p_ - run));
            ++p_;
            return true;
        }
        if (c == '\\') return readStringEscaped(quote, run);
        if (c < 0x20) return fail(p_, "control character in a string (write it as an escape)");
        const std::size_t len = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                   static_cast<std::size_t>(end_ - p_));
        if (len == 0) return fail(p_, "ill-formed UTF-8 in a string");
        p_ += len;
    }
    return fail(quote, "unterminated string");
}

// The rest of a string from its first backslash, decoded into buf_.
bool Reader::readStringEscaped(const char* quote, const char* run) {
    buf_.assign(run, static_cast<std::size_t>(p_ - run));
    while (p_ != end_) {
        const char* const seg = p_;
        while (p_ != end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
        buf_.append(seg, static_cast<std::size_t>(p_ - seg));
        if (p_ == end_) break;
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            lua_pushlstring(L_, buf_.data(), buf_.size());
            ++p_;
            return true;
        }
        if (c == '\\') {
            if (!readEscape(p_)) return false;
            continue;
        }
        if (c < 0x20) return fail(p_, "control character in a string (write it as an escape)");
        const std::size_t len = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                   static_cast<std::size_t>(end_ - p_));
        if (len == 0) return fail(p_, "ill-formed UTF-8 in a string");
        buf_.append(p_, len);
        p_ += len;
    }
    return fail(quote, "unterminated string");
}

// At a backslash: appends what the escape stands for to buf_.
bool Reader::readEscape(const char* backslash) {
    const auto hex4 = [&](const char* at) -> int {
        if (end_ - at < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hexValue(at[i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    };
    if (end_ - p_ < 2) return fail(backslash, "unterminated string");
    const char e = p_[1];
    p_ += 2;
    switch (e) {
    case '"': buf_ += '"'; return true;
    case '\\': buf_ += '\\'; return true;
    case '/': buf_ += '/'; return true;
    case 'b': buf_ += '\b'; return true;
    case 'f': buf_ += '\f'; return true;
    case 'n': buf_ += '\n'; return true;
    case 'r': buf_ += '\r'; return true;
    case 't': buf_ += '\t'; return true;
    case 'u': break;
    default: return fail(backslash, "invalid escape");
    }
    const int hi = hex4(p_);
    if (hi < 0) return fail(backslash, "\\u needs four hexadecimal digits");
    p_ += 4;
    auto cp = static_cast<std::uint32_t>(hi);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(backslash, "unpaired surrogate escape (a low surrogate first)");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        const int lo = end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u' ? hex4(p_ + 2) : -1;
        if (lo < 0xDC00 || lo > 0xDFFF)
            return fail(backslash, "unpaired surrogate escape (a high surrogate without a low one)");
        p_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
    }
    appendUtf8(buf_, cp);
    return true;
}

bool Reader::readNumber() {
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return fail(p_, "expected a digit");
    std::uint64_t mantissa = 0;
    int digits = 0;
    if (*p_ == '0') {
        ++p_;
        if (p_ != end_ && isDigit(*p_)) return fail(p_, "a number cannot have a leading zero");
    } else {
        while (p_ != end_ && isDigit(*p_)) {
            if (digits < 19) mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
            ++digits;
            ++p_;
        }
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_ || !isDigit(*p_)) return fail(p_, "expected a digit after '.'");
        while (p_ != end_ && isDigit(*p_)) ++p_;
        integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !isDigit(*p_)) return fail(p_, "expected a digit in the exponent");
        while (p_ != end_ && isDigit(*p_)) ++p_;
        integral = false;
    }
    if (integral && digits <= 16 && mantissa <= kExactIntegerLimit) {
        const auto d = static_cast<double>(mantissa);
        lua_pushnumber(L_, negative ? -d : d);
        return true;
    }
    double d = 0;
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: strtod_l tells which and gives the nearest
        // value of an underflow (zero or a subnormal).
        buf_.assign(start, p_);
        d = strtod_l(buf_.c_str(), nullptr, cLocale());
        if (std::isinf(d)) return fail(start, "number out of the range of a double");
    } else if (r.ec != std::errc{} || r.ptr != p_) {
        return fail(start, "invalid number");  // not reached: the grammar was checked above
    }
    lua_pushnumber(L_, d);
    return true;
}

bool Reader::readLiteral(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return fail(p_, "unexpected character, expected a value");
    p_ += word.size();
    return true;
}

bool Reader::run() {
    lua_pushnil(L_);
    spill_ = lua_gettop(L_);
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;

    for (;;) {
        // A value.
        skipSpace();
        if (p_ == end_) return fail(p_, "unexpected end of text, expected a value");
        switch (*p_) {
        case '{':
            if (!openContainer(true)) return false;
            skipSpace();
            if (p_ != end_ && *p_ == '}') {
                closeContainer();
                break;
            }
            if (!readKey()) return false;
            continue;
        case '[':
            if (!openContainer(false)) return false;
            skipSpace();
            if (p_ != end_ && *p_ == ']') {
                closeContainer();
                break;
            }
            continue;
        case '"':
            if (!readString()) return false;
            break;
        case 't':
            if (!readLiteral("true")) return false;
            lua_pushboolean(L_, 1);
            break;
        case 'f':
            if (!readLiteral("false")) return false;
            lua_pushboolean(L_, 0);
            break;
        case 'n':
            if (!readLiteral("null")) return false;
            pushJsonNull(L_);
            break;
        default:
            if (*p_ != '-' && !isDigit(*p_)) return fail(p_, "unexpected character, expected a value");
            if (!readNumber()) return false;
            break;
        }

        // A value is on top: store it into its parent and find what follows,
        // closing containers until a ',' asks for another value.
        for (;;) {
            if (frames_.empty()) {
                skipSpace();
                if (p_ != end_) return fail(p_, "unexpected text after the value");
                return true;
            }
            Frame& f = frames_.back();
            if (f.object) {
                lua_rawset(L_, -3);  // [.. t k v] → [.. t]
                skipSpace();
                if (p_ == end_) return fail(p_, "unexpected end of text, expected ',' or '}'");
                if (*p_ == ',') {
                    ++p_;
                    skipSpace();
                    if (!readKey()) return false;
                    break;
                }
                if (*p_ != '}') return fail(p_, "expected ',' or '}'");
            } else {
                lua_rawseti(L_, -2, static_cast<int>(++f.count));  // [.. t v] → [.. t]
                skipSpace();
                if (p_ == end_) return fail(p_, "unexpected end of text, expected ',' or ']'");
                if (*p_ == ',') {
                    ++p_;
                    break;
                }
                if (*p_ != ']') return fail(p_, "expected ',' or ']'");
            }
            closeContainer();
        }
    }
}

}  // namespace

bool luaFromJSON(lua_State* L, std::string_view text, JsonReadError& err, Allocator alloc) {
    const int base = lua_gettop(L);
    if (!lua_checkstack(L, 4)) {
        err = JsonReadError{0, 1, 1, "out of Lua stack"};
        return false;
    }
    bool ok;
    try {
        Reader r(L, text, err, alloc);
        ok = r.run();
    } catch (const std::bad_alloc&) {
        lua_settop(L, base);
        throw;
    }
    if (!ok) {
        lua_settop(L, base);
        return false;
    }
    lua_remove(L, base + 1);  // the spill slot
    return true;
}

}  // namespace sk
