// The filesystem of one mount: the site (everything the tree is made of)
// plus the 512 open-file slots, and the FUSE operations on it.
//
// Each FUSE operation is a noexcept shim (in filesystem.cpp) that converts
// FUSE's arguments and calls the typed function of the same name declared
// here, which returns 0 (or a byte count) or -errno. The typed functions
// hold the rules, so tests drive them without a mount.
//
// Everything runs on FUSE's single loop thread, one request at a time, so
// the site and the slots are used without locks.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <array>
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
#include "sk/generated.hpp"
#include "sk/site.hpp"
#include "skfs/kernel_cache.hpp"

namespace skfs {

using sk::Allocator;
using sk::Bytes;
using sk::Error;
using sk::Result;
using sk::Status;

// The content of an occupied open-file slot: the generated file, or the code
// collected from writes to the eval file since it last ran, with the process
// that opened the file.
struct EvalBuffer {
    Bytes code;
    pid_t opener = 0;  // 0: not known, no close runs the code before the release
    bool ran = false;  // some code of this open ran already (an empty write list too)
};
using FileHandle = std::variant<sk::GeneratedFile, EvalBuffer>;

inline constexpr std::size_t kMaxOpenFiles = 512;
// The most slots that users other than the owner may hold at once (with
// allow_other), so that they can never lock the owner out.
inline constexpr std::size_t kMaxForeignOpenFiles = kMaxOpenFiles / 2;

struct FileSystem;
struct FileSystemDelete {
    void operator()(FileSystem* fs) const noexcept;
};
using FileSystemPtr = std::unique_ptr<FileSystem, FileSystemDelete>;

struct FileSystem {
    Allocator alloc;
    sk::SitePtr site;
    // The user who mounted: the only one who may run eval code.
    uid_t owner;
    std::array<std::optional<FileHandle>, kMaxOpenFiles> handles;
    // Which slots users other than the owner hold, and how many.
    std::array<bool, kMaxOpenFiles> foreign{};
    std::size_t foreign_open = 0;
    // The table was full and that was logged (see skfs/open_limits.hpp).
    bool full_logged = false;
    // What the kernel holds of the tree (see skfs/kernel_cache.hpp).
    KernelCache kernel;

    // Throws std::bad_alloc.
    FileSystem(Allocator a, sk::SitePtr s, uid_t owner_uid)
            : alloc(a), site(std::move(s)), owner(owner_uid), kernel(a) {}
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;

    // Builds the site of `skarnfile` (see sk::Site::create) and the record
    // around it on the heap of `alloc`; `owner` is the process's user.
    static Result<FileSystemPtr> create(Allocator alloc, const char* skarnfile) noexcept;
};

// The start-up record handed from the entry point to FUSE's init operation.
struct InitData {
    Allocator alloc = nullptr;
    const char* skarnfile = nullptr;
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
// declared file's attributes cannot be had.
int getattr(FileSystem& fs, std::string_view path, struct stat* st);

// Lists ".", "..", then what the site lists, through `filler`. -ENOMEM when
// a path of the tree is too long to be listed.
int readdir(FileSystem& fs, std::string_view path, void* buf, fuse_fill_dir_t filler);

// Opens `path` with the open flags `flags` for the user `uid`, storing the
// slot in `*fh`. A full table refuses every open (-ENFILE), the eval file's
// included; users other than fs.owner get -ENFILE once they hold
// kMaxForeignOpenFiles slots. The eval file opens write-only (-EACCES otherwise) and only for
// fs.owner (-EACCES); a declared file opens read-only (-EACCES otherwise)
// and is produced into the slot (-EPERM, logged, when that fails); any other
// path is -ENOENT.
int open(FileSystem& fs, std::string_view path, int flags, uid_t uid, std::uint64_t* fh);
// The same, for the process `pid` (see flush; 0 when not known).
int open(FileSystem& fs, std::string_view path, int flags, uid_t uid, pid_t pid, std::uint64_t* fh);

// Copies up to `size` bytes from `offset` of the open file; 0 at or past its
// end and for the eval file. -EBADF for a slot that is not open.
int read(FileSystem& fs, std::uint64_t fh, char* buf, std::size_t size, off_t offset);

// Appends to the eval code collected in the slot (the offset does not
// matter). -EBADF for a slot that is not open or not the eval file.
int write(FileSystem& fs, std::uint64_t fh, const char* buf, std::size_t size);

// One close(2) of a descriptor of the open file, by the process `pid`. For
// an eval slot opened by that same process, runs the code collected since
// it last ran and empties the slot's buffer: -EIO when the code does not
// load or run, which close(2) passes on to the writer. A close by any other
// process (a child that inherited the descriptor) runs nothing and succeeds;
// so do the closes of a declared file. -EBADF for a slot that is not open.
int flush(FileSystem& fs, std::uint64_t fh, pid_t pid);

// Frees the slot; an eval slot first runs the code that no flush has run
// (-EIO when it fails). -EBADF for a slot that is not open.
int release(FileSystem& fs, std::uint64_t fh);

// access(2) of `path` by the user `uid` with `mask` (F_OK, or R_OK, W_OK,
// X_OK combined), agreeing with the modes and with open: declared files and
// directories can be read by anyone, never written (-EROFS, as a read-only
// mount answers) and executed when any execute bit is set (-EACCES
// otherwise); the eval file can only be written, by fs.owner (-EACCES
// otherwise). -ENOENT for a path not in the tree; -EIO (logged) when a
// declared file's attributes cannot be had.
int access(FileSystem& fs, std::string_view path, int mask, uid_t uid);

// truncate(2) of `path` to `size`: the eval file, which holds nothing, may
// be cut to 0 (what an open with O_TRUNC asks); anything else in the tree
// is -EROFS, a path not in it -ENOENT.
int truncate(FileSystem& fs, std::string_view path, off_t size);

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
