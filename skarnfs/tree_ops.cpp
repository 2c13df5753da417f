// getattr and readdir: the mounted tree is the root, the directories derived
// from the declared paths at start-up, the declared files, "_skfs/eval" and
// "_skfs/log".
#include <unistd.h>
#include <cstring>

#include "skfs/errors.hpp"
#include "skfs/mount.hpp"

namespace skfs {

namespace {

inline constexpr std::uint32_t kDirMode = 0555;
inline constexpr std::uint32_t kEvalMode = 0644;
inline constexpr std::uint32_t kLogMode = 0400;

void fillDir(struct stat* st) noexcept {
    st->st_mode = S_IFDIR | kDirMode;
    st->st_nlink = 2;
}

struct timespec timeOf(std::int64_t ns) noexcept {
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The times the rendered-size mode reports (see sk::Site::directoryTime);
// the zero-size mode leaves them 0.
void fillTimes(struct stat* st, std::int64_t mtime_ns, std::int64_t ctime_ns) noexcept {
    st->st_mtim = timeOf(mtime_ns);
    st->st_atim = st->st_mtim;
    st->st_ctim = timeOf(ctime_ns);
}

}  // namespace

void fillFile(struct stat* st, const sk::FileMeta& meta, bool times) noexcept {
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_mode = S_IFREG | meta.mode;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(meta.size);
    if (times) fillTimes(st, meta.mtime_ns, meta.ctime_ns);
}

int getattr(Mount& m, std::string_view path, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    switch (m.site->kind(path)) {
    case sk::NodeKind::directory:
        fillDir(st);
        if (m.site->sizes() == sk::SizesMode::rendered) {
            const std::int64_t t = m.site->directoryTime(path);
            fillTimes(st, t, t);
        }
        return 0;
    case sk::NodeKind::eval:
        st->st_mode = S_IFREG | kEvalMode;
        st->st_nlink = 1;
        return 0;
    case sk::NodeKind::log:
        // Its size is unknown until it is opened: read by direct I/O.
        st->st_mode = S_IFREG | kLogMode;
        st->st_nlink = 1;
        return 0;
    case sk::NodeKind::file: {
        sk::SiteNow now;
        auto meta = m.site->attributes(path, &now);
        int r = 0;
        if (!meta) {
            m.site->logFailure(meta.error());
            r = errnoFor(Operation::getattr, meta.error());
        } else {
            fillFile(st, *meta, now.rendered());
        }
        // A render may have switched the mode.
        syncKernel(m, now);
        return r;
    }
    case sk::NodeKind::none: break;
    }
    return -ENOENT;
}

int access(Mount& m, std::string_view path, int mask, uid_t uid) {
    const sk::NodeKind kind = m.site->kind(path);
    if (kind == sk::NodeKind::none) return -ENOENT;
    if (mask == F_OK) return 0;
    if (kind == sk::NodeKind::eval) {
        // Open's rules: write-only, and only for the user who mounted.
        if ((mask & (R_OK | X_OK)) != 0 || uid != m.owner) return -EACCES;
        return 0;
    }
    if (kind == sk::NodeKind::log) {
        // Open's rules: read-only, and only for the user who mounted.
        if ((mask & (W_OK | X_OK)) != 0 || uid != m.owner) return -EACCES;
        return 0;
    }
    if ((mask & W_OK) != 0) return -EROFS;
    if ((mask & X_OK) == 0 || kind == sk::NodeKind::directory) return 0;  // directories are 0555
    sk::SiteNow now;
    auto meta = m.site->attributes(path, &now);
    if (!meta) m.site->logFailure(meta.error());
    // A render may have changed what the kernel holds.
    syncKernel(m, now);
    if (!meta) return errnoFor(Operation::access, meta.error());
    // As for running it: any execute bit will do.
    return (meta->mode & 0111) != 0 ? 0 : -EACCES;
}

int readdir(Mount& m, std::string_view path, void* ctx, DirFiller add) {
    // Every name goes out straight from where the site keeps it.
    add(ctx, ".", true);
    add(ctx, "..", true);
    auto listing = m.site->list(path);
    if (!listing) return errnoFor(Operation::readdir, listing.error());
    for (const char* name : listing->directories) add(ctx, name, true);
    for (const char* name : listing->files) add(ctx, name, false);
    return 0;
}

}  // namespace skfs
