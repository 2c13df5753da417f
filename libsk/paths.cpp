/*
 * Handles paths purely as text and never asks the file system, so folding ".." ignores symbolic
 * links. The parent lookups return views into their argument (or a constant), so the path must
 * outlive them. The two builders return new strings from the caller's allocator.
 */
#include "sk/paths.hpp"

#include <vector>

namespace sk {

std::optional<std::string_view> dirname(std::string_view path) noexcept {
    if (path.empty()) return std::nullopt;
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    // The search starts at the last byte before any trailing slashes, so "/a/b/" gives "/a".
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) return std::nullopt;
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string_view rootPathOf(std::string_view skarnfile) noexcept {
    auto d = dirname(skarnfile);
    return d ? *d : std::string_view(".");
}

Bytes resolvePath(Allocator alloc, std::initializer_list<std::string_view> parts) {
    bool absolute = false;
    std::pmr::vector<std::string_view> segs(alloc);
    for (std::string_view part : parts) {
        if (!part.empty() && part.front() == '/') {
            absolute = true;
            // An absolute part discards everything before it: "/a" then "/b/c" gives "/b/c".
            segs.clear();
        }
        std::size_t i = 0;
        while (i <= part.size()) {
            std::size_t j = part.find('/', i);
            if (j == std::string_view::npos) j = part.size();
            std::string_view seg = part.substr(i, j - i);
            i = j + 1;
            if (seg.empty() || seg == ".") continue;
            if (seg == "..") {
                // A ".." cancels a preceding name; with none left it is kept in a relative path
                // ("a/../../b" gives "../b") but dropped at the root.
                if (!segs.empty() && segs.back() != "..") segs.pop_back();
                else if (!absolute) segs.push_back(seg);
                continue;
            }
            segs.push_back(seg);
        }
    }
    Bytes out(alloc);
    std::size_t total = absolute ? 1 : 0;
    for (auto s : segs) total += s.size() + 1;
    out.reserve(total);
    if (absolute) out.push_back('/');
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (k) out.push_back('/');
        out.append(segs[k]);
    }
    // Fully cancelled relative input, such as "a/..", becomes ".".
    if (out.empty()) out.push_back('.');
    return out;
}

Bytes joinSeam(Allocator alloc, std::string_view a, std::string_view b) {
    Bytes out(alloc);
    if (a.empty()) {
        out.assign(b);
        return out;
    }
    out.reserve(a.size() + b.size() + 1);
    out.append(a);
    const bool aSlash = a.back() == '/';
    const bool bSlash = !b.empty() && b.front() == '/';
    // Only one slash is removed, so "a/" and "//b" give "a//b".
    if (aSlash && bSlash) b.remove_prefix(1);
    else if (!aSlash && !bSlash) out.push_back('/');
    out.append(b);
    return out;
}

}  // namespace sk
