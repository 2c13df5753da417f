// The FUSE side of a mount: init and destroy, and the shims that turn
// FUSE's requests into the typed operations (skfs/mount.hpp), one argument
// conversion and one reply each.
#include <unistd.h>

#include <vector>

#include "sk/log.hpp"
#include "sk/watchdog.hpp"
#include "skfs/mount.hpp"
#include "skfs/notify.hpp"
#include "skfs/open_limits.hpp"

namespace skfs {

namespace {

// The inode number a listing gives a name: unknown, as FUSE's path API
// gives it.
constexpr ino_t kUnknownIno = 0xffffffff;

Mount* mountOf(fuse_req_t req) noexcept { return static_cast<InitData*>(fuse_req_userdata(req))->mount; }

double seconds(std::chrono::seconds s) noexcept { return static_cast<double>(s.count()); }

// Runs `body` on the mount of `req` (see fuseShim); -EIO when there is no
// mount (its init failed, and the loop is ending).
template <class F>
int onMount(fuse_req_t req, F&& body) noexcept {
    Mount* m = mountOf(req);
    if (!m) return -EIO;
    return fuseShim([&] { return body(*m); });
}

void replyStatus(fuse_req_t req, int r) noexcept { fuse_reply_err(req, r < 0 ? -r : 0); }

void llInit(void* userdata, struct fuse_conn_info* conn) noexcept {
    sk::log::info("initializing FUSE with protocol version {}.{}", conn->proto_major, conn->proto_minor);
    raiseBackgroundLimits(conn);
    auto* data = static_cast<InitData*>(userdata);
    auto m = Mount::create(data->alloc, data->skarnfile, data->guard);
    if (!m) {
        data->err = m.error();
        fuse_session_exit(data->session);
        return;
    }
    (*m)->session.attach(data->session);
    (*m)->notifier = &(*m)->session;
    notify::ready();  // mounted, and the skarn file has run
    // From now on user code runs while the loop serves one request.
    sk::watchdog::setServedRequests(1);
    data->mount = m->release();  // owned by the session until destroy
}

void llDestroy(void* userdata) noexcept {
    auto* data = static_cast<InitData*>(userdata);
    MountPtr(std::exchange(data->mount, nullptr));
}

void llLookup(fuse_req_t req, fuse_ino_t parent, const char* name) noexcept {
    Entry e;
    const int r = onMount(req, [&](Mount& m) { return lookup(m, parent, name, &e); });
    struct fuse_entry_param p = {};
    if (r == -ENOENT) {
        // The kernel keeps that the name is not there.
        p.entry_timeout = seconds(kNegativeTimeout);
        fuse_reply_entry(req, &p);
        return;
    }
    if (r != 0) return replyStatus(req, r);
    p.ino = e.node;
    p.attr = e.st;
    p.attr_timeout = seconds(kAttrTimeout);
    // A rendering's entry is dropped when it may have changed (see
    // skfs/nodes.hpp).
    p.entry_timeout = seconds(e.rendering ? kAttrTimeout : kEntryTimeout);
    // -ENOENT: the request was interrupted, the kernel did not count it.
    if (fuse_reply_entry(req, &p) == -ENOENT) {
        if (Mount* m = mountOf(req)) forget(*m, e.node, 1);
    }
}

void llForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) noexcept {
    if (Mount* m = mountOf(req)) forget(*m, ino, nlookup);
    fuse_reply_none(req);
}

void llForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) noexcept {
    if (Mount* m = mountOf(req))
        for (size_t k = 0; k < count; ++k) forget(*m, forgets[k].ino, forgets[k].nlookup);
    fuse_reply_none(req);
}

void llGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) noexcept {
    struct stat st;
    const int r = onMount(req, [&](Mount& m) { return getattr(m, ino, &st); });
    if (r != 0) return replyStatus(req, r);
    fuse_reply_attr(req, &st, seconds(kAttrTimeout));
}

void llSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info*) noexcept {
    struct stat st;
    const int r = onMount(req, [&](Mount& m) { return setattr(m, ino, to_set, attr->st_size, &st); });
    if (r != 0) return replyStatus(req, r);
    fuse_reply_attr(req, &st, seconds(kAttrTimeout));
}

// The reply to a request that may have run an eval (or changed what the
// kernel must drop): once the kernel has dropped what changed, so that what
// the caller does after the call returned sees the change.
void replyAfterEval(fuse_req_t req, int r) noexcept {
    if (Mount* m = mountOf(req)) {
        m->session.replyAfterDrops(req, r < 0 ? -r : 0);
        return;
    }
    replyStatus(req, r);
}

void llOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) noexcept {
    OpenReply reply;
    const struct fuse_ctx* ctx = fuse_req_ctx(req);
    const int r = onMount(req, [&](Mount& m) {
        return open(m, ino, fi->flags, Opener{ctx->uid, ctx->pid, ino}, &reply);
    });
    if (r != 0 && reply.after_drops) return replyAfterEval(req, r);
    if (r != 0) return replyStatus(req, r);
    fi->fh = reply.fh;
    fi->direct_io = reply.page_cache ? 0 : 1;
    fi->keep_cache = reply.page_cache ? 1 : 0;
#ifdef SKARNFS_HAVE_NOFLUSH
    fi->noflush = reply.noflush;
#endif
    // -ENOENT: the open was interrupted, and no release will come.
    if (fuse_reply_open(req, fi) == -ENOENT) (void)onMount(req, [&](Mount& m) { return release(m, fi->fh); });
}

void llRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) noexcept {
    std::string_view bytes;
    const int r = onMount(req, [&](Mount& m) { return read(m, fi->fh, size, off, &bytes); });
    if (r < 0) return replyStatus(req, r);
    fuse_reply_buf(req, bytes.data(), bytes.size());
}

void llWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t, struct fuse_file_info* fi) noexcept {
    const int r = onMount(req, [&](Mount& m) { return write(m, fi->fh, buf, size); });
    if (r < 0) return replyStatus(req, r);
    fuse_reply_write(req, static_cast<size_t>(r));
}

void llFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) noexcept {
    const pid_t pid = fuse_req_ctx(req)->pid;
    replyAfterEval(req, onMount(req, [&](Mount& m) { return flush(m, fi->fh, pid); }));
}

void llRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) noexcept {
    const pid_t pid = fuse_req_ctx(req)->pid;
    // As FUSE's path API answers a release: the flush it carries (if any)
    // is what the reply tells; the release itself always frees the file.
    const int r = onMount(req, [&](Mount& m) {
        const int flushed = fi->flush ? flush(m, fi->fh, pid) : 0;
        (void)release(m, fi->fh);
        return flushed;
    });
    replyAfterEval(req, r);
}

void llOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) noexcept {
    std::uint64_t dh = 0;
    const int r = onMount(req, [&](Mount& m) { return opendir(m, ino, &dh); });
    if (r != 0) return replyStatus(req, r);
    fi->fh = dh;
    if (fuse_reply_open(req, fi) == -ENOENT) {
        if (Mount* m = mountOf(req)) releasedir(*m, dh);
    }
}

void llReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) noexcept {
    std::vector<char> buf;
    std::size_t used = 0;
    const int r = onMount(req, [&](Mount& m) {
        int err = 0;
        const auto* entries = listing(m, ino, fi->fh, off, &err);
        if (!entries) return err;
        buf.resize(size);
        for (std::size_t k = off < 0 ? 0 : static_cast<std::size_t>(off); k < entries->size(); ++k) {
            const DirEntry& d = (*entries)[k];
            struct stat st = {};
            st.st_ino = kUnknownIno;
            st.st_mode = d.directory ? S_IFDIR : S_IFREG;
            const std::size_t len = fuse_add_direntry(req, buf.data() + used, size - used, d.name.c_str(), &st,
                                                      static_cast<off_t>(k + 1));
            if (len > size - used) break;
            used += len;
        }
        return 0;
    });
    if (r != 0) return replyStatus(req, r);
    fuse_reply_buf(req, buf.data(), used);
}

void llReleasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) noexcept {
    if (Mount* m = mountOf(req)) releasedir(*m, fi->fh);
    fuse_reply_err(req, 0);
}

void llAccess(fuse_req_t req, fuse_ino_t ino, int mask) noexcept {
    const uid_t uid = fuse_req_ctx(req)->uid;
    replyStatus(req, onMount(req, [&](Mount& m) {
                    const Node* n = nodeOf(m, ino);
                    if (!n) return -ESTALE;
                    const Bytes path(n->path, m.alloc);
                    return access(m, path, mask, uid);
                }));
}

// Every other change of the tree: the kernel has looked the names up
// already (a missing one is ENOENT, an existing target of mkdir, mknod,
// symlink or link EEXIST), so what reaches here is refused the way a
// read-only mount refuses it.
void refuseMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) noexcept { fuse_reply_err(req, EROFS); }
void refuseMkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) noexcept { fuse_reply_err(req, EROFS); }
void refuseName(fuse_req_t req, fuse_ino_t, const char*) noexcept { fuse_reply_err(req, EROFS); }
void refuseSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) noexcept { fuse_reply_err(req, EROFS); }
void refuseRename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) noexcept {
    fuse_reply_err(req, EROFS);
}
void refuseLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) noexcept { fuse_reply_err(req, EROFS); }
void refuseCreate(fuse_req_t req, fuse_ino_t, const char*, mode_t, struct fuse_file_info*) noexcept {
    fuse_reply_err(req, EROFS);
}
void refuseSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) noexcept {
    fuse_reply_err(req, EROFS);
}
void refuseRemovexattr(fuse_req_t req, fuse_ino_t, const char*) noexcept { fuse_reply_err(req, EROFS); }

struct fuse_lowlevel_ops makeOps() noexcept {
    struct fuse_lowlevel_ops o = {};  // every other request gets FUSE's default answer
    o.init = llInit;
    o.destroy = llDestroy;
    o.lookup = llLookup;
    o.forget = llForget;
    o.forget_multi = llForgetMulti;
    o.getattr = llGetattr;
    o.setattr = llSetattr;
    o.open = llOpen;
    o.read = llRead;
    o.write = llWrite;
    o.flush = llFlush;
    o.release = llRelease;
    o.opendir = llOpendir;
    o.readdir = llReaddir;
    o.releasedir = llReleasedir;
    o.access = llAccess;
    o.mknod = refuseMknod;
    o.mkdir = refuseMkdir;
    o.unlink = refuseName;
    o.rmdir = refuseName;
    o.symlink = refuseSymlink;
    o.rename = refuseRename;
    o.link = refuseLink;
    o.create = refuseCreate;
    o.setxattr = refuseSetxattr;
    o.removexattr = refuseRemovexattr;
    return o;
}

}  // namespace

const struct fuse_lowlevel_ops fuse_ops = makeOps();

}  // namespace skfs
