/*
 * Checks a declared path name by name and raises the first broken rule as a Lua error. The check
 * returns its rule as text, and an empty view means the path passes. The raising function returns
 * early on that empty view, or appends the text to its message.
 */
#include "sk/declared_path.hpp"

#include <cstdio>

#include <lua.hpp>

namespace sk {

std::string_view unreachablePathRule(std::string_view path, bool prefix) noexcept {
    if (path.find('\0') != std::string_view::npos) return "it holds a NUL byte";
    // A prefix may end with its '/'.
    if (prefix && !path.empty() && path.back() == '/') path.remove_suffix(1);
    // The prefix "/" is empty by now and passes as the root, while "a//" is still "a/" and fails
    // below on its empty last name.
    if (path.empty()) return prefix ? std::string_view{} : "it is empty";
    if (path.size() >= kMaxDeclaredPath) return "it is 4096 bytes or longer";
    std::string_view rest = path;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name.empty()) return "it has an empty name (a leading, doubled or trailing '/')";
        if (name == "." || name == "..") return "it has a name '.' or '..'";
        if (name.size() > kMaxDeclaredName) return "it has a name longer than 255 bytes";
        if (slash == std::string_view::npos) return {};
        rest.remove_prefix(slash + 1);
    }
}

void refuseUnreachablePath(lua_State* L, const char* fn, std::string_view path, bool prefix) {
    const std::string_view rule = unreachablePathRule(path, prefix);
    if (rule.empty()) return;
    constexpr std::size_t kShown = 80;
    // The buffer may keep pieces on the Lua stack, so nothing may stay pushed above them between
    // these calls; luaL_addvalue takes off what luaL_where pushed.
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_where(L, 1);
    luaL_addvalue(&b);
    luaL_addstring(&b, fn);
    luaL_addstring(&b, ": the path '");
    const std::string_view shown = path.substr(0, kShown);
    for (const char c : shown) {
        if (c == '\0') luaL_addstring(&b, "\\0");
        else luaL_addchar(&b, c);
    }
    if (shown.size() < path.size()) {
        char more[48];
        std::snprintf(more, sizeof more, "...' (%zu bytes)", path.size());
        luaL_addstring(&b, more);
    } else {
        luaL_addchar(&b, '\'');
    }
    luaL_addstring(&b, " can never be reached: ");
    luaL_addlstring(&b, rule.data(), rule.size());
    luaL_pushresult(&b);
    lua_error(L);
}

}  // namespace sk
