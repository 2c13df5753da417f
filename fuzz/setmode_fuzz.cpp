// tmpl:setMode on arbitrary numbers and strings, called from a template
// rendered by generate (which reports the mode the template leaves behind).
//
// Input: one selector byte, then the argument: 8 bytes as a double, a
// 32-bit integer (as is, or divided by 256), the rest as a string, no
// argument at all, or a value of another type.
//
// Property: setMode accepts exactly what the rules below (written apart from
// the implementation) accept and sets the mode they give; a refused argument
// raises the argument error "must be either number or string interpretable as
// 3 octal digits!" (or "value expected" when there is no argument) and leaves
// the mode as it was.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "quiet_stderr.hpp"
#include "sk/alloc.hpp"
#include "sk/compiler.hpp"
#include "sk/interpreter.hpp"
#include "sk/lua_access.hpp"
#include "sk/render.hpp"
#include "sk/script_state.hpp"

namespace {

[[noreturn]] void violated() { std::abort(); }
void require(bool ok) {
    if (!ok) violated();
}

constexpr std::uint32_t kFirstMode = 0751;  // set before the call under test
constexpr std::string_view kModeMessage = "(must be either number or string interpretable as 3 octal digits!)";
constexpr std::string_view kMissingMessage = "(value expected)";

// A number is a mode when it is a whole number from 0 to 2^24 - 1.
std::optional<std::uint32_t> numberRule(double v) {
    if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
    if (v < 0 || v > 16777215.0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// A string is a mode when it has one of the shapes "###", "+##", "#_#" (# an
// octal digit) or is "-00"; its digits, read in base 8, give the mode.
std::optional<std::uint32_t> stringRule(std::string_view s) {
    std::string shape;
    std::uint32_t value = 0;
    for (const char c : s) {
        if (c >= '0' && c <= '7') {
            shape += '#';
            value = value * 8 + static_cast<std::uint32_t>(c - '0');
        } else {
            shape += c == '+' || c == '_' ? c : '?';
        }
    }
    if (shape == "###" || shape == "+##" || shape == "#_#" || s == "-00") return value;
    return std::nullopt;
}

constexpr std::string_view kTemplate =
    "<! tmpl:setMode(opt.first)\n"
    "   local ok, err\n"
    "   if opt.missing then ok, err = pcall(function() tmpl:setMode() end)\n"
    "   else ok, err = pcall(function() tmpl:setMode(opt.v) end) end\n"
    "   opt.ok, opt.err = ok, err !>";

struct Harness {
    sk::SkState state{sk::heapAllocator(), "."};
    sk::LuaPtr lua;
    lua_State* L = nullptr;
    sk::TemplateCode code;

    Harness() {
        auto l = sk::initLuaState(state);
        require(l.has_value());
        lua = std::move(*l);
        L = lua.get();
        sk::Parser p{kTemplate};
        auto c = sk::compileTemplate(sk::heapAllocator(), p, "setmode");
        require(c.has_value());
        code = std::move(*c);
    }
};

std::string_view fieldString(lua_State* L, int t, const char* name, std::string& keep) {
    lua_getfield(L, t, name);
    keep = std::string(sk::luaToString(L, -1));
    lua_pop(L, 1);
    return keep;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    lua_State* L = h.L;
    if (size == 0) return 0;
    const std::uint8_t sel = data[0] % 6;
    const std::uint8_t* arg = data + 1;
    const std::size_t n = size - 1;

    // sk.opt = {first = kFirstMode, v = <argument>, missing = <no argument>}
    lua_getglobal(L, "sk");
    lua_createtable(L, 0, 3);
    lua_pushinteger(L, kFirstMode);
    lua_setfield(L, -2, "first");
    std::optional<std::uint32_t> expect;
    bool missing = false;
    switch (sel) {
    case 0: {  // a double, any bit pattern
        std::uint8_t bytes[8] = {};
        std::memcpy(bytes, arg, n < 8 ? n : 8);
        double v;
        std::memcpy(&v, bytes, 8);
        lua_pushnumber(L, v);
        expect = numberRule(v);
        break;
    }
    case 1:
    case 2: {  // a 32-bit integer, as is or with a fraction
        std::uint8_t bytes[4] = {};
        std::memcpy(bytes, arg, n < 4 ? n : 4);
        std::int32_t i;
        std::memcpy(&i, bytes, 4);
        const double v = sel == 1 ? static_cast<double>(i) : static_cast<double>(i) / 256.0;
        lua_pushnumber(L, v);
        expect = numberRule(v);
        break;
    }
    case 3:  // a string of the remaining bytes
        lua_pushlstring(L, reinterpret_cast<const char*>(arg), n);
        expect = stringRule(std::string_view(reinterpret_cast<const char*>(arg), n));
        break;
    case 4:  // no argument
        missing = true;
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "missing");
        lua_pushnil(L);
        break;
    default:  // a value of some other type
        switch (n > 0 ? arg[0] % 4 : 0) {
        case 0: lua_pushnil(L); break;
        case 1: lua_pushboolean(L, n > 1 && (arg[1] & 1)); break;
        case 2: lua_newtable(L); break;
        default: lua_getglobal(L, "print"); break;
        }
        break;
    }
    lua_setfield(L, -2, "v");
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "opt");  // [sk, opt]
    const int top = lua_gettop(L);

    auto r = sk::runTemplate(L, h.code);
    require(lua_gettop(L) == top);
    require(r.has_value());

    lua_getfield(L, -1, "ok");
    const bool ok = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    std::string keep;
    const std::string_view err = fieldString(L, -1, "err", keep);
    lua_pop(L, 2);

    if (expect) {
        require(ok && r->mode == *expect);
    } else {
        require(!ok && r->mode == kFirstMode);
        // Lua puts the caller's position in front: "[string ...]:4: bad argument ...".
        require(err.find(": bad argument #1 to 'setMode' (") != std::string_view::npos);
        require(endsWith(err, missing ? kMissingMessage : kModeMessage));
    }
    require(lua_gettop(L) == 0);
    return 0;
}
