// sk.toJSON: Lua values to JSON text in a fixed 16 KiB buffer.
//
// Two things here are less obvious than they look.
//
// Depth. Nothing stops a table from containing itself, so the conversion
// recurses until the output no longer fits. The writer reserves a byte for
// every open container's closing bracket, which caps the nesting at half the
// buffer (8192 levels) while still accepting every document that fits. Each
// level costs two C frames of a few dozen bytes, well inside any thread's
// stack.
//
// Lua stack. Every level keeps its table and its traversal key on the Lua
// stack, but LuaJIT grants one C function only LUAI_MAXCSTACK (8000) slots,
// fewer than 8192 levels need. Beyond kSpillAbove slots the ancestors' table
// and key move into a side table (the "spill" table, created on first use in
// a slot below the converted value) and come back when the child is done, so
// the stack stops growing. Shallow documents never pay for it.
#include "sk/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "sk/api.hpp"
#include "sk/json_read.hpp"
#include "sk/lua_access.hpp"
#include "sk/script_state.hpp"

namespace sk {

namespace {

// Per byte: 0 when copied unchanged into a JSON string, otherwise the letter
// after the backslash ('u' for the \u00XX form).
constexpr auto kEscapes = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Integral doubles below this magnitude are written as exact integers; they
// are the integers every JSON reader holds exactly (JavaScript's safe range).
// Larger ones use the shortest scientific form, which also reads back as the
// same double but stays short for values like 1e300.
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

constexpr char kSpaces[] = "                                                                ";

}  // namespace

Status JsonWriter::putIndent(unsigned level) {
    SK_TRY(put('\n'));
    std::size_t n = std::size_t{2} * level;
    if (n > limit_ - pos_) return fail(Error::NoSpaceLeft);
    while (n > 0) {
        const std::size_t chunk = n < sizeof kSpaces - 1 ? n : sizeof kSpaces - 1;
        std::memcpy(buf_ + pos_, kSpaces, chunk);
        pos_ += chunk;
        n -= chunk;
    }
    return {};
}

Status JsonWriter::separate() {
    switch (before_) {
    case Before::nothing: return {};
    case Before::first:
        if (layout_ == Layout::indented) return putIndent(depth_);
        return {};
    case Before::next:
        SK_TRY(put(','));
        if (layout_ == Layout::indented) return putIndent(depth_);
        return {};
    case Before::colon:
        if (layout_ == Layout::indented) return put(std::string_view(": "));
        return put(':');
    }
    return {};
}

Status JsonWriter::open(char bracket) {
    if (depth_ >= max_depth_) {
        too_deep_ = true;
        return fail(Error::NoSpaceLeft);
    }
    SK_TRY(separate());
    // The bracket itself plus the byte its partner will need.
    if (limit_ - pos_ < 2) return fail(Error::NoSpaceLeft);
    buf_[pos_++] = bracket;
    --limit_;
    ++depth_;
    before_ = Before::first;
    return {};
}

Status JsonWriter::close(char bracket) {
    ++limit_;
    --depth_;
    if (before_ != Before::first && layout_ == Layout::indented) SK_TRY(putIndent(depth_));
    SK_TRY(put(bracket));
    before_ = Before::next;
    return {};
}

Status JsonWriter::literal(std::string_view text) {
    SK_TRY(separate());
    SK_TRY(put(text));
    before_ = Before::next;
    return {};
}

Status JsonWriter::putEscaped(std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p != end) {
        const char* run = p;
        while (p != end && kEscapes[static_cast<unsigned char>(*p)] == 0) ++p;
        SK_TRY(put(std::string_view(run, static_cast<std::size_t>(p - run))));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        const char e = kEscapes[c];
        if (e == 'u') {
            const char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
            SK_TRY(put(std::string_view(u, sizeof u)));
        } else {
            const char s[2] = {'\\', e};
            SK_TRY(put(std::string_view(s, sizeof s)));
        }
    }
    return {};
}

// A key cannot fall back to an array of byte values as a string does, and
// copying ill-formed bytes would make the whole text invalid JSON. Every byte
// that starts no well-formed sequence is written as \u00XX instead; the
// well-formed runs around it are written as usual.
Status JsonWriter::putEscapedIllFormed(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t run = 0, i = 0;
    while (i < n) {
        const std::size_t len = utf8SequenceLength(s + i, n - i);
        if (len > 0) {
            i += len;
            continue;
        }
        SK_TRY(putEscaped(bytes.substr(run, i - run)));
        const char u[6] = {'\\', 'u', '0', '0', kHexDigits[s[i] >> 4], kHexDigits[s[i] & 15]};
        SK_TRY(put(std::string_view(u, sizeof u)));
        run = ++i;
    }
    return putEscaped(bytes.substr(run));
}

Status JsonWriter::key(std::string_view bytes) {
    SK_TRY(separate());
    SK_TRY(put('"'));
    SK_TRY(isWellFormedUtf8(bytes) ? putEscaped(bytes) : putEscapedIllFormed(bytes));
    SK_TRY(put('"'));
    before_ = Before::colon;
    return {};
}

Status JsonWriter::number(double n) {
    char text[40];
    char* end = text;
    if (std::floor(n) == n) {
        if (std::isinf(n)) return literal(n > 0 ? std::string_view("\"inf\"") : std::string_view("\"-inf\""));
        if (std::fabs(n) < kExactIntegerLimit) {
            // Exact: |n| < 2^53 fits an int64 and has no fraction. -0 gives 0.
            end = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(n)).ptr;
            return literal(std::string_view(text, static_cast<std::size_t>(end - text)));
        }
    } else if (std::isnan(n)) {
        return literal(std::signbit(n) ? std::string_view("\"-nan\"") : std::string_view("\"nan\""));
    }

    // Shortest round-trip digits, e.g. "1.2325e+02", rewritten as 1.2325e2:
    // no '+', no leading zeros in the exponent.
    char sci[40];
    const char* const sciEnd = std::to_chars(sci, sci + sizeof sci, n, std::chars_format::scientific).ptr;
    const char* p = sci;
    while (p != sciEnd && *p != 'e') *end++ = *p++;
    *end++ = 'e';
    ++p;  // past 'e'
    if (p != sciEnd && (*p == '-' || *p == '+')) {
        if (*p == '-') *end++ = '-';
        ++p;
    }
    while (p + 1 < sciEnd && *p == '0') ++p;
    while (p != sciEnd) *end++ = *p++;
    return literal(std::string_view(text, static_cast<std::size_t>(end - text)));
}

Status JsonWriter::string(std::string_view bytes) {
    if (isWellFormedUtf8(bytes)) {
        SK_TRY(separate());
        SK_TRY(put('"'));
        SK_TRY(putEscaped(bytes));
        SK_TRY(put('"'));
        before_ = Before::next;
        return {};
    }
    SK_TRY(beginArray());
    for (const char c : bytes) {
        char text[4];
        const char* end = std::to_chars(text, text + sizeof text, static_cast<unsigned char>(c)).ptr;
        SK_TRY(literal(std::string_view(text, static_cast<std::size_t>(end - text))));
    }
    return endArray();
}

std::size_t utf8SequenceLength(const unsigned char* s, std::size_t n) noexcept {
    const auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;  // a stray continuation byte, or an overlong 2-byte form
    if (c < 0xE0) return n >= 2 && cont(s[1]) ? 2 : 0;
    if (c < 0xF0) {
        if (n < 3 || !cont(s[1]) || !cont(s[2])) return 0;
        if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogates U+D800..U+DFFF
        return 3;
    }
    if (c < 0xF5) {
        if (n < 4 || !cont(s[1]) || !cont(s[2]) || !cont(s[3])) return 0;
        if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

bool isWellFormedUtf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t len = utf8SequenceLength(s + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

// Above this many slots on the current C function's Lua stack, descending into
// a nested table moves the parent's table and key into the spill table.
constexpr int kSpillAbove = LUAI_MAXCSTACK / 2;

struct Conversion {
    JsonWriter& w;
    int spill;    // absolute index of the spill slot (nil until first use)
    int spilled;  // entries in the spill table
};

Status convert(lua_State* L, Conversion& c);

// Scalars, kept out of the recursive frames so that those stay small.
[[gnu::noinline]] Status convertScalar(lua_State* L, JsonWriter& w) {
    switch (lua_type(L, -1)) {
    case LUA_TBOOLEAN: return w.boolean(lua_toboolean(L, -1) != 0);
    case LUA_TNUMBER: return w.number(lua_tonumber(L, -1));
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        return w.string(std::string_view(s, len));
    }
    default:  // nil, functions, userdata, threads
        return w.null();
    }
}

// Stack: [.. t k v] with v a table, t at index `t`. Converts v with t and k
// parked in the spill table, and leaves [.. t k] again.
[[gnu::noinline]] Status convertSpilled(lua_State* L, Conversion& c, int t) {
    if (lua_isnil(L, c.spill)) {
        lua_newtable(L);
        lua_replace(L, c.spill);
    }
    lua_pushvalue(L, t);
    lua_rawseti(L, c.spill, ++c.spilled);
    lua_pushvalue(L, t + 1);
    lua_rawseti(L, c.spill, ++c.spilled);
    lua_replace(L, t);  // [.. v k]
    lua_pop(L, 1);      // [.. v]
    const Status st = convert(L, c);
    lua_rawgeti(L, c.spill, c.spilled - 1);  // [.. t]
    lua_rawgeti(L, c.spill, c.spilled);      // [.. t k]
    c.spilled -= 2;
    return st;
}

// Stack: [.. t] → [..]
Status convertTable(lua_State* L, Conversion& c) {
    const int t = lua_gettop(L);
    // The traversal key, its value and a copy of the key.
    if (!lua_checkstack(L, 3)) {
        lua_pop(L, 1);
        return fail(Error::NoSpaceLeft);
    }

    // Any key that is not a number makes an object; no keys at all, too.
    bool isArray = false;
    lua_pushnil(L);
    while (lua_next(L, t) != 0) {  // [.. t k v]
        lua_pop(L, 1);             // [.. t k]
        if (lua_type(L, -1) != LUA_TNUMBER) {
            lua_pop(L, 1);
            isArray = false;
            break;
        }
        isArray = true;
    }

    Status st = isArray ? c.w.beginArray() : c.w.beginObject();
    if (st) {
        lua_pushnil(L);
        while (lua_next(L, t) != 0) {  // [.. t k v]
            if (!isArray) {
                // Converting the traversal key itself to text would derail
                // lua_next, so read a copy.
                lua_pushvalue(L, -2);  // [.. t k v k]
                st = c.w.key(luaToString(L, -1));
                lua_pop(L, 1);
                if (!st) break;
            }
            if (t > kSpillAbove && lua_type(L, -1) == LUA_TTABLE) st = convertSpilled(L, c, t);
            else st = convert(L, c);  // [.. t k]
            if (!st) break;
        }
        if (st) st = isArray ? c.w.endArray() : c.w.endObject();
    }
    lua_settop(L, t - 1);
    return st;
}

// Stack: [.. v] → [..]
Status convert(lua_State* L, Conversion& c) {
    if (lua_type(L, -1) == LUA_TTABLE) return convertTable(L, c);
    const Status st = convertScalar(L, c.w);
    lua_pop(L, 1);
    return st;
}

}  // namespace

Status luaToJSON(lua_State* L, JsonWriter& w) {
    if (!lua_checkstack(L, 1)) {
        lua_pop(L, 1);
        return fail(Error::NoSpaceLeft);
    }
    lua_pushnil(L);
    lua_insert(L, -2);  // [.. spill v]
    Conversion c{w, lua_gettop(L) - 1, 0};
    const Status st = convert(L, c);  // [.. spill]
    lua_pop(L, 1);
    return st;
}

Result<int> lToJSON(lua_State* L) {
    luaL_checkany(L, 1);
    const auto layout = lua_toboolean(L, 2) ? JsonWriter::Layout::indented : JsonWriter::Layout::compact;
    char buf[kJsonBufferSize];
    JsonWriter w(buf, sizeof buf, layout);
    lua_pushvalue(L, 1);
    SK_TRY(luaToJSON(L, w));
    const std::string_view out = w.written();
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

// Raises its own message, so it is no luaFunc native: the reader's buffers
// are released (the block ends) before luaL_error unwinds.
int lFromJSON(lua_State* L) {
    std::size_t len = 0;
    const char* text = luaL_checklstring(L, 1, &len);
    JsonReadError err;
    bool ok = false;
    bool oom = false;
    try {
        ok = luaFromJSON(L, std::string_view(text, len), err, getState(L).alloc);
    } catch (const std::bad_alloc&) {
        oom = true;
    }
    if (oom) return luaL_error(L, "sk.fromJSON: not enough memory");
    if (!ok) return luaL_error(L, "sk.fromJSON: line %d, column %d: %s", static_cast<int>(err.line),
                               static_cast<int>(err.column), err.message);
    return 1;
}

}  // namespace sk
