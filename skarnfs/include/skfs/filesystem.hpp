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
// collected from writes to the eval file.
struct EvalBuffer {
    Bytes code;
};
using FileHandle = std::variant<sk::GeneratedFile, EvalBuffer>;

inline constexpr std::size_t kMaxOpenFiles = 512;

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
// included. The eval file opens write-only (-EACCES otherwise) and only for
// fs.owner (-EACCES); a declared file opens read-only (-EACCES otherwise)
// and is produced into the slot (-EPERM, logged, when that fails); any other
// path is -ENOENT.
int open(FileSystem& fs, std::string_view path, int flags, uid_t uid, std::uint64_t* fh);

// Copies up to `size` bytes from `offset` of the open file; 0 at or past its
// end and for the eval file. -EBADF for a slot that is not open.
int read(FileSystem& fs, std::uint64_t fh, char* buf, std::size_t size, off_t offset);

// Appends to the eval code collected in the slot (the offset does not
// matter). -EBADF for a slot that is not open or not the eval file.
int write(FileSystem& fs, std::uint64_t fh, const char* buf, std::size_t size);

// Frees the slot; an eval slot runs its code first (-EIO when it fails).
// -EBADF for a slot that is not open.
int release(FileSystem& fs, std::uint64_t fh);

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
