#include "sk/tree.hpp"

#include "sk/paths.hpp"

namespace sk {

ListingIndex::ListingIndex(Allocator a) : dirs_(a) { dirs_.max_load_factor(0.8f); }

void ListingIndex::add(std::string_view path) {
    if (path.size() >= kMaxPath) {
        ++long_paths_;
        return;
    }
    const auto parent = dirname(path);
    // The root lists a path without a parent whole; any other directory
    // lists what follows it and its '/'.
    const std::string_view dir = parent ? *parent : path.substr(0, 0);
    const std::string_view name = parent ? path.substr(parent->size() + 1) : path;
    if (name.empty() || name.find('/') != std::string_view::npos) return;
    auto [it, created] = dirs_.try_emplace(dir);
    try {
        it->second.push_back(name.data());
    } catch (...) {
        // The new directory's key is a view into `path`, which the caller
        // is about to drop.
        if (created) dirs_.erase(it);
        throw;
    }
}

std::span<const char* const> ListingIndex::names(std::string_view dir) const noexcept {
    const auto it = dirs_.find(dir);
    if (it == dirs_.end()) return {};
    return {it->second.data(), it->second.size()};
}

void ListingIndex::clear() noexcept {
    dirs_.clear();
    long_paths_ = 0;
}

DirectoryTree::DirectoryTree(Allocator a) : dirs_(a), index_(a) { dirs_.max_load_factor(0.8f); }

void DirectoryTree::addAncestors(std::string_view p) {
    while (auto dir = dirname(p)) {
        // A directory already present has all its ancestors present too.
        if (dirs_.find(*dir) != dirs_.end()) break;
        dirs_.emplace(*dir);
        p = *dir;
    }
}

}  // namespace sk
