// The filesystem record of one mount and the FUSE operations that use it.
//
// Everything runs on FUSE's single loop thread, one request at a time, so
// the Lua state, the caches and the open-file slots are used without locks.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fuse.h>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/generated.hpp"
#include "sk/script_state.hpp"

namespace skfs {

using sk::Allocator;
using sk::Bytes;
using sk::Error;
using sk::Result;
using sk::Status;

// What getattr reports for a declared file: size and permission bits.
struct FileMeta {
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
};

// The content of an occupied open-file slot: the generated file, or the code
// collected from writes to the eval file.
struct EvalBuffer {
    Bytes code;
};
using FileHandle = std::variant<sk::GeneratedFile, EvalBuffer>;

using DirSet = std::pmr::unordered_set<Bytes, sk::PathHash, std::equal_to<>>;
using MetaMap = std::pmr::unordered_map<Bytes, FileMeta, sk::PathHash, std::equal_to<>>;

inline constexpr std::size_t kMaxOpenFiles = 512;
inline constexpr std::string_view kSpecialDir = "_skfs";
inline constexpr std::string_view kEvalPath = "_skfs/eval";

// The start-up record handed from the entry point to FUSE's init operation.
struct InitData {
    Allocator alloc = nullptr;
    const char* skarnfile = nullptr;
    struct fuse* fuse = nullptr;
    std::optional<Error> err;
};

struct FileSystem {
    Allocator alloc;
    sk::SkState* sk_state = nullptr;  // owned, allocated with alloc
    sk::LuaPtr l;
    // The text of the template being rendered, reused from one render to
    // the next; copied files never pass through it, and it does not keep
    // the size of a large template once that render is over.
    Bytes genbuf;
    DirSet directory_cache;  // every directory but the root, e.g. "a/b"
    // The directories of directory_cache by the directory they are listed
    // in; views into directory_cache's keys.
    sk::ListingIndex directory_index;
    MetaMap meta_cache;  // filled once per declared path, never invalidated
    std::array<std::optional<FileHandle>, kMaxOpenFiles> handles;

    explicit FileSystem(Allocator a);
    FileSystem(const FileSystem&) = delete;
    FileSystem& operator=(const FileSystem&) = delete;
    // Releases, in this order: the script state, the Lua state, genbuf, the
    // directory cache with its index, the meta cache, the open slots.
    ~FileSystem();

    // Builds a complete filesystem on the heap of `alloc`: the script state,
    // the Lua state with the skarn file run, the directory cache.
    static Result<FileSystem*> create(Allocator alloc, const char* skarnfile);
    // Releases everything, then the record's own allocation.
    static void destroy(FileSystem* fs) noexcept;
};

// (Re)fills directory_cache: "_skfs" and every proper ancestor of every
// declared path; and directory_index from it.
Status computeDirectoryCache(FileSystem& fs);

// The filesystem of the current FUSE request.
FileSystem& currentFs() noexcept;

// The FUSE operations table.
extern const struct fuse_operations fuse_ops;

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

// The FUSE operations. Each is a noexcept shim: no exception ever leaves it.
namespace ops {
void* init(struct fuse_conn_info* conn, struct fuse_config* cfg) noexcept;
void destroy(void* private_data) noexcept;
int getattr(const char* path, struct stat* st, struct fuse_file_info* fi) noexcept;
int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
            enum fuse_readdir_flags flags) noexcept;
int open(const char* path, struct fuse_file_info* fi) noexcept;
int read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) noexcept;
int write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) noexcept;
int release(const char* path, struct fuse_file_info* fi) noexcept;
}  // namespace ops

}  // namespace skfs
