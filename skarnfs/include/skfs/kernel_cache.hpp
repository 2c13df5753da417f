// What the kernel holds of the mounted tree, and telling it to drop that.
//
// The kernel keeps the attributes of every file it looked up for the
// attribute timeout (kAttrTimeout), and the content of a file opened
// without direct I/O in its page cache. In the zero-size mode every open
// uses direct I/O and no size ever changes, so nothing here does more than
// note which file each open slot holds. In the rendered-size mode:
//
// - every size that getattr gives the kernel for a declared file is noted,
//   so that after an eval, or a change of the mode, the kernel is told to
//   drop exactly the attributes it may still hold, before the loop serves
//   the next request;
// - an open decides whether the kernel may serve the file from its page
//   cache (a small file whose size the kernel holds right: one READ
//   instead of two, and mmap works) and whether it may keep what an earlier
//   open left there (only when that is the same bytes);
// - the kernel keeps one size per file for all its opens, and a read that
//   ends short through the page cache sets it: when the open holds the
//   bytes of an earlier state, the attributes are dropped before the read
//   is answered, which makes the kernel ignore that end (readCaching). Such
//   an open reads its own bytes up to the file's new length: cut short, or
//   followed by zero bytes up to it.
//
// Telling the kernel to drop something from the loop thread must never wait
// for the loop. Dropping cached content waits for every page being read,
// and the READ that fills such a page waits for the loop; so content is
// dropped only for a path that no open slot holds (no READ of it can be
// pending: the kernel sends a file's RELEASE after its last READ), and for
// a path that is open only the attributes are dropped, by the kernel's
// inode number, which waits for nothing. The high-level FUSE API names
// files by path only: the inode number of each open comes from watching
// the requests the loop reads (watchRequests).
#pragma once

#include <sys/stat.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/produced.hpp"
#include "sk/tree.hpp"

struct fuse;
struct fuse_session;

namespace sk {
class Site;
}

namespace skfs {

using sk::Allocator;
using sk::Bytes;

struct OpenFile;

// How long the kernel keeps attributes, as the mount configures it.
inline constexpr std::chrono::seconds kAttrTimeout{30};
// The largest file the rendered-size mode lets the kernel read through its
// page cache. Up to this size the whole file comes in one READ (the
// kernel's largest), which halves the requests of reading a small file;
// beyond it direct I/O is faster, since the page cache costs a copy more.
inline constexpr std::size_t kPageCacheMax = 128 * 1024;

// Where the orders to drop go: FUSE's notifications, or a recorder in tests.
class KernelNotifier {
public:
    // Attributes and cached content of `path` ("/a/b"). Only for a path no
    // open file holds (see the top of this file).
    virtual void dropPath(const char* path) noexcept = 0;
    // Attributes only of the kernel's inode `node`; never waits.
    virtual void dropAttributes(std::uint64_t node) noexcept = 0;

protected:
    ~KernelNotifier() = default;
};

// The notifications of a mounted FUSE instance.
class FuseNotifier final : public KernelNotifier {
public:
    void attach(struct fuse* f) noexcept { fuse_ = f; }
    void dropPath(const char* path) noexcept override;
    void dropAttributes(std::uint64_t node) noexcept override;

private:
    struct fuse* fuse_ = nullptr;
};

// How the kernel may cache the content of one open file.
struct OpenCaching {
    bool direct_io = true;
    bool keep_cache = false;
};

struct KernelCache {
    using Clock = std::chrono::steady_clock;

    // What the kernel was told of one declared path (rendered-size mode).
    struct PathState {
        std::uint64_t size = 0;  // the size getattr gave last
        Clock::time_point told_at{};
        bool told = false;     // the kernel may hold `size` as current attributes
        bool pending = false;  // listed in `told`
        // Open files of the path served through the page cache, and by
        // direct I/O.
        std::uint32_t cached_opens = 0;
        std::uint32_t direct_opens = 0;
        // The bytes served through the page cache since an open last had
        // the kernel empty it; `clean` when no open by direct I/O was there
        // since; `settled` once such an open has certainly returned, so
        // that the page cache holds those bytes or nothing.
        std::uint64_t cached_id = 0;
        bool clean = false;
        bool settled = false;
    };
    using Paths = std::pmr::unordered_map<Bytes, PathState, sk::PathHash, std::equal_to<>>;

    // What the kernel cache notes of one open file (OpenFile::kernel).
    struct Open {
        explicit Open(Allocator a) : path(a) {}
        Bytes path;                // the declared file ("" for the eval file)
        std::uint64_t node = 0;    // the kernel's inode, 0 when unknown
        std::uint64_t epoch = 0;   // the site's epoch when it was opened
        Paths::value_type* state = nullptr;
        bool cached = false;  // served through the page cache
        bool open = false;    // noted by openCaching, until releaseCaching
    };
    struct OpenPath {
        std::string_view path;
        std::uint64_t node;
    };

    explicit KernelCache(Allocator a);
    KernelCache(const KernelCache&) = delete;
    KernelCache& operator=(const KernelCache&) = delete;

    // The kernel holds nothing yet: the site stands at `site`.
    void start(sk::SiteNow site) noexcept { seen = site; }

    KernelNotifier* notifier = nullptr;
    FuseNotifier fuse;
    Paths paths;
    std::pmr::vector<Paths::value_type*> told;  // told since the last drop
    std::pmr::vector<OpenPath> open_paths;      // room for syncKernel
    sk::SiteNow seen;                           // where the site stood at the last sync
    Clock::time_point (*now)() = &Clock::now;   // tests stop the clock
};

// Notes the attributes of the declared file `path` that getattr is about
// to give the kernel in the rendered-size mode. False when they cannot be
// noted (out of memory): they must not be given then, or the kernel could
// keep them past an eval.
bool noteAttributes(KernelCache& kc, std::string_view path, const struct stat& st) noexcept;

// After open filled `file` for `path` (`produced` its content, null for the
// eval file) with the site standing at `now`: notes the open file and
// decides how the kernel may cache it; `node` is the kernel's inode of the
// file (0 when unknown). The eval file and the zero-size mode get direct
// I/O. Nothing when the file cannot be noted (out of memory): the open must
// fail then.
std::optional<OpenCaching> openCaching(KernelCache& kc, KernelCache::Open& file, std::string_view path,
                                       const sk::ProducedFile* produced, sk::SiteNow now,
                                       std::uint64_t node) noexcept;

// After read answered `got` bytes (or -errno) of the `asked` from `file`,
// before the answer goes to the kernel; `epoch` is the site's now.
void readCaching(KernelCache& kc, KernelCache::Open& file, std::uint64_t epoch, std::size_t asked,
                 int got) noexcept;

// Before release frees `file`.
void releaseCaching(KernelCache::Open& file) noexcept;

// After every operation that may have run Lua, with the site standing at
// `now`: when the epoch moved since the last sync (an eval, a declaration,
// a change of the mode), tells the kernel to drop what it holds of the
// paths concerned: in the rendered-size mode those it was told of, after a
// change of the mode every declared file of `site`. `files` are the open
// files of the mount.
void syncKernel(KernelCache& kc, std::span<OpenFile> files, sk::SiteNow now, const sk::Site& site) noexcept;

// Starts watching the requests that the loop of `se` reads, through FUSE's
// custom I/O (plain read and writev on the same descriptor, so the loop
// works as before). False when FUSE refuses.
bool watchRequests(struct fuse_session* se) noexcept;
// The kernel's inode of the request being served when it is an OPEN, else
// 0.
std::uint64_t openingNode() noexcept;

}  // namespace skfs
