// Lua source for values that came from etcd. Every literal is built from the
// value's own bytes with every quote, backslash and control byte escaped, so
// no stored value can end a literal early or add code to an eval.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace skarn::etcd {

// JSON values nested deeper than this are refused (Lua's parser has its own
// limit on nested table constructors, far above real configuration).
inline constexpr int kMaxValueDepth = 64;

// Appends `s` as a double-quoted Lua string literal: `\"`, `\\`, `\n`, and
// `\ddd` (three digits) for every other byte below 32 and for 127.
void appendLuaString(std::string& out, std::string_view s);

// Appends `v` as a Lua expression: null -> nil, booleans, numbers, strings,
// arrays -> {v1, v2, ...} (indexes from 1), objects -> {["k"] = v, ...}.
// False (and `out` unchanged) when `v` nests deeper than kMaxValueDepth.
bool appendLuaValue(std::string& out, const nlohmann::json& v);

// What an etcd value means as an option.
struct OptionValue {
    enum class Kind { value, remove, tooDeep } kind = Kind::value;
    std::string lua{};  // the Lua expression, for Kind::value
};
// A value that parses as JSON is that JSON value (null removes the option);
// anything else is the string as stored. A number beyond a double's range
// (1e400) is not taken as JSON, so it stays the string it was.
OptionValue optionValue(std::string_view stored);

}  // namespace skarn::etcd
