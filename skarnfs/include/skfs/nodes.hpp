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
//   closed and the kernel forgets the node. After an eval the kernel is
//   told to drop the entries of the renderings it holds, before the eval's
//   close() returns, so a path walk after it looks the path up again and
//   meets the new node; and an open of a node whose rendering is no longer
//   the file's (a source changed) fails with ESTALE, on which the kernel
//   looks the path up again and opens what that answers.
//
// A node lives while the kernel holds a lookup of it, an open file holds it,
// or it is current for its path. Node ids are never used twice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fuse_lowlevel.h>

#include "sk/alloc.hpp"
#include "sk/produced.hpp"
#include "sk/site.hpp"
#include "sk/tree.hpp"

namespace skfs {

using sk::Allocator;
using sk::Bytes;

// FUSE's id of the root.
inline constexpr std::uint64_t kRootNode = 1;

// How long the kernel keeps attributes, and the entries of rendering
// nodes; the entries of path nodes; the answer that a name is not there.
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
    std::uint64_t lookup_epoch = 0;  // the site's epoch at the last lookup
    std::uint32_t opens = 0;    // open files of this node
    // A rendering produced by an open that met an older node: the open its
    // ESTALE makes the kernel try again serves it. Lookups answer the node
    // while the site stands at `ready_epoch`.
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
    // The entry `name` of the directory node `parent`: sent later, in
    // order, from elsewhere than the loop (see SessionNotifier).
    virtual void dropEntry(std::uint64_t parent, std::string_view name) noexcept = 0;

protected:
    ~KernelNotifier() = default;
};

// The notifications of a FUSE session. Attributes are dropped at once by
// the thread that asks. Entries are dropped by a thread of this notifier,
// started at the first entry to drop (so only in the rendered-size mode):
// dropping an entry takes its directory's lock in the kernel, which a
// lookup in that directory holds while it waits for the loop, so the loop
// cannot send it without waiting for itself. The thread sends
// notifications and the replies queued behind them, and nothing else: it
// never touches the site or Lua. It blocks every signal.
class SessionNotifier final : public KernelNotifier {
public:
    SessionNotifier() = default;
    SessionNotifier(const SessionNotifier&) = delete;
    SessionNotifier& operator=(const SessionNotifier&) = delete;
    // Sends what is queued, and ends the thread.
    ~SessionNotifier();

    void attach(struct fuse_session* se) noexcept { se_ = se; }
    void dropAttributes(std::uint64_t node) noexcept override;
    void dropEntry(std::uint64_t parent, std::string_view name) noexcept override;
    // Replies `err` (an errno, 0 for success) to `req` once every entry
    // queued before is dropped: at once when none is queued.
    void replyAfterDrops(fuse_req_t req, int err) noexcept;

private:
    struct Item {
        std::uint64_t parent = 0;
        std::string name;
        fuse_req_t req = nullptr;  // a reply instead of a drop
        int err = 0;
    };
    // Queues `item`, starting the thread first; false when it cannot.
    bool queue(Item&& item) noexcept;
    void run() noexcept;

    struct fuse_session* se_ = nullptr;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Item> items_;
    bool sending_ = false;  // the thread is sending an item taken off
    bool stopping_ = false;
    bool failed_ = false;  // the thread could not be started
    std::thread thread_;
};

}  // namespace skfs
