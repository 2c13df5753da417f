// The kernel's caches of the mounted tree: what it was told, and the orders
// to drop (see skfs/kernel_cache.hpp).
#include "skfs/kernel_cache.hpp"

#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <new>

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

// The flag of the INIT reply (in flags2, protocol 7.39) that lets the
// kernel map a file opened with direct I/O shared; the kernel ignores it
// before 7.39, and FUSE 3.14 knows no name for it.
constexpr std::uint32_t kDirectIoAllowMmap2 = 1u << (36 - 32);

// Whether the next reply written is FUSE's INIT reply, which gets
// kDirectIoAllowMmap2. Only the loop thread reads and writes it.
bool init_reply_next = false;

// The first reply after watchRequests, from FUSE's init, is the INIT reply:
// a header and fuse_init_out. Its flags2 is valid when FUSE_INIT_EXT is
// set; the other fields and every later reply go as they are.
ssize_t initReplyWritev(int fd, struct iovec* iov, int count, void*) {
    if (!init_reply_next) return ::writev(fd, iov, count);
    init_reply_next = false;
    fuse_out_header h;
    fuse_init_out out;
    if (count != 2 || iov[0].iov_len != sizeof h || iov[1].iov_len != sizeof out) return ::writev(fd, iov, count);
    std::memcpy(&h, iov[0].iov_base, sizeof h);
    std::memcpy(&out, iov[1].iov_base, sizeof out);
    if (h.error != 0 || (out.flags & FUSE_INIT_EXT) == 0) return ::writev(fd, iov, count);
    out.flags2 |= kDirectIoAllowMmap2;
    struct iovec changed[2] = {iov[0], {&out, sizeof out}};
    return ::writev(fd, changed, 2);
}

// Whether the kernel still holds the attributes it was given.
bool stillHeld(const KernelCache& kc, const KernelCache::PathState& ps) noexcept {
    // A second for the kernel's rounding of the timeout.
    return ps.told && kc.now() - ps.told_at <= kAttrTimeout + std::chrono::seconds(1);
}

// Fills kc.open_paths with the open files of declared paths, sorted by path.
void collectOpenPaths(KernelCache& kc, std::span<const OpenFile> files) noexcept {
    kc.open_paths.clear();  // its capacity holds every open file
    for (const OpenFile& f : files)
        if (f.kernel.open && !f.kernel.path.empty()) kc.open_paths.push_back({f.kernel.path, f.kernel.node});
    std::sort(kc.open_paths.begin(), kc.open_paths.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Tells the kernel to drop what it holds of `path` (see the header for why
// an open path loses its attributes only).
void drop(KernelCache& kc, std::string_view path) noexcept {
    const auto open = std::lower_bound(kc.open_paths.begin(), kc.open_paths.end(), path,
                                       [](const auto& a, std::string_view p) { return a.path < p; });
    if (open != kc.open_paths.end() && open->path == path) {
        // Every open file of a path is the same kernel inode: an open file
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

bool noteOpen(KernelCache& kc, KernelCache::Open& slot, std::string_view path, const sk::ProducedFile* file,
              sk::SiteNow now, std::uint64_t node) noexcept {
    slot.node = node;
    slot.epoch = now.epoch;
    try {
        slot.path.assign(file ? path : std::string_view());
    } catch (const std::bad_alloc&) {
        slot.open = false;
        return false;
    }
    slot.open = true;
    if (!file || !now.rendered()) return true;
    // The kernel holds another size than this content's (a source changed
    // since getattr): it asks again next time.
    const auto it = kc.paths.find(path);
    if (it != kc.paths.end() && stillHeld(kc, it->second) && it->second.size != file->content.size()) {
        if (node != 0 && kc.notifier) kc.notifier->dropAttributes(node);
        it->second.told = false;
    }
    return true;
}

void noteRelease(KernelCache::Open& slot) noexcept {
    slot.open = false;
    slot.node = 0;
}

void noteRead(KernelCache& kc, KernelCache::Open& slot, std::uint64_t epoch, std::size_t asked, int got) noexcept {
    if (got < 0 || static_cast<std::size_t>(got) >= asked) return;
    if (!slot.open || slot.path.empty() || slot.node == 0 || !kc.notifier || epoch == slot.epoch) return;
    // A short read of a page (a mapping's) tells the kernel where the file
    // ends, and it takes that for the size of the file, for every open of
    // it, unless the attributes change while the read is answered. This
    // open holds the bytes of an earlier epoch, whose end may not be the
    // file's now. A direct-I/O read ending short sets nothing: the drop
    // only makes the kernel ask again.
    kc.notifier->dropAttributes(slot.node);
    if (auto it = kc.paths.find(slot.path); it != kc.paths.end()) it->second.told = false;
}

void syncKernel(KernelCache& kc, std::span<OpenFile> files, sk::SiteNow now, const sk::Site& site) noexcept {
    if (now.epoch == kc.seen.epoch) return;
    const bool switched = now.sizes != kc.seen.sizes;
    kc.seen = now;
    if (!kc.notifier) return;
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

bool watchRequests(struct fuse_session* se, bool allow_mmap) noexcept {
    static const fuse_custom_io io = {initReplyWritev, watchedRead, nullptr, nullptr};
    if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) != 0) return false;
    init_reply_next = allow_mmap;
    return true;
}

std::uint64_t openingNode() noexcept { return last_request.opcode == FUSE_OPEN ? last_request.node : 0; }

}  // namespace skfs
