// The FUSE side of a mount: init and destroy, and the shims that turn
// FUSE's callbacks into the typed operations (skfs/mount.hpp), one argument
// conversion each.
#include <unistd.h>

#include "sk/log.hpp"
#include "skfs/mount.hpp"
#include "sk/watchdog.hpp"
#include "skfs/notify.hpp"
#include "skfs/open_limits.hpp"

namespace skfs {

namespace {

Mount& currentMount() noexcept { return *static_cast<Mount*>(fuse_get_context()->private_data); }

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) noexcept {
    sk::log::info("initializing FUSE with protocol version {}.{}", conn->proto_major, conn->proto_minor);
    cfg->negative_timeout = 10.0;
    cfg->attr_timeout = static_cast<double>(kAttrTimeout.count());
    // Every open reads the bytes it holds, whatever size the kernel holds
    // (see skfs/kernel_cache.hpp).
    cfg->direct_io = 1;
    raiseBackgroundLimits(conn);

    auto* data = static_cast<InitData*>(fuse_get_context()->private_data);
    auto m = Mount::create(data->alloc, data->skarnfile, data->guard);
    if (!m) {
        data->err = m.error();
        fuse_exit(data->fuse);
        return nullptr;
    }
    KernelCache& kc = (*m)->kernel;
    kc.fuse.attach(data->fuse);
    kc.notifier = &kc.fuse;
    // The kernel lets a direct-I/O file be mapped shared from 7.39 on, for
    // the whole connection: asked when the skarn file left the mount in the
    // rendered-size mode, so that the default mode maps as it always has.
    const bool allow_mmap = (conn->proto_major > 7 || (conn->proto_major == 7 && conn->proto_minor >= 39)) &&
                            (*m)->site->sizes() == sk::SizesMode::rendered;
    if (!watchRequests(fuse_get_session(data->fuse), allow_mmap))
        sk::log::warn("cannot watch FUSE requests: files open during an eval keep their sizes up to 30 s");
    notify::ready();       // mounted, and the skarn file has run
    // From now on user code runs while the loop serves one request.
    sk::watchdog::setServedRequests(1);
    return m->release();  // owned by FUSE until destroy
}

void opDestroy(void* private_data) noexcept { MountPtr(static_cast<Mount*>(private_data)); }

int opGetattr(const char* path, struct stat* st, struct fuse_file_info*) noexcept {
    return fuseShim([&] { return getattr(currentMount(), trimPath(path), st); });
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) noexcept {
    return fuseShim([&] { return readdir(currentMount(), trimPath(path), buf, filler); });
}

int opOpen(const char* path, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] {
        OpenReply reply;
        const Opener who{fuse_get_context()->uid, fuse_get_context()->pid, openingNode()};
        const int r = open(currentMount(), trimPath(path), fi->flags, who, &reply);
        if (r != 0) return r;
        fi->fh = reply.fh;
        fi->direct_io = 1;
        fi->keep_cache = 0;
#ifdef SKARNFS_HAVE_NOFLUSH
        fi->noflush = reply.noflush;
#endif
        return 0;
    });
}

int opRead(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return read(currentMount(), fi->fh, buf, size, offset); });
}

int opWrite(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return write(currentMount(), fi->fh, buf, size); });
}

int opFlush(const char*, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return flush(currentMount(), fi->fh, fuse_get_context()->pid); });
}

int opRelease(const char*, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return release(currentMount(), fi->fh); });
}

int opAccess(const char* path, int mask) noexcept {
    return fuseShim([&] { return access(currentMount(), trimPath(path), mask, fuse_get_context()->uid); });
}

int opTruncate(const char* path, off_t size, struct fuse_file_info*) noexcept {
    return fuseShim([&] { return truncate(currentMount(), trimPath(path), size); });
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
