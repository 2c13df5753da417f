// The FUSE side of a mount: init and destroy, and the shims that turn
// FUSE's callbacks into the typed operations.
#include "skfs/filesystem.hpp"

#include <unistd.h>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sk/fd.hpp"
#include "sk/log.hpp"
#include "sk/watchdog.hpp"
#include "skfs/notify.hpp"
#include "skfs/open_limits.hpp"

namespace skfs {

void FileSystemDelete::operator()(FileSystem* fs) const noexcept {
    if (fs) std::pmr::polymorphic_allocator<FileSystem>(fs->alloc).delete_object(fs);
}

Result<FileSystemPtr> FileSystem::create(Allocator alloc, const char* skarnfile) noexcept {
    auto site = sk::Site::create(alloc, skarnfile);
    if (!site) return sk::fail(site.error());
    FileSystemPtr fs;
    SK_TRY(sk::catchOom([&]() -> Status {
        fs.reset(std::pmr::polymorphic_allocator<FileSystem>(alloc).new_object<FileSystem>(alloc, std::move(*site),
                                                                                           ::getuid()));
        return {};
    }));
    return fs;
}

const char* trimPath(const char* path) noexcept { return path[0] == '/' ? path + 1 : path; }

namespace {

FileSystem& currentFs() noexcept { return *static_cast<FileSystem*>(fuse_get_context()->private_data); }

// The process (thread group) of the thread `tid` that made a request, so
// that a descriptor opened by one thread and closed by another still counts
// as closed by its opener; 0 when it cannot be told.
pid_t processOf(pid_t tid) noexcept {
    if (tid <= 0) return 0;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    sk::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char buf[1024];  // "Tgid:" is among the first lines
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* line = std::strstr(buf, "\nTgid:");
    if (!line) return 0;
    line += 6;
    while (*line == ' ' || *line == '\t') ++line;
    int tgid = 0;
    const auto r = std::from_chars(line, buf + n, tgid);
    return r.ec == std::errc() ? static_cast<pid_t>(tgid) : 0;
}

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) noexcept {
    sk::log::info("initializing FUSE with protocol version {}.{}", conn->proto_major, conn->proto_minor);
    cfg->negative_timeout = 10.0;
    cfg->attr_timeout = static_cast<double>(kAttrTimeout.count());
    // Each open chooses (openCaching): direct I/O for every file, but in
    // the rendered-size mode for the small ones.
    cfg->direct_io = 0;
    raiseBackgroundLimits(conn);

    auto* data = static_cast<InitData*>(fuse_get_context()->private_data);
    auto fs = FileSystem::create(data->alloc, data->skarnfile);
    if (!fs) {
        data->err = fs.error();
        fuse_exit(data->fuse);
        return nullptr;
    }
    // The kernel holds nothing yet, whatever the skarn file switched.
    KernelCache& kc = (*fs)->kernel;
    kc.changes_seen = (*fs)->site->changes();
    kc.switches_seen = (*fs)->site->switches();
    kc.fuse.attach(data->fuse);
    kc.notifier = &kc.fuse;
    if (!watchRequests(fuse_get_session(data->fuse)))
        sk::log::warn("cannot watch FUSE requests: files open during an eval keep their sizes up to 30 s");
    notify::ready();       // mounted, and the skarn file has run
    // From now on user code runs while the loop serves one request.
    sk::watchdog::setServedRequests(1);
    return fs->release();  // owned by FUSE until destroy
}

void opDestroy(void* private_data) noexcept { FileSystemPtr(static_cast<FileSystem*>(private_data)); }

int opGetattr(const char* path, struct stat* st, struct fuse_file_info*) noexcept {
    return fuseShim([&] {
        FileSystem& fs = currentFs();
        const char* p = trimPath(path);
        int r = getattr(fs, p, st);
        if (r == 0 && !noteAttributes(fs, p, *st)) r = -ENOMEM;
        syncKernel(fs);  // a render may have switched the mode
        return r;
    });
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) noexcept {
    return fuseShim([&] { return readdir(currentFs(), trimPath(path), buf, filler); });
}

int opOpen(const char* path, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] {
        FileSystem& fs = currentFs();
        const char* p = trimPath(path);
        // Only an eval file's closes matter (see flush).
        const bool eval = fs.site->kind(p) == sk::NodeKind::eval;
        const pid_t pid = eval ? processOf(fuse_get_context()->pid) : 0;
        int r = open(fs, p, fi->flags, fuse_get_context()->uid, pid, &fi->fh);
        if (r == 0) {
            if (auto caching = openCaching(fs, p, fi->fh, openingNode())) {
                fi->direct_io = caching->direct_io;
                fi->keep_cache = caching->keep_cache;
#ifdef SKARNFS_HAVE_NOFLUSH
                // The closes of a declared file need no request.
                if (!eval) fi->noflush = 1;
#endif
            } else {
                release(fs, fi->fh);
                r = -ENOMEM;
            }
        }
        syncKernel(fs);
        return r;
    });
}

int opRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] {
        FileSystem& fs = currentFs();
        const int r = read(fs, fi->fh, buf, size, offset);
        readCaching(fs, fi->fh, size, r);
        return r;
    });
}

int opWrite(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return write(currentFs(), fi->fh, buf, size); });
}

int opFlush(const char*, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] {
        FileSystem& fs = currentFs();
        const bool eval =
            fi->fh < kMaxOpenFiles && fs.handles[fi->fh] && std::holds_alternative<EvalBuffer>(*fs.handles[fi->fh]);
        const int r = flush(fs, fi->fh, eval ? processOf(fuse_get_context()->pid) : 0);
        // Eval code may have run: before the loop serves the next request,
        // nothing stale is seen.
        syncKernel(fs);
        return r;
    });
}

int opRelease(const char*, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] {
        FileSystem& fs = currentFs();
        releaseCaching(fs, fi->fh);
        const int r = release(fs, fi->fh);
        // Before the loop serves the next request: nothing stale is seen.
        syncKernel(fs);
        return r;
    });
}

int opAccess(const char* path, int mask) noexcept {
    return fuseShim([&] { return access(currentFs(), trimPath(path), mask, fuse_get_context()->uid); });
}

int opTruncate(const char* path, off_t size, struct fuse_file_info*) noexcept {
    return fuseShim([&] { return truncate(currentFs(), trimPath(path), size); });
}

// Every other change of the tree: the kernel has looked the paths up
// already (a missing one is ENOENT, an existing target of mkdir, mknod,
// symlink or link EEXIST), so what reaches here is refused the way a
// read-only mount refuses it.
int refuseMkdir(const char*, mode_t) noexcept { return -EROFS; }
int refuseMknod(const char*, mode_t, dev_t) noexcept { return -EROFS; }
int refusePath(const char*) noexcept { return -EROFS; }
int refuseTwoPaths(const char*, const char*) noexcept { return -EROFS; }
int refuseRename(const char*, const char*, unsigned int) noexcept { return -EROFS; }
int refuseChmod(const char*, mode_t, struct fuse_file_info*) noexcept { return -EROFS; }
int refuseChown(const char*, uid_t, gid_t, struct fuse_file_info*) noexcept { return -EROFS; }
int refuseCreate(const char*, mode_t, struct fuse_file_info*) noexcept { return -EROFS; }
int refuseUtimens(const char*, const struct timespec[2], struct fuse_file_info*) noexcept { return -EROFS; }
int refuseSetxattr(const char*, const char*, const char*, size_t, int) noexcept { return -EROFS; }
int refuseRemovexattr(const char*, const char*) noexcept { return -EROFS; }

struct fuse_operations makeOps() noexcept {
    struct fuse_operations o = {};  // every other operation keeps FUSE's default
    o.getattr = opGetattr;
    o.open = opOpen;
    o.read = opRead;
    o.write = opWrite;
    o.flush = opFlush;
    o.release = opRelease;
    o.readdir = opReaddir;
    o.access = opAccess;
    o.truncate = opTruncate;
    o.mkdir = refuseMkdir;
    o.mknod = refuseMknod;
    o.unlink = refusePath;
    o.rmdir = refusePath;
    o.symlink = refuseTwoPaths;
    o.link = refuseTwoPaths;
    o.rename = refuseRename;
    o.chmod = refuseChmod;
    o.chown = refuseChown;
    o.create = refuseCreate;
    o.utimens = refuseUtimens;
    o.setxattr = refuseSetxattr;
    o.removexattr = refuseRemovexattr;
    o.init = opInit;
    o.destroy = opDestroy;
    return o;
}

}  // namespace

const struct fuse_operations fuse_ops = makeOps();

}  // namespace skfs
