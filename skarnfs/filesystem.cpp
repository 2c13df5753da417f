// The FUSE side of a mount: init and destroy, and the shims that turn
// FUSE's callbacks into the typed operations.
#include "skfs/filesystem.hpp"

#include <unistd.h>

#include "sk/log.hpp"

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

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) noexcept {
    sk::log::info("initializing FUSE with protocol version {}.{}", conn->proto_major, conn->proto_minor);
    cfg->negative_timeout = 10.0;
    cfg->attr_timeout = static_cast<double>(kAttrTimeout.count());
    // Each open chooses (openCaching): direct I/O for every file, but in
    // the rendered-size mode for the small ones.
    cfg->direct_io = 0;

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
        int r = open(fs, p, fi->flags, fuse_get_context()->uid, &fi->fh);
        if (r == 0) {
            if (auto caching = openCaching(fs, p, fi->fh, openingNode())) {
                fi->direct_io = caching->direct_io;
                fi->keep_cache = caching->keep_cache;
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

struct fuse_operations makeOps() noexcept {
    struct fuse_operations o = {};  // every other operation keeps FUSE's default
    o.getattr = opGetattr;
    o.open = opOpen;
    o.read = opRead;
    o.write = opWrite;
    o.release = opRelease;
    o.readdir = opReaddir;
    o.init = opInit;
    o.destroy = opDestroy;
    return o;
}

}  // namespace

const struct fuse_operations fuse_ops = makeOps();

}  // namespace skfs
