// Purely textual path rules: no file-system access, no symbolic links.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "sk/alloc.hpp"

namespace sk {

// POSIX dirname without the "." fallback: "conf/site.lua" -> "conf",
// "a/b/site.lua/" -> "a/b", "/site.lua" -> "/", "site.lua" and "" -> none.
std::optional<std::string_view> dirname(std::string_view path) noexcept;

// The directory of a skarn file path: its dirname, or "." when it has none.
std::string_view rootPathOf(std::string_view skarnfile) noexcept;

// Lexical resolution of `parts` taken in order: an absolute part discards what
// came before it; empty and "." segments drop; ".." removes the previous
// segment (or stays as a leading ".." in a relative result); single '/'
// between segments, no trailing '/'; an empty result is "." (or "/").
Bytes resolvePath(Allocator alloc, std::initializer_list<std::string_view> parts);

// Concatenates with exactly one '/' at the seam; an empty `a` contributes
// nothing. No other normalisation.
Bytes joinSeam(Allocator alloc, std::string_view a, std::string_view b);

// True when the last four bytes are ".skt".
constexpr bool endsWithSkt(std::string_view p) noexcept { return p.size() >= 4 && p.substr(p.size() - 4) == ".skt"; }

// Paths of this length or longer are refused (PATH_MAX including the NUL).
inline constexpr std::size_t kMaxPath = 4096;

}  // namespace sk
