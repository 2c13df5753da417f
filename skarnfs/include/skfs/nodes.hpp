// The kernel's inodes of the mounted tree: the node ids FUSE's requests name
// files by, what each stands for, and how many lookups the kernel holds of
// it.
//
// Two kinds of node:
//
// - A path node stands for a path of the tree: the root, a directory, the
//   eval file, the log file, and a declared file in the zero-size mode. It
//   is the one node of its path for as long as it is current, and
//   everything about it is asked of the site at every request, as by path.
//
// - A rendering node stands for one rendering of a declared file in the
//   rendered-size mode: its bytes, and so its attributes, never change.
//   Opens of it are read through the kernel's page cache, kept from one
//   open to the next, and the kernel's size of it is always its rendering's
//   length. When the file's rendering changes (an eval, a source that
//   changed), the next lookup of the path answers a new node; a descriptor
//   opened before keeps the old node, its size and its pages, until it is
//   closed and the kernel forgets the node. The kernel looks a rendering's
//   path up at every path walk (its entry is valid for 0 s), so an open
//   made after an eval meets the new node, and an open of a node whose
//   rendering is no longer the file's fails with ESTALE, on which the
//   kernel looks the path up again and opens what that answers.
//
// A node lives while the kernel holds a lookup of it, an open file holds it,
// or it is current for its path. Node ids are never used twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "sk/alloc.hpp"
#include "sk/produced.hpp"
#include "sk/site.hpp"
#include "sk/tree.hpp"

struct fuse_session;

namespace skfs {

using sk::Allocator;
using sk::Bytes;

// FUSE's id of the root.
inline constexpr std::uint64_t kRootNode = 1;

// How long the kernel keeps attributes, and entries of everything but a
// rendering node; how long it keeps the answer that a name is not there.
inline constexpr std::chrono::seconds kAttrTimeout{30};
inline constexpr std::chrono::seconds kEntryTimeout{1};
inline constexpr std::chrono::seconds kNegativeTimeout{10};

struct Node {
    explicit Node(Allocator a) : path(a) {}

    Bytes path;  // relative to the root ("" for the root)
    sk::NodeKind kind = sk::NodeKind::none;
    bool rendering = false;   // a rendering node (see above)
    sk::FileMeta meta;        // a rendering node's attributes
    std::uint64_t lookups = 0;  // the kernel's, until it forgets them
    std::uint32_t opens = 0;    // open files of this node
    // A rendering produced by an open that met an older node: the open its
    // ESTALE makes the kernel try again serves it, while the site stands at
    // `ready_epoch`.
    std::optional<sk::ProducedFile> ready;
    std::uint64_t ready_epoch = 0;
};

class NodeTable {
public:
    // Holds the root. Throws std::bad_alloc.
    explicit NodeTable(Allocator a);
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    Node* find(std::uint64_t id) noexcept;
    // The node that a lookup of `path` answers now, 0 for none.
    std::uint64_t current(std::string_view path) const noexcept;
    // A new node of `path`, current for it from now on; the node it
    // replaces lives on while anything holds it. Throws std::bad_alloc.
    std::uint64_t add(std::string_view path, sk::NodeKind kind, bool rendering, const sk::FileMeta& meta);
    // The kernel dropped `n` of its lookups of `id`.
    void forget(std::uint64_t id, std::uint64_t n) noexcept;
    void opened(std::uint64_t id) noexcept;
    void closed(std::uint64_t id) noexcept;

    std::size_t size() const noexcept { return nodes_.size(); }
    template <class F>
    void forEach(F&& f) {
        for (auto& [id, node] : nodes_) f(id, node);
    }

private:
    // Frees `it`'s node when nothing holds it any more.
    void collect(std::uint64_t id) noexcept;

    Allocator alloc_;
    std::pmr::unordered_map<std::uint64_t, Node> nodes_;
    std::pmr::unordered_map<Bytes, std::uint64_t, sk::PathHash, std::equal_to<>> current_;
    std::uint64_t next_ = kRootNode;
};

// Where the orders to drop go: FUSE's notifications, or a recorder in tests.
class KernelNotifier {
public:
    // The attributes of the kernel's inode `node`; never waits (the loop
    // thread sends it, and nothing it would wait for needs the loop).
    virtual void dropAttributes(std::uint64_t node) noexcept = 0;

protected:
    ~KernelNotifier() = default;
};

// The notifications of a FUSE session.
class SessionNotifier final : public KernelNotifier {
public:
    void attach(struct fuse_session* se) noexcept { se_ = se; }
    void dropAttributes(std::uint64_t node) noexcept override;

private:
    struct fuse_session* se_ = nullptr;
};

}  // namespace skfs
