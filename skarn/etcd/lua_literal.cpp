#include "lua_literal.hpp"

#include <cstdio>

namespace skarn::etcd {

void appendLuaString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default:
            if (b < 32 || b == 127) {
                // Three digits always, so a following digit cannot extend it.
                char esc[6];
                std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(b));
                out += esc;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

namespace {

bool append(std::string& out, const nlohmann::json& v, int depth) {
    using T = nlohmann::json::value_t;
    if (depth > kMaxValueDepth) return false;
    switch (v.type()) {
    case T::null: out += "nil"; return true;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case T::number_integer: out += std::to_string(v.get<long long>()); return true;
    case T::number_unsigned: out += std::to_string(v.get<unsigned long long>()); return true;
    case T::number_float: {
        // nlohmann writes the shortest text that reads back the same double;
        // Lua reads that syntax too. A negative number is parenthesised so
        // that it never follows another minus sign.
        const double d = v.get<double>();
        if (d < 0) out += '(';
        out += v.dump();
        if (d < 0) out += ')';
        return true;
    }
    case T::string: appendLuaString(out, v.get_ref<const std::string&>()); return true;
    case T::array: {
        out += '{';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            if (!append(out, e, depth + 1)) return false;
        }
        out += '}';
        return true;
    }
    case T::object: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (e.is_null()) continue;  // an absent field, as Lua has no null
            if (!first) out += ", ";
            first = false;
            out += '[';
            appendLuaString(out, k);
            out += "] = ";
            if (!append(out, e, depth + 1)) return false;
        }
        out += '}';
        return true;
    }
    case T::binary:
    case T::discarded: break;
    }
    return false;
}

}  // namespace

bool appendLuaValue(std::string& out, const nlohmann::json& v) {
    std::string piece;
    if (!append(piece, v, 0)) return false;
    out += piece;
    return true;
}

OptionValue optionValue(std::string_view stored) {
    // Without exceptions: an invalid document comes back as "discarded".
    const nlohmann::json v = nlohmann::json::parse(stored.begin(), stored.end(), nullptr, false);
    OptionValue r;
    if (v.is_discarded()) {
        appendLuaString(r.lua, stored);
        return r;
    }
    if (v.is_null()) {
        r.kind = OptionValue::Kind::remove;
        return r;
    }
    if (!appendLuaValue(r.lua, v)) r.kind = OptionValue::Kind::tooDeep;
    return r;
}

}  // namespace skarn::etcd
