// sk.fromJSON on arbitrary bytes, against a second reader: nlohmann::json
// (Debian's nlohmann-json3-dev).
//
// Properties:
// - the reader accepts exactly the texts that nlohmann::json::parse accepts,
//   except a text nested deeper than kJsonMaxDepth, and a value followed by
//   a NUL byte, which nlohmann takes for the end of the text (then the part
//   before it must read as nlohmann's value);
// - an accepted text gives the same value. "Same" means: an object is a
//   table whose keys are exactly the object's member names, as strings, each
//   holding the same value (both readers keep the last of a duplicated key);
//   an array is a table with exactly the keys 1..n; a string has the same
//   bytes; a number is the same double, where nlohmann's integers (int64 or
//   uint64, exact) count as the double nearest to them and its floats come
//   from strtod; true and false are booleans; null is sk.null;
// - a refused text leaves the Lua stack as it was, and its place (offset,
//   line, column) is consistent and inside the text;
// - sk.fromJSON, called through Lua, succeeds exactly when the reader does,
//   and its error names the same line and column.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include "sk/alloc.hpp"
#include "sk/interpreter.hpp"
#include "sk/json_read.hpp"
#include "sk/script_state.hpp"

#include "lua_harness.hpp"

namespace {

using fuzzing::require;

// Counts the entries of the table at `idx` (raw).
std::size_t entries(lua_State* L, int idx) {
    std::size_t n = 0;
    lua_pushnil(L);
    while (lua_next(L, idx) != 0) {
        lua_pop(L, 1);
        ++n;
    }
    return n;
}

// Whether the Lua value at the top equals `j`; pops it. The values nest up
// to kJsonMaxDepth levels, more than one C function's Lua stack holds, so
// the tables on the way down wait in `path` (a table at index `path`) at
// their depth, and the stack stays flat.
bool same(lua_State* L, const nlohmann::json& j, int path, int depth) {
    const int v = lua_gettop(L);
    require(lua_checkstack(L, 4));
    bool ok = false;
    switch (j.type()) {
    case nlohmann::json::value_t::null: ok = lua_islightuserdata(L, v) && lua_touserdata(L, v) == nullptr; break;
    case nlohmann::json::value_t::boolean:
        ok = lua_type(L, v) == LUA_TBOOLEAN && (lua_toboolean(L, v) != 0) == j.get<bool>();
        break;
    case nlohmann::json::value_t::number_integer:
        ok = lua_type(L, v) == LUA_TNUMBER && lua_tonumber(L, v) == static_cast<double>(j.get<std::int64_t>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        ok = lua_type(L, v) == LUA_TNUMBER && lua_tonumber(L, v) == static_cast<double>(j.get<std::uint64_t>());
        break;
    case nlohmann::json::value_t::number_float: {
        if (lua_type(L, v) != LUA_TNUMBER) break;
        const double ours = lua_tonumber(L, v);
        const double theirs = j.get<double>();
        ok = ours == theirs && std::signbit(ours) == std::signbit(theirs);
        break;
    }
    case nlohmann::json::value_t::string: {
        if (lua_type(L, v) != LUA_TSTRING) break;
        std::size_t n = 0;
        const char* s = lua_tolstring(L, v, &n);
        ok = std::string_view(s, n) == j.get_ref<const std::string&>();
        break;
    }
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
        if (!lua_istable(L, v) || entries(L, v) != j.size()) break;
        lua_rawseti(L, path, depth);  // [..]
        ok = true;
        int i = 0;
        for (const auto& [key, e] : j.items()) {
            lua_rawgeti(L, path, depth);  // [.. t]
            if (j.is_array()) lua_rawgeti(L, -1, ++i);
            else {
                lua_pushlstring(L, key.data(), key.size());
                lua_rawget(L, -2);
            }
            lua_remove(L, -2);  // [.. e]
            if (!same(L, e, path, depth + 1)) {
                ok = false;
                break;
            }
        }
        lua_pushnil(L);  // in place of the table, popped below
        break;
    }
    default: break;
    }
    lua_settop(L, v - 1);
    return ok;
}

std::size_t nestingBound(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += c == '[' || c == '{';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::LuaHarness h;
    lua_State* const L = h.L;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    lua_pushinteger(L, 7);  // something below, which must stay
    sk::JsonReadError err;
    const bool ours = sk::luaFromJSON(L, text, err);
    const nlohmann::json theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);

    if (ours) {
        require(lua_gettop(L) == 2);
        require(!theirs.is_discarded());
        lua_newtable(L);
        lua_insert(L, 2);  // [7 path value]
        require(same(L, theirs, 2, 1));
        require(lua_gettop(L) == 2);
    } else {
        require(lua_gettop(L) == 1);
        const bool tooDeep = std::strcmp(err.message, "nesting deeper than 8192 levels") == 0;
        // nlohmann takes a NUL byte outside a string for the end of the text.
        const bool atNul = err.offset < size && text[err.offset] == '\0' &&
                           std::strcmp(err.message, "unexpected text after the value") == 0;
        require(theirs.is_discarded() || (tooDeep && nestingBound(text) > sk::kJsonMaxDepth) || atNul);
        if (atNul && !theirs.is_discarded()) {
            sk::JsonReadError prefixErr;
            require(sk::luaFromJSON(L, text.substr(0, err.offset), prefixErr));
            lua_newtable(L);
            lua_insert(L, 2);
            require(same(L, theirs, 2, 1));
            lua_settop(L, 1);
        }
        // The place is where the text says.
        require(err.offset <= size);
        std::size_t line = 1, lineStart = 0;
        for (std::size_t i = 0; i < err.offset; ++i) {
            if (text[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        require(err.line == line && err.column == err.offset - lineStart + 1);
    }

    // The same through Lua.
    lua_settop(L, 0);
    lua_getglobal(L, "pcall");
    lua_getglobal(L, "sk");
    lua_getfield(L, -1, "fromJSON");
    lua_remove(L, -2);
    lua_pushlstring(L, text.data(), text.size());
    require(lua_pcall(L, 2, 2, 0) == 0);
    require((lua_toboolean(L, 1) != 0) == ours);
    if (!ours) {
        const std::string want = "sk.fromJSON: line " + std::to_string(err.line) + ", column " +
                                 std::to_string(err.column) + ": " + err.message;
        std::size_t n = 0;
        const char* got = lua_tolstring(L, 2, &n);
        require(got != nullptr && std::string_view(got, n) == want);
    }
    lua_settop(L, 0);
    static unsigned runs = 0;
    if (++runs % 64 == 0) lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
