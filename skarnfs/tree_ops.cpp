// getattr and readdir: the mounted tree is the root, the directories derived
// from the declared paths at start-up, the declared files, and "_skfs/eval".
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sk/log.hpp"
#include "sk/mount_guard.hpp"
#include "sk/paths.hpp"
#include "skfs/generate_file.hpp"
#include "skfs/tree_ops.hpp"

namespace skfs {

namespace {

inline constexpr std::uint32_t kDirMode = 0555;
inline constexpr std::uint32_t kEvalMode = 0644;
inline constexpr std::uint32_t kCopiedTextMode = 0444;
// Write permission, set-user-ID, set-group-ID, sticky and type bits go.
inline constexpr std::uint32_t kMetaMask = 0555;

void fillDir(struct stat* st) noexcept {
    st->st_mode = S_IFDIR | kDirMode;
    st->st_nlink = 2;
}

Result<FileMeta> computeMeta(FileSystem& fs, std::string_view path, const sk::SkFile& file) {
    FileMeta meta;
    if (file.copy && file.content.tag == sk::SkFileContent::Tag::string) {
        meta.size = file.content.text.size();
        meta.mode = kCopiedTextMode;
    } else if (file.copy) {
        const Bytes source = sk::resolvePath(fs.alloc, {fs.sk_state->rootpath, file.content.text});
        if (source.size() >= sk::kMaxPath) return sk::fail(Error::NameTooLong);
        SK_TRY(sk::checkOutsideMount(source));
        struct stat st {};
        if (::fstatat(AT_FDCWD, source.c_str(), &st, 0) != 0) return sk::fail(sk::errorFromStatErrno(errno));
        meta.size = static_cast<std::uint64_t>(st.st_size);
        meta.mode = static_cast<std::uint32_t>(st.st_mode);
    } else {
        auto gen = generateSKFile(fs, file, path);
        if (!gen) return sk::fail(gen.error());
        meta.mode = gen->mode;  // the content is released with `gen`
    }
    meta.mode &= kMetaMask;
    fs.meta_cache.emplace(path, meta);
    return meta;
}

int getattrImpl(const char* rawPath, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    FileSystem& fs = currentFs();
    const std::string_view path = trimPath(rawPath);

    if (path.empty()) {
        fillDir(st);
        return 0;
    }
    // Before the declared files: a declaration of this path stays hidden.
    if (path == kEvalPath) {
        st->st_mode = S_IFREG | kEvalMode;
        st->st_nlink = 1;
        return 0;
    }
    const auto& files = fs.sk_state->files;
    if (auto it = files.find(path); it != files.end()) {
        auto meta = getFileMeta(fs, path, it->second);
        if (!meta) {
            sk::log::err("getting file meta: {}", meta.error());
            return -EIO;
        }
        st->st_mode = S_IFREG | meta->mode;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(meta->size);
        return 0;
    }
    if (fs.directory_cache.find(path) != fs.directory_cache.end()) {
        fillDir(st);
        return 0;
    }
    return -ENOENT;
}

}  // namespace

const char* trimPath(const char* path) noexcept { return path[0] == '/' ? path + 1 : path; }

int listDirectory(const FileSystem& fs, std::string_view path, void* buf, fuse_fill_dir_t filler) noexcept {
    // Every name goes to FUSE straight from where the tree keeps it (the
    // tails of the stored paths are NUL-terminated). FUSE collects the whole
    // listing in this one call, so the fill function's result is of no use.
    const auto add = [&](const char* name) { filler(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)); };
    add(".");
    add("..");
    if (path == kSpecialDir) {
        add("eval");  // declared files below "_skfs/" stay hidden
        return 0;
    }
    // A path that does not fit a name buffer of kMaxPath bytes fails every
    // other listing, wherever in the tree it is.
    const sk::ListingIndex& files = fs.sk_state->files.listing();
    if (fs.directory_index.hasLongPath() || files.hasLongPath()) return -ENOMEM;
    for (const char* name : fs.directory_index.names(path)) add(name);
    for (const char* name : files.names(path)) add(name);
    return 0;
}

Result<FileMeta> getFileMeta(FileSystem& fs, std::string_view path, const sk::SkFile& file) noexcept {
    if (auto it = fs.meta_cache.find(path); it != fs.meta_cache.end()) return it->second;
    return sk::catchOom([&] { return computeMeta(fs, path, file); });
}

namespace ops {

int getattr(const char* path, struct stat* st, struct fuse_file_info*) noexcept {
    return fuseShim([&] { return getattrImpl(path, st); });
}

int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) noexcept {
    return listDirectory(currentFs(), trimPath(path), buf, filler);
}

}  // namespace ops

}  // namespace skfs
