// The kernel's caches of the mounted tree: what it was told, what an open
// lets it cache, and the orders to drop (see skfs/kernel_cache.hpp).
#include "skfs/kernel_cache.hpp"

#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <variant>

#include <fuse.h>
#include <fuse_lowlevel.h>

#include "sk/paths.hpp"
#include "sk/site.hpp"
#include "skfs/open_file.hpp"

namespace skfs {

namespace {

// The request the loop read last. Only the loop thread reads and writes it.
struct LastRequest {
    std::uint32_t opcode = 0;
    std::uint64_t node = 0;
} last_request;

ssize_t watchedRead(int fd, void* buf, std::size_t len, void*) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
        fuse_in_header h;
        std::memcpy(&h, buf, sizeof h);
        last_request = {h.opcode, h.nodeid};
    } else {
        last_request = {};
    }
    return n;
}

ssize_t plainWritev(int fd, struct iovec* iov, int count, void*) { return ::writev(fd, iov, count); }

// What identifies the bytes of a content: equal ids, equal bytes.
std::uint64_t contentId(std::string_view content) noexcept {
    return static_cast<std::uint64_t>(std::hash<std::string_view>{}(content)) ^ (content.size() << 1);
}

// Whether the kernel still holds the attributes it was given.
bool stillHeld(const KernelCache& kc, const KernelCache::PathState& ps) noexcept {
    // A second for the kernel's rounding of the timeout.
    return ps.told && kc.now() - ps.told_at <= kAttrTimeout + std::chrono::seconds(1);
}

// Whether the kernel may read `content`, just opened as its inode `node`,
// through its page cache.
bool cacheable(KernelCache& kc, KernelCache::PathState& ps, std::string_view content, std::uint64_t node) noexcept {
    if (content.size() > kPageCacheMax) return false;
    // Reads through the page cache stop at the size the kernel holds, or
    // at the one it asks for when it holds none: getattr's answer then,
    // the length of what the site produced just now.
    const bool held = stillHeld(kc, ps);
    if (held && ps.size != content.size()) {
        // The kernel holds another size than this content's (a source
        // changed since getattr): direct I/O is not bound by it, and the
        // kernel asks again next time.
        if (held && node != 0 && kc.notifier) kc.notifier->dropAttributes(node);
        ps.told = false;
        return false;
    }
    // The page cache is one per file: it may serve this open only when the
    // opens it serves already have the same bytes.
    return ps.cached_opens == 0 || ps.cached_id == contentId(content);
}

// Fills kc.open_paths with the open files of declared paths, sorted by path.
void collectOpenPaths(KernelCache& kc, std::span<const OpenFile> files) noexcept {
    kc.open_paths.clear();  // its capacity holds every open file
    for (const OpenFile& f : files)
        if (f.kernel.open && !f.kernel.path.empty()) kc.open_paths.push_back({f.kernel.path, f.kernel.node});
    std::sort(kc.open_paths.begin(), kc.open_paths.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Gives the files opened while nothing was noted (in the zero-size mode)
// the state of their path, so that the page-cache rules count them: they
// are read by direct I/O.
void adoptOpenFiles(KernelCache& kc, std::span<OpenFile> files) noexcept {
    for (OpenFile& f : files) {
        KernelCache::Open& slot = f.kernel;
        if (!slot.open || slot.state || slot.path.empty()) continue;
        try {
            auto it = kc.paths.find(slot.path);
            if (it == kc.paths.end()) it = kc.paths.emplace(slot.path, KernelCache::PathState{}).first;
            slot.state = &*it;
        } catch (const std::bad_alloc&) {
            continue;
        }
        KernelCache::PathState& ps = slot.state->second;
        ++ps.direct_opens;
        ps.settled = false;
        ps.clean = false;
    }
}

// Tells the kernel to drop what it holds of `path` (see the header for why
// an open path loses its attributes only).
void drop(KernelCache& kc, std::string_view path) noexcept {
    const auto open = std::lower_bound(kc.open_paths.begin(), kc.open_paths.end(), path,
                                       [](const auto& a, std::string_view p) { return a.path < p; });
    if (open != kc.open_paths.end() && open->path == path) {
        // Every open slot of a path is the same kernel inode: an open file
        // keeps it. Without an inode number nothing can be dropped safely.
        for (auto it = open; it != kc.open_paths.end() && it->path == path; ++it) {
            if (it->node == 0) continue;
            kc.notifier->dropAttributes(it->node);
            break;
        }
        return;
    }
    std::array<char, sk::kMaxPath + 2> abs;
    if (path.size() > sk::kMaxPath) return;  // longer than the kernel looks up
    abs[0] = '/';
    std::memcpy(abs.data() + 1, path.data(), path.size());
    abs[path.size() + 1] = '\0';
    kc.notifier->dropPath(abs.data());
}

}  // namespace

void FuseNotifier::dropPath(const char* path) noexcept {
    // -ENOENT: the kernel does not hold the path; nothing to drop.
    if (fuse_) (void)fuse_invalidate_path(fuse_, path);
}

void FuseNotifier::dropAttributes(std::uint64_t node) noexcept {
    // A negative offset drops the attributes and leaves the page cache.
    if (fuse_) (void)fuse_lowlevel_notify_inval_inode(fuse_get_session(fuse_), node, -1, 0);
}

KernelCache::KernelCache(Allocator a) : paths(a), told(a), open_paths(a) {
    paths.max_load_factor(0.8f);
    open_paths.reserve(kMaxOpenFiles);
}

bool noteAttributes(KernelCache& kc, std::string_view path, const struct stat& st) noexcept {
    try {
        auto it = kc.paths.find(path);
        if (it == kc.paths.end()) it = kc.paths.emplace(path, KernelCache::PathState{}).first;
        KernelCache::PathState& ps = it->second;
        if (!ps.pending) {
            kc.told.push_back(&*it);
            ps.pending = true;
        }
        ps.size = static_cast<std::uint64_t>(st.st_size);
        ps.told_at = kc.now();
        ps.told = true;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::optional<OpenCaching> openCaching(KernelCache& kc, KernelCache::Open& slot, std::string_view path,
                                       const sk::ProducedFile* file, sk::SiteNow now, std::uint64_t node) noexcept {
    OpenCaching out;  // direct I/O
    slot.node = node;
    slot.epoch = now.epoch;
    slot.state = nullptr;
    slot.cached = false;
    slot.open = true;
    try {
        slot.path.assign(file ? path : std::string_view());
        if (!file || !now.rendered()) return out;
        auto it = kc.paths.find(path);
        if (it == kc.paths.end()) it = kc.paths.emplace(path, KernelCache::PathState{}).first;
        slot.state = &*it;
    } catch (const std::bad_alloc&) {
        slot.open = false;
        return std::nullopt;
    }
    KernelCache::PathState& ps = slot.state->second;
    if (!cacheable(kc, ps, file->content, node)) {
        slot.cached = false;
        ++ps.direct_opens;
        // Read by direct I/O, but a private mmap of it still goes through
        // the page cache: from now on it may hold other bytes.
        ps.settled = false;
        ps.clean = false;
        return out;
    }
    const std::uint64_t id = contentId(file->content);
    out.direct_io = false;
    out.keep_cache = ps.settled && ps.cached_id == id;
    if (!out.keep_cache) {
        // The kernel empties the page cache as this open returns, which
        // is only certain once a later request of the same file arrives.
        ps.cached_id = id;
        ps.settled = false;
        ps.clean = ps.direct_opens == 0;
    }
    ++ps.cached_opens;
    slot.cached = true;
    return out;
}

void releaseCaching(KernelCache::Open& slot) noexcept {
    if (!slot.open) return;
    if (slot.state) {
        KernelCache::PathState& ps = slot.state->second;
        if (slot.cached) {
            --ps.cached_opens;
            // This open has returned, and emptied the cache if it was to:
            // what is cached since came from opens of the same bytes.
            if (ps.clean) ps.settled = true;
        } else {
            --ps.direct_opens;
        }
    }
    slot.open = false;
    slot.state = nullptr;
    slot.cached = false;
    slot.node = 0;
}

void readCaching(KernelCache& kc, KernelCache::Open& slot, std::uint64_t epoch, std::size_t asked,
                 int got) noexcept {
    if (got < 0 || static_cast<std::size_t>(got) >= asked) return;
    if (!slot.cached || !slot.state || slot.node == 0 || !kc.notifier) return;
    if (epoch == slot.epoch) return;
    // A short read through the page cache tells the kernel where the file
    // ends, and it takes that for the size of the file, for every open of
    // it, unless the attributes change while the read is answered. This
    // open holds the bytes of an earlier state, whose end may not be the
    // file's now.
    kc.notifier->dropAttributes(slot.node);
    slot.state->second.told = false;
}

void syncKernel(KernelCache& kc, std::span<OpenFile> files, sk::SiteNow now, const sk::Site& site) noexcept {
    if (now.epoch == kc.seen.epoch) return;
    const bool switched = now.sizes != kc.seen.sizes;
    kc.seen = now;
    if (!kc.notifier) return;
    if (switched && now.rendered()) adoptOpenFiles(kc, files);
    collectOpenPaths(kc, files);
    if (switched) {
        // Every declared file may report another size now, including those
        // looked up before the mode was on, which were not noted.
        for (const auto& [path, file] : site.declared()) drop(kc, path);
    } else {
        for (auto* entry : kc.told)
            if (stillHeld(kc, entry->second)) drop(kc, entry->first);
    }
    for (auto* entry : kc.told) {
        entry->second.told = false;
        entry->second.pending = false;
    }
    kc.told.clear();
}

bool watchRequests(struct fuse_session* se) noexcept {
    static const fuse_custom_io io = {plainWritev, watchedRead, nullptr, nullptr};
    return fuse_session_custom_io(se, &io, fuse_session_fd(se)) == 0;
}

std::uint64_t openingNode() noexcept { return last_request.opcode == FUSE_OPEN ? last_request.node : 0; }

}  // namespace skfs
