// One mount: the site (everything the tree is made of), the 512 open files
// and the kernel cache, and the typed FUSE operations on them.
//
// Each FUSE operation is a noexcept shim (in fuse_ops.cpp) that converts
// FUSE's arguments and calls the typed operation of the same name declared
// here, which returns 0 (or a byte count) or -errno. The typed operations
// hold the rules and do the kernel-cache bookkeeping themselves (noting
// what the kernel was told, choosing how it may cache an open file,
// telling it to drop what may be stale), so tests drive the same calls the
// shims make, without a mount.
//
// Everything runs on FUSE's single loop thread, one request at a time, so
// the site and the open files are used without locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <variant>

#include <fuse.h>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/mount_guard.hpp"
#include "sk/produced.hpp"
#include "sk/site.hpp"
#include "skfs/kernel_cache.hpp"
#include "skfs/open_file.hpp"

namespace skfs {

using sk::Allocator;
using sk::Bytes;
using sk::Error;
using sk::Result;
using sk::Status;

struct Mount;
struct MountDelete {
    void operator()(Mount* m) const noexcept;
};
using MountPtr = std::unique_ptr<Mount, MountDelete>;

// The process (thread group) of the thread `tid` that made a request, so
// that a descriptor opened by one thread and closed by another still counts
// as closed by its opener; 0 when it cannot be told.
pid_t processOfThread(pid_t tid) noexcept;

struct Mount {
    Allocator alloc;
    sk::SitePtr site;
    // The user who mounted: the only one who may run eval code.
    uid_t owner;
    // kMaxOpenFiles of them; a file handle is an index.
    std::pmr::vector<OpenFile> files;
    // How many files users other than the owner hold open.
    std::size_t foreign_open = 0;
    // The table was full and that was logged (see skfs/open_limits.hpp).
    bool full_logged = false;
    // What the kernel holds of the tree (see skfs/kernel_cache.hpp).
    KernelCache kernel;
    // Names the process of a requesting thread, for the eval file's opener
    // and closes (tests name processes directly).
    pid_t (*process_of)(pid_t tid) = &processOfThread;

    // Throws std::bad_alloc.
    Mount(Allocator a, sk::SitePtr s, uid_t owner_uid);
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Builds the site of `skarnfile` (see sk::Site::create), kept out of
    // the mount by `guard` (null: nothing is refused), and the record around
    // it on the heap of `alloc`; `owner` is the process's user.
    static Result<MountPtr> create(Allocator alloc, const char* skarnfile,
                                   const sk::MountGuard* guard = nullptr) noexcept;
};

// The start-up record handed from the entry point to FUSE's init operation.
struct InitData {
    Allocator alloc = nullptr;
    const char* skarnfile = nullptr;
    const sk::MountGuard* guard = nullptr;  // see Mount::create
    struct fuse* fuse = nullptr;
    std::optional<Error> err;
};

// FUSE's absolute path relative to the mount root: exactly one leading '/'
// dropped ("/" becomes ""). The result is a view into the same
// NUL-terminated string.
const char* trimPath(const char* path) noexcept;

// ---- The typed operations. `path` is trimmed (see trimPath). ----

// Fills `st` (zeroed first) for the root, the directories, the declared
// files and the eval file; -ENOENT for anything else, -EIO (logged) when a
// declared file's attributes cannot be had, -ENOMEM when the kernel cache
// cannot note them.
int getattr(Mount& m, std::string_view path, struct stat* st);

// Lists ".", "..", then what the site lists, through `filler`. -ENOMEM when
// a path of the tree is too long to be listed.
int readdir(Mount& m, std::string_view path, void* buf, fuse_fill_dir_t filler);

// What open tells FUSE besides the file handle; every open uses direct
// I/O (see skfs/kernel_cache.hpp).
struct OpenReply {
    std::uint64_t fh = 0;
    bool noflush = false;  // the closes need no flush request
};

// Who asks for an open: the user, the requesting thread (see
// Mount::process_of; 0 when not known) and the kernel's inode of the file
// (0 when not known).
struct Opener {
    uid_t uid = 0;
    pid_t tid = 0;
    std::uint64_t node = 0;
};

// Opens `path` with the open flags `flags` for `who`, filling `*reply`. A
// full table refuses every open (-ENFILE), the eval file's included; users
// other than m.owner get -ENFILE once they hold kMaxForeignOpenFiles files.
// The eval file opens write-only (-EACCES otherwise) and only for m.owner
// (-EACCES); a declared file opens read-only (-EACCES otherwise) and is
// produced into the open file (-EPERM, logged, when that fails);
// the log file opens read-only (-EACCES otherwise) and only for m.owner
// (-EACCES), with the last log lines; any other path is -ENOENT. -ENOMEM
// when the kernel cache cannot note the open.
int open(Mount& m, std::string_view path, int flags, const Opener& who, OpenReply* reply);
// The same, for the user `uid`, the process `pid` (0 when not known), the
// inode unknown, storing the handle in `*fh`.
int open(Mount& m, std::string_view path, int flags, uid_t uid, pid_t pid, std::uint64_t* fh);
int open(Mount& m, std::string_view path, int flags, uid_t uid, std::uint64_t* fh);

// Copies up to `size` bytes from `offset` of the open file; 0 at or past its
// end and for the eval file. -EBADF for a handle that is not open.
int read(Mount& m, std::uint64_t fh, char* buf, std::size_t size, off_t offset);

// Appends to the eval code collected in the open file (the offset does not
// matter). -EBADF for a handle that is not open or not the eval file.
int write(Mount& m, std::uint64_t fh, const char* buf, std::size_t size);

// One close(2) of a descriptor of the open file, by the thread `tid` (see
// Mount::process_of). For an eval file opened by that same process, runs
// the code collected since it last ran and empties the buffer: -EIO when
// the code does not load or run, which close(2) passes on to the writer. A
// close by any other process (a child that inherited the descriptor) runs
// nothing and succeeds; so do the closes of a declared file. -EBADF for a
// handle that is not open.
int flush(Mount& m, std::uint64_t fh, pid_t tid);

// Frees the open file; an eval file first runs the code that no flush has
// run (-EIO when it fails). -EBADF for a handle that is not open.
int release(Mount& m, std::uint64_t fh);

// access(2) of `path` by the user `uid` with `mask` (F_OK, or R_OK, W_OK,
// X_OK combined), agreeing with the modes and with open: declared files and
// directories can be read by anyone, never written (-EROFS, as a read-only
// mount answers) and executed when any execute bit is set (-EACCES
// otherwise); the eval file can only be written, by m.owner (-EACCES
// otherwise). -ENOENT for a path not in the tree; -EIO (logged) when a
// declared file's attributes cannot be had.
int access(Mount& m, std::string_view path, int mask, uid_t uid);

// truncate(2) of `path` to `size`: the eval file, which holds nothing, may
// be cut to 0 (what an open with O_TRUNC asks); anything else in the tree
// is -EROFS, a path not in it -ENOENT.
int truncate(Mount& m, std::string_view path, off_t size);

// After an operation that may have run Lua (the site stands at `now`):
// the kernel is told to drop what may be stale before the loop serves the
// next request.
void syncKernel(Mount& m, sk::SiteNow now) noexcept;

// Runs the body of one FUSE operation so that no exception reaches FUSE
// (one escaping a callback would kill the process and leave a dead mount):
// running out of memory gives -ENOMEM, anything else -EIO. No Lua error can
// get here, since all Lua runs in protected calls.
template <class F>
int fuseShim(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// The FUSE operations table.
extern const struct fuse_operations fuse_ops;

}  // namespace skfs
