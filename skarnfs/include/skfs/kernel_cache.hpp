// What the kernel holds of the mounted tree, and telling it to drop that.
//
// The kernel keeps the attributes of every file it looked up for the
// attribute timeout (kAttrTimeout), one size per file for all its opens.
// Every open uses direct I/O, in both size modes: each read reaches the
// open's own bytes, whatever size the kernel holds, so an open made before
// an eval reads the rendering it was opened with, whole and nothing else,
// and an open made after it the new one. The page cache holds a file's
// pages only for its mappings: the kernel maps a direct-I/O file when told
// it may at INIT (watchRequests), and empties the file's pages at every
// mmap, which then fills them from the mapping open's own bytes. In the
// zero-size mode no size ever changes, so nothing here does more than note
// which file each open holds. In the rendered-size mode:
//
// - every size that getattr gives the kernel for a declared file is noted,
//   so that after an eval, or a change of the mode, the kernel is told to
//   drop exactly the attributes it may still hold, before the loop serves
//   the next request;
// - a page of a mapping that is read short tells the kernel where the file
//   ends, and it takes that for the size of the file, for all its opens:
//   when the open holds the bytes of an earlier epoch, the attributes are
//   dropped before the read is answered, which makes the kernel ignore
//   that end (noteRead).
//
// Telling the kernel to drop something from the loop thread must never wait
// for the loop. Dropping cached pages waits for every page being read, and
// the READ that fills such a page waits for the loop; so pages are dropped
// only for a path that no open file holds (no READ of it can be pending:
// the kernel sends a file's RELEASE after its last READ, and a mapping
// holds its file open), and for a path that is open only the attributes
// are dropped, by the kernel's inode number, which waits for nothing. The
// high-level FUSE API names files by path only: the inode number of each
// open comes from watching the requests the loop reads (watchRequests).
#pragma once

#include <sys/stat.h>
#include <chrono>
#include <cstdint>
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

struct KernelCache {
    using Clock = std::chrono::steady_clock;

    // What the kernel was told of one declared path (rendered-size mode).
    struct PathState {
        std::uint64_t size = 0;  // the size getattr gave last
        Clock::time_point told_at{};
        bool told = false;     // the kernel may hold `size` as current attributes
        bool pending = false;  // listed in `told`
    };
    using Paths = std::pmr::unordered_map<Bytes, PathState, sk::PathHash, std::equal_to<>>;

    // What the kernel cache notes of one open file (OpenFile::kernel).
    struct Open {
        explicit Open(Allocator a) : path(a) {}
        Bytes path;                // the declared file ("" for the eval file)
        std::uint64_t node = 0;    // the kernel's inode, 0 when unknown
        std::uint64_t epoch = 0;   // the site's epoch when it was opened
        bool open = false;         // noted by noteOpen, until noteRelease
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
// eval file) with the site standing at `now`: notes the open file, read by
// direct I/O; `node` is the kernel's inode of the file (0 when unknown). In
// the rendered-size mode, when the kernel holds another size than the
// content's (a source changed since getattr), its attributes are dropped.
// False when the file cannot be noted (out of memory): the open must fail
// then.
bool noteOpen(KernelCache& kc, KernelCache::Open& file, std::string_view path, const sk::ProducedFile* produced,
              sk::SiteNow now, std::uint64_t node) noexcept;

// After read answered `got` bytes (or -errno) of the `asked` from `file`,
// before the answer goes to the kernel; `epoch` is the site's now.
void noteRead(KernelCache& kc, KernelCache::Open& file, std::uint64_t epoch, std::size_t asked, int got) noexcept;

// Before release frees `file`.
void noteRelease(KernelCache::Open& file) noexcept;

// After every operation that may have run Lua, with the site standing at
// `now`: when the epoch moved since the last sync (an eval, a declaration,
// a change of the mode), tells the kernel to drop what it holds of the
// paths concerned: in the rendered-size mode those it was told of, after a
// change of the mode every declared file of `site`. `files` are the open
// files of the mount.
void syncKernel(KernelCache& kc, std::span<OpenFile> files, sk::SiteNow now, const sk::Site& site) noexcept;

// Starts watching the requests that the loop of `se` reads, through FUSE's
// custom I/O (plain read and writev on the same descriptor, so the loop
// works as before). Called from FUSE's init, before the INIT reply is
// written: when `allow_mmap` (the kernel speaks the protocol 7.39 or
// later), the reply also tells the kernel that a direct-I/O file may be
// mapped shared, which FUSE 3.14 cannot ask for. False when FUSE refuses.
bool watchRequests(struct fuse_session* se, bool allow_mmap) noexcept;
// The kernel's inode of the request being served when it is an OPEN, else
// 0.
std::uint64_t openingNode() noexcept;

}  // namespace skfs
