// sk.toJSON on Lua values built from arbitrary bytes.
//
// The input is a small program over a stack of Lua values: push nil, a
// boolean, a double from 8 bytes (any bit pattern: NaN, infinities, -0,
// huge), a small integer, a string of n arbitrary bytes, or a new table;
// store t[k] = v, append to t, store a table lower on the stack into the top
// table (which makes shared subtables and cycles), duplicate a slot, pop.
// The value at the bottom of the stack is converted in both layouts.
//
// Properties:
// - each conversion gives a JSON text that a strict validator here accepts
//   (RFC 8259 grammar, no whitespace at all in the compact layout, the whole
//   text well-formed UTF-8, nothing after the value), or fails with
//   NoSpaceLeft; the native leaves the stack at its entry height plus its
//   result, or at its entry height when it fails;
// - sk.toJSON, called through Lua, gives the same text, or raises
//   "Host Error: NoSpaceLeft";
// - the indented text is the compact one laid out by the indentation rules
//   (re-derived here), and fails only where it would not fit;
// - a scalar at the top is written as it must be: integers below 2^53
//   exactly, other finite numbers as a decimal that reads back as the same
//   double, NaN and the infinities as strings, well-formed strings with
//   their bytes, other strings as the array of their byte values.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lua.hpp>

#include "sk/alloc.hpp"
#include "sk/api.hpp"
#include "sk/interpreter.hpp"
#include "sk/json.hpp"
#include "sk/lua_access.hpp"
#include "sk/script_state.hpp"

#include "lua_harness.hpp"

namespace {

using fuzzing::require;

// ---- UTF-8 and JSON, checked independently of the writer ----

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07u;
        } else return false;
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

class Validator {
public:
    Validator(std::string_view s, bool whitespace) : s_(s), ws_(whitespace) {}

    bool run() {
        if (!skipWs()) return false;
        for (;;) {
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '[' || c == '{') {
                ++i_;
                if (!skipWs()) return false;
                if (i_ < s_.size() && s_[i_] == (c == '[' ? ']' : '}')) {
                    ++i_;
                } else {
                    stack_.push_back(c);
                    if (c == '{' && !member()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close containers, or a comma and the next value.
            for (;;) {
                if (!skipWs()) return false;
                if (stack_.empty()) return i_ == s_.size();
                if (i_ >= s_.size()) return false;
                const char open = stack_.back();
                if (s_[i_] == ',') {
                    ++i_;
                    if (!skipWs()) return false;
                    if (open == '{' && !member()) return false;
                    break;
                }
                if (s_[i_] != (open == '[' ? ']' : '}')) return false;
                ++i_;
                stack_.pop_back();
            }
        }
    }

private:
    bool skipWs() {
        const std::size_t from = i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
        return ws_ || i_ == from;
    }

    // A key, a colon and the whitespace before the member's value.
    bool member() {
        if (!string()) return false;
        if (!skipWs() || i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        return skipWs();
    }

    bool scalar() {
        const char c = s_[i_];
        if (c == '"') return string();
        for (std::string_view lit : {"true", "false", "null"})
            if (s_.substr(i_, lit.size()) == lit) {
                i_ += lit.size();
                return true;
            }
        return number();
    }

    bool digits() {
        const std::size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > from;
    }

    bool number() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') ++i_;
        else if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9' || !digits()) return false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    bool string() {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
            if (e != 'u' || s_.size() - i_ < 4) return false;
            for (int k = 0; k < 4; ++k, ++i_)
                if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        }
        return false;
    }

    std::string_view s_;
    bool ws_;
    std::size_t i_ = 0;
    std::vector<char> stack_;
};

bool validJson(std::string_view text, bool whitespace) { return validUtf8(text) && Validator(text, whitespace).run(); }

// The compact text laid out with a newline and two spaces per level before
// every element and before the closer of a non-empty container, and ": "
// after keys. Strings are copied as they are.
std::string indented(std::string_view c) {
    std::string out;
    std::size_t depth = 0;
    const auto newline = [&] {
        out += '\n';
        out.append(2 * depth, ' ');
    };
    for (std::size_t i = 0; i < c.size(); ++i) {
        const char ch = c[i];
        if (ch == '"') {
            const std::size_t from = i++;
            while (c[i] != '"') i += c[i] == '\\' ? 2 : 1;
            out.append(c.substr(from, i + 1 - from));
        } else if (ch == '[' || ch == '{') {
            out += ch;
            if (i + 1 < c.size() && c[i + 1] == (ch == '[' ? ']' : '}')) {
                out += c[++i];
            } else {
                ++depth;
                newline();
            }
        } else if (ch == ']' || ch == '}') {
            --depth;
            newline();
            out += ch;
        } else if (ch == ',') {
            out += ',';
            newline();
        } else if (ch == ':') {
            out += ": ";
        } else {
            out += ch;
        }
    }
    return out;
}

// The decoded text of a JSON string the writer made (escapes of its own
// kinds only; \u00XX stands for the byte).
std::optional<std::string> decodeString(std::string_view j) {
    if (j.size() < 2 || j.front() != '"' || j.back() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < j.size(); ++i) {
        if (j[i] != '\\') {
            out += j[i];
            continue;
        }
        const char e = j[++i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            out += static_cast<char>(std::stoi(std::string(j.substr(i + 1, 4)), nullptr, 16));
            i += 4;
            break;
        default: out += e; break;
        }
    }
    return out;
}

// Checks the text of a scalar converted on its own.
void checkScalar(lua_State* L, int idx, std::string_view json) {
    switch (lua_type(L, idx)) {
    case LUA_TNIL: require(json == "null"); break;
    case LUA_TBOOLEAN: require(json == (lua_toboolean(L, idx) ? "true" : "false")); break;
    case LUA_TNUMBER: {
        const double n = lua_tonumber(L, idx);
        if (std::isnan(n)) require(json == (std::signbit(n) ? "\"-nan\"" : "\"nan\""));
        else if (std::isinf(n)) require(json == (n > 0 ? "\"inf\"" : "\"-inf\""));
        else if (std::trunc(n) == n && std::fabs(n) < 9007199254740992.0)
            require(json == std::to_string(static_cast<long long>(n)));
        else require(std::strtod(std::string(json).c_str(), nullptr) == n);
        break;
    }
    case LUA_TSTRING: {
        std::size_t len = 0;
        const char* p = lua_tolstring(L, idx, &len);
        const std::string_view bytes(p, len);
        if (validUtf8(bytes)) {
            const auto d = decodeString(json);
            require(d && *d == bytes);
        } else {
            std::string arr = "[";
            for (std::size_t k = 0; k < len; ++k) {
                if (k) arr += ',';
                arr += std::to_string(static_cast<unsigned char>(p[k]));
            }
            require(json == arr + "]");
        }
        break;
    }
    default: break;
    }
}

// ---- building the value ----

constexpr int kMaxSlots = 48;

struct Program {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

bool usableKey(lua_State* L, int idx) {
    if (lua_isnil(L, idx)) return false;
    return lua_type(L, idx) != LUA_TNUMBER || !std::isnan(lua_tonumber(L, idx));
}

// Stack: [base..] → [base.. values]; returns the number of values pushed.
int build(lua_State* L, Program prog) {
    const int base = lua_gettop(L);
    require(lua_checkstack(L, kMaxSlots + 8) != 0);
    const auto depth = [&] { return lua_gettop(L) - base; };
    while (prog.n > 0) {
        const std::uint8_t op = prog.byte() % 11;
        if (op <= 5 && depth() >= kMaxSlots) continue;
        switch (op) {
        case 0: lua_pushnil(L); break;
        case 1: lua_pushboolean(L, prog.byte() & 1); break;
        case 2: {
            std::uint8_t b[8];
            for (auto& x : b) x = prog.byte();
            double v;
            std::memcpy(&v, b, sizeof v);
            lua_pushnumber(L, v);
            break;
        }
        case 3: lua_pushnumber(L, static_cast<std::int8_t>(prog.byte())); break;
        case 4: {
            std::size_t len = prog.byte();
            if (len > prog.n) len = prog.n;
            lua_pushlstring(L, reinterpret_cast<const char*>(prog.p), len);
            prog.p += len;
            prog.n -= len;
            break;
        }
        case 5: lua_newtable(L); break;
        case 6:  // t[k] = v with [t k v] on top
            if (depth() >= 3 && lua_istable(L, -3) && usableKey(L, -2)) lua_rawset(L, -3);
            break;
        case 7:  // append v to t with [t v] on top
            if (depth() >= 2 && lua_istable(L, -2)) lua_rawseti(L, -2, static_cast<int>(lua_objlen(L, -2)) + 1);
            break;
        case 8: {  // top[key] = some table on the stack (itself included)
            const int from = depth() > 0 ? base + 1 + prog.byte() % depth() : 0;
            const std::uint8_t key = prog.byte();
            if (from && lua_istable(L, -1) && lua_istable(L, from)) {
                if (key & 0x80) lua_pushlstring(L, "k\xff", (key & 1) + 1);
                else lua_pushnumber(L, key);
                lua_pushvalue(L, from);
                lua_rawset(L, -3);
            }
            break;
        }
        case 9:
            if (depth() > 0 && depth() < kMaxSlots) lua_pushvalue(L, base + 1 + prog.byte() % depth());
            break;
        default:
            if (depth() > 1) lua_pop(L, 1);
            break;
        }
    }
    return depth();
}

// lua_CFunction [value, pretty] → the native's text, or nothing when it
// failed (which must be with NoSpaceLeft).
int callNative(lua_State* L) {
    const int base = lua_gettop(L);
    sk::Result<int> r = sk::fail(sk::Error::OutOfMemory);
    try {
        r = sk::lToJSON(L);
    } catch (const std::bad_alloc&) {
        r = sk::fail(sk::Error::OutOfMemory);
    }
    if (!r) {
        require(r.error() == sk::Error::NoSpaceLeft && lua_gettop(L) == base);
        return 0;
    }
    require(*r == 1 && lua_gettop(L) == base + 1 && lua_type(L, -1) == LUA_TSTRING);
    return 1;
}

// lua_CFunction, argument: the Program. Converts its value in both layouts.
int runProgram(lua_State* L) {
    Program prog = *static_cast<const Program*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (build(L, prog) == 0) lua_pushnil(L);
    lua_settop(L, 1);  // [value]

    std::optional<std::string> text[2];
    for (int pretty = 0; pretty < 2; ++pretty) {
        // The native, called directly.
        lua_pushcfunction(L, callNative);
        lua_pushvalue(L, 1);
        lua_pushboolean(L, pretty);
        require(lua_pcall(L, 2, LUA_MULTRET, 0) == 0);
        if (lua_gettop(L) == 2) {
            text[pretty] = std::string(sk::luaToString(L, 2));
            lua_pop(L, 1);
        }
        require(lua_gettop(L) == 1);

        // The same through sk.toJSON.
        lua_getglobal(L, "sk");
        lua_getfield(L, -1, "toJSON");
        lua_remove(L, -2);
        lua_pushvalue(L, 1);
        if (pretty) lua_pushboolean(L, 1);
        const int rc = lua_pcall(L, pretty ? 2 : 1, 1, 0);
        if (text[pretty]) require(rc == 0 && sk::luaToString(L, -1) == *text[pretty]);
        else require(rc != 0 && sk::luaToString(L, -1) == "Host Error: NoSpaceLeft");
        lua_pop(L, 1);

        if (text[pretty]) {
            require(text[pretty]->size() <= sk::kJsonBufferSize);
            require(validJson(*text[pretty], pretty != 0));
        }
    }
    if (text[1]) require(text[0] && *text[1] == indented(*text[0]));
    if (text[0] && !text[1]) require(indented(*text[0]).size() > sk::kJsonBufferSize);
    if (text[0] && !lua_istable(L, 1)) checkScalar(L, 1, *text[0]);
    lua_settop(L, 0);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::LuaHarness h;
    Program prog{data, size};
    require(lua_cpcall(h.L, runProgram, &prog) == 0);
    require(lua_gettop(h.L) == 0);
    static unsigned runs = 0;
    if (++runs % 64 == 0) lua_gc(h.L, LUA_GCCOLLECT, 0);
    return 0;
}
