// One mount: the site (everything the tree is made of), the 512 open files
// and the kernel's nodes, and the typed FUSE operations on them.
//
// Each FUSE request is a noexcept shim (in fuse_ops.cpp) that converts
// FUSE's arguments and calls the typed operation of the same name declared
// here, which returns 0 (or a byte count) or -errno. The node operations
// (lookup, forget, getattr, open and setattr of a node) find the node's
// path and call the path operations, which hold the rules; the node
// operations hold what the kernel may cache (see skfs/nodes.hpp), so tests
// drive the same calls the shims make, without a mount.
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
#include <vector>

#include <fuse_lowlevel.h>


#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/mount_guard.hpp"
#include "sk/produced.hpp"
#include "sk/site.hpp"
#include "skfs/nodes.hpp"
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

// One name of a directory listing.
struct DirEntry {
    Bytes name;
    bool directory = false;
};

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
    // The kernel's inodes (see skfs/nodes.hpp).
    NodeTable nodes;
    // Where the orders to drop what the kernel holds go (null: nowhere).
    KernelNotifier* notifier = nullptr;
    SessionNotifier session;
    // Where the site stood when the kernel was last told what to drop.
    sk::SiteNow seen;
    // The listings of open directories, by handle: each is taken when the
    // directory is opened, and again when it is read from the start.
    std::pmr::unordered_map<std::uint64_t, std::pmr::vector<DirEntry>> dirs;
    std::uint64_t next_dir = 1;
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

// The record of a FUSE session: what its init builds the mount from, and
// the mount, from init to destroy.
struct InitData {
    Allocator alloc = nullptr;
    const char* skarnfile = nullptr;
    const sk::MountGuard* guard = nullptr;  // see Mount::create
    struct fuse_session* session = nullptr;
    std::optional<Error> err;
    Mount* mount = nullptr;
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

// Fills `st` (zeroed first) with a declared file's attributes `meta`, with
// its times when `times` (the rendered-size mode).
void fillFile(struct stat* st, const sk::FileMeta& meta, bool times) noexcept;

// Lists ".", "..", then what the site lists, through `add` (given `ctx`,
// each name, and whether it is a directory). -ENOMEM when a path of the
// tree is too long to be listed.
using DirFiller = void (*)(void* ctx, const char* name, bool directory);
int readdir(Mount& m, std::string_view path, void* ctx, DirFiller add);

// What open tells FUSE besides the file handle.
struct OpenReply {
    std::uint64_t fh = 0;
    bool noflush = false;  // the closes need no flush request
    // Read through the kernel's page cache, which is kept (a rendering
    // node); otherwise by direct I/O: every read reaches the open's bytes.
    bool page_cache = false;
    // The reply (an error) goes once the entries queued to drop are
    // dropped (see SessionNotifier::replyAfterDrops).
    bool after_drops = false;
};

// Who asks for an open: the user, the requesting thread (see
// Mount::process_of; 0 when not known) and the node opened (0 when not
// known), which the open file holds until it is released.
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
// when the open cannot be noted. `ready`, when given, is the declared file's
// content, produced already: it is moved into the open file.
int open(Mount& m, std::string_view path, int flags, const Opener& who, OpenReply* reply,
         sk::ProducedFile* ready = nullptr);
// The same, for the user `uid`, the process `pid` (0 when not known), the
// inode unknown, storing the handle in `*fh`.
int open(Mount& m, std::string_view path, int flags, uid_t uid, pid_t pid, std::uint64_t* fh);
int open(Mount& m, std::string_view path, int flags, uid_t uid, std::uint64_t* fh);

// Copies up to `size` bytes from `offset` of the open file; 0 at or past its
// end and for the eval file. -EBADF for a handle that is not open.
int read(Mount& m, std::uint64_t fh, char* buf, std::size_t size, off_t offset);
// The same, the bytes left in the open file for `*bytes` to view (valid
// until the file is released).
int read(Mount& m, std::uint64_t fh, std::size_t size, off_t offset, std::string_view* bytes);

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
// when the epoch moved (an eval, a declaration, a change of the size mode),
// the kernel is told to drop the entries of the rendering nodes it holds,
// so that the next walk of each path looks it up again (see
// skfs/nodes.hpp). A change of the size mode also drops the attributes and
// entries of every declared file's node it holds, of either kind. Nothing
// else needs telling: a rendering node never changes, and a path node's
// file is read by direct I/O.
void syncKernel(Mount& m, sk::SiteNow now) noexcept;
// Tells the kernel to drop its entry of `path` (see KernelNotifier).
void dropEntryOf(Mount& m, std::string_view path) noexcept;

// ---- The node operations (see skfs/nodes.hpp). ----

// What a lookup answers: the node, its attributes (st_ino is the node) and
// whether it is a rendering node.
struct Entry {
    std::uint64_t node = 0;
    struct stat st {};
    bool rendering = false;
};

// Looks `name` up in the directory node `parent`: the current node of the
// path, or a new one (a declared file in the rendered-size mode gets a new
// node when its rendering is not the current node's), counted as one more
// lookup the kernel holds. -ENOENT for a name not in the tree, and
// getattr's errors.
int lookup(Mount& m, std::uint64_t parent, std::string_view name, Entry* e);

// The kernel forgets `n` lookups of `node`.
void forget(Mount& m, std::uint64_t node, std::uint64_t n) noexcept;

// A node's attributes: a rendering node's own, a path node's as getattr of
// its path gives them. -ESTALE for a node the table does not hold.
int getattr(Mount& m, std::uint64_t node, struct stat* st);

// Opens `node` (see open for the rules). A declared file opens by direct
// I/O through a path node in the zero-size mode, and through a rendering
// node in the rendered-size mode: through the node's page cache when the
// open serves the node's rendering (the one the file has now; or, for an
// open that an eval came in the middle of, the one an open of the node
// holds), else by direct I/O (such an open, when no open holds the node's
// rendering any more, serves the new one). -ESTALE when the node is not of
// the file's mode, or the file changed since the kernel looked it up with
// no eval between (a source changed): the produced rendering is then the
// path's current node, whose next open serves it, and the kernel, told to
// look the path up again, opens that (reply->after_drops).
int open(Mount& m, std::uint64_t node, int flags, const Opener& who, OpenReply* reply);

// setattr of `node`, the FUSE_SET_ATTR_* bits `valid`: changes of mode,
// owner or times are -EROFS, a size goes to truncate; fills `st` with the
// attributes after.
int setattr(Mount& m, std::uint64_t node, int valid, off_t size, struct stat* st);

// Opens the directory `node`, taking its listing; `*dh` is the handle.
// -ENOTDIR for a node that is no directory.
int opendir(Mount& m, std::uint64_t node, std::uint64_t* dh);
// The listing of the open directory `dh`, taken again when `offset` is 0;
// null for a handle that is not open (or the listing failed: `*err`).
const std::pmr::vector<DirEntry>* listing(Mount& m, std::uint64_t node, std::uint64_t dh, off_t offset, int* err);
void releasedir(Mount& m, std::uint64_t dh) noexcept;

// The node `node` of the table, or null.
const Node* nodeOf(Mount& m, std::uint64_t node) noexcept;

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
extern const struct fuse_lowlevel_ops fuse_ops;

}  // namespace skfs
