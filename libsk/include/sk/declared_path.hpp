// Which declared paths the mounted tree can show: a path is reached by
// looking up its names one by one and listed as those names, so every name
// must be one the kernel takes, and the whole path must fit the listing's
// limit.
#pragma once

#include <cstddef>
#include <string_view>

struct lua_State;

namespace sk {

// The longest name (one component) the kernel takes, in bytes.
inline constexpr std::size_t kMaxDeclaredName = 255;
// A declared path (relative to the mount point) must be shorter than this,
// in bytes: the limit of a path the kernel takes, and of a listing's paths.
inline constexpr std::size_t kMaxDeclaredPath = 4096;

// Why `path`, declared relative to the mount point, can never be listed or
// reached, or an empty view when it can. `prefix` allows an empty path (the
// root itself, as the target of sk.addPath).
std::string_view unreachablePathRule(std::string_view path, bool prefix = false) noexcept;

// Raises the Lua error "FN: the path 'PATH' can never be reached: RULE" when
// `path` breaks a rule; returns otherwise. A long path is shown by its start
// and length, a NUL byte as "\0".
void refuseUnreachablePath(lua_State* L, const char* fn, std::string_view path, bool prefix = false);

}  // namespace sk
