// The node table (see skfs/nodes.hpp).
#include "skfs/nodes.hpp"

#include <pthread.h>
#include <signal.h>

#include <new>
#include <system_error>

#include "sk/log.hpp"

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

void SessionNotifier::dropEntry(std::uint64_t parent, std::string_view name) noexcept {
    if (!se_) return;
    try {
        // Not dropped, the entry is kept for kAttrTimeout: stat shows the
        // old rendering's attributes that long (an open still gets the new
        // one, see skfs/nodes.hpp).
        (void)queue(Item{parent, std::string(name), nullptr, 0});
    } catch (const std::bad_alloc&) {
    }
}

void SessionNotifier::replyAfterDrops(fuse_req_t req, int err) noexcept {
    {
        std::lock_guard lock(mu_);
        if (items_.empty() && !sending_) {
            fuse_reply_err(req, err);
            return;
        }
    }
    if (!queue(Item{0, std::string(), req, err})) fuse_reply_err(req, err);
}

bool SessionNotifier::queue(Item&& item) noexcept {
    std::unique_lock lock(mu_);
    if (failed_ || stopping_) return false;
    if (!thread_.joinable()) {
        // Started with every signal blocked, which it keeps: the program's
        // handlers run on the loop's thread.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            failed_ = true;
            sk::log::warn("cannot start the thread that tells the kernel of changed files ({s}): stat may show a "
                          "file's former size for up to {} s after an eval",
                          e.what(), kAttrTimeout.count());
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (failed_) return false;
    }
    try {
        items_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        return false;
    }
    lock.unlock();
    wake_.notify_one();
    return true;
}

void SessionNotifier::run() noexcept {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        if (items_.empty()) return;  // stopping, and everything sent
        Item item = std::move(items_.front());
        items_.pop_front();
        sending_ = true;
        lock.unlock();
        if (item.req) {
            fuse_reply_err(item.req, item.err);
        } else {
            // -ENOENT: the kernel holds no such entry. Once the session's
            // device is closed every drop fails at once.
            (void)fuse_lowlevel_notify_inval_entry(se_, item.parent, item.name.c_str(), item.name.size());
        }
        lock.lock();
        sending_ = false;
    }
}

SessionNotifier::~SessionNotifier() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The mount's device is closed by then (the unmount closes it before
    // the session ends), so no drop can wait for a lookup: each fails.
    if (thread_.joinable()) thread_.join();
}

}  // namespace skfs
