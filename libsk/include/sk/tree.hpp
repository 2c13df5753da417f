// The directory structure of a tree of declared paths: which directories
// exist, and what each one lists.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/error.hpp"

namespace sk {

struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The names of a tree's entries grouped by the directory they are listed in,
// so that a listing costs what that directory holds, not the whole tree.
//
// A path is listed in its directory part ("" for the root) under the rest
// of it; a path whose name there would be empty or hold a '/' (a path not
// in the relative form, such as "/x", "a//b" or "a/") is listed nowhere.
// The index keeps views into the paths it is given, so each path must stay
// in place, unchanged and NUL-terminated, until clear(): the keys of a
// node-based table qualify.
class ListingIndex {
public:
    explicit ListingIndex(Allocator a);

    // Enters `path`. Throws std::bad_alloc and then leaves the index as it
    // was.
    void add(std::string_view path);
    // The names in `dir`, in the order they were entered; each is a
    // NUL-terminated tail of a path that was added.
    std::span<const char* const> names(std::string_view dir) const noexcept;
    // True when a path of kMaxPath bytes or more was entered: such a path
    // cannot be listed, and a listing that meets one fails.
    bool hasLongPath() const noexcept { return long_paths_ != 0; }
    void clear() noexcept;

private:
    using Names = std::pmr::vector<const char*>;
    std::pmr::unordered_map<std::string_view, Names, PathHash, std::equal_to<>> dirs_;
    std::size_t long_paths_ = 0;
};

// Every directory of a tree but its root: the proper ancestors of the
// declared paths, plus any fixed directories the caller adds, each with the
// directories listed in it.
class DirectoryTree {
public:
    explicit DirectoryTree(Allocator a);
    DirectoryTree(const DirectoryTree&) = delete;
    DirectoryTree& operator=(const DirectoryTree&) = delete;

    // Replaces the contents: `fixed` and every proper ancestor of every path
    // in `paths` (a range of pairs whose first is the path). Throws
    // std::bad_alloc, leaving the tree in a valid but unspecified state.
    template <class Paths>
    void rebuild(std::string_view fixed, const Paths& paths) {
        clear();
        dirs_.emplace(fixed);
        for (const auto& entry : paths) addAncestors(entry.first);
        for (const Bytes& dir : dirs_) index_.add(dir);
    }

    bool contains(std::string_view dir) const { return dirs_.find(dir) != dirs_.end(); }
    std::size_t size() const noexcept { return dirs_.size(); }
    // The directories listed in `dir` (see ListingIndex).
    const ListingIndex& listing() const noexcept { return index_; }

    using Set = std::pmr::unordered_set<Bytes, PathHash, std::equal_to<>>;
    Set::const_iterator begin() const noexcept { return dirs_.begin(); }
    Set::const_iterator end() const noexcept { return dirs_.end(); }

    void clear() noexcept {
        index_.clear();
        dirs_.clear();
    }

private:
    void addAncestors(std::string_view path);

    Set dirs_;
    ListingIndex index_;  // views into dirs_'s keys; declared after them
};

}  // namespace sk
