// The node table (see skfs/nodes.hpp).
#include "skfs/nodes.hpp"

#include <fuse_lowlevel.h>

namespace skfs {

NodeTable::NodeTable(Allocator a) : alloc_(a), nodes_(a), current_(a) {
    const std::uint64_t root = add("", sk::NodeKind::directory, false, {});
    nodes_.at(root).lookups = 1;  // the kernel never forgets the root
}

Node* NodeTable::find(std::uint64_t id) noexcept {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

std::uint64_t NodeTable::current(std::string_view path) const noexcept {
    const auto it = current_.find(path);
    return it == current_.end() ? 0 : it->second;
}

std::uint64_t NodeTable::add(std::string_view path, sk::NodeKind kind, bool rendering, const sk::FileMeta& meta) {
    const std::uint64_t id = next_;
    Node node(alloc_);
    node.path.assign(path);
    node.kind = kind;
    node.rendering = rendering;
    node.meta = meta;
    nodes_.emplace(id, std::move(node));
    ++next_;
    std::uint64_t replaced = 0;
    try {
        auto [it, fresh] = current_.try_emplace(Bytes(path, alloc_), id);
        if (!fresh) replaced = std::exchange(it->second, id);
    } catch (...) {
        nodes_.erase(id);
        throw;
    }
    if (replaced != 0) collect(replaced);
    return id;
}

void NodeTable::forget(std::uint64_t id, std::uint64_t n) noexcept {
    Node* node = find(id);
    if (!node || id == kRootNode) return;
    node->lookups = n >= node->lookups ? 0 : node->lookups - n;
    collect(id);
}

void NodeTable::opened(std::uint64_t id) noexcept {
    if (Node* node = find(id)) ++node->opens;
}

void NodeTable::closed(std::uint64_t id) noexcept {
    Node* node = find(id);
    if (!node) return;
    if (node->opens > 0) --node->opens;
    collect(id);
}

void NodeTable::collect(std::uint64_t id) noexcept {
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    const Node& node = it->second;
    if (node.lookups > 0 || node.opens > 0 || current(node.path) == id) return;
    nodes_.erase(it);
}

void SessionNotifier::dropAttributes(std::uint64_t node) noexcept {
    // A negative offset drops the attributes and leaves the page cache;
    // -ENOENT: the kernel holds no such inode, nothing to drop.
    if (se_) (void)fuse_lowlevel_notify_inval_inode(se_, node, -1, 0);
}

}  // namespace skfs
