// getattr and readdir: the mounted tree is the root, the directories derived
// from the declared paths at start-up, the declared files, and "_skfs/eval".
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "generate_file.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "tree_ops.hpp"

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

// Hands the directory's names to FUSE straight from one stack buffer.
class Lister {
public:
    Lister(std::string_view dir, void* buf, fuse_fill_dir_t filler) noexcept : dir_(dir), buf_(buf), filler_(filler) {}

    void add(const char* name) noexcept { filler_(buf_, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)); }

    // Adds `entry` when it lies directly in the listed directory. False
    // when the path does not fit the name buffer.
    bool visit(std::string_view entry) noexcept {
        if (entry.size() >= sizeof name_) return false;
        std::memcpy(name_, entry.data(), entry.size());
        name_[entry.size()] = '\0';
        const auto parent = sk::dirname(entry);
        std::string_view name;
        if (dir_.empty()) {
            if (parent) return true;
            name = entry;
        } else {
            if (!parent || *parent != dir_) return true;
            name = entry.substr(dir_.size() + 1);
        }
        // A declared path that is not in the relative form ("/x", "a//b",
        // "a/", "") would give an empty name or one holding '/'; the kernel
        // rejects such a name and with it the whole listing, so leave it out.
        if (name.empty() || name.find('/') != std::string_view::npos) return true;
        add(name_ + (entry.size() - name.size()));
        return true;
    }

private:
    std::string_view dir_;
    void* buf_;
    fuse_fill_dir_t filler_;
    char name_[sk::kMaxPath];
};

int readdirImpl(const char* rawPath, void* buf, fuse_fill_dir_t filler) {
    const std::string_view path = trimPath(rawPath);
    Lister list(path, buf, filler);
    list.add(".");
    list.add("..");
    FileSystem& fs = currentFs();
    if (path == kSpecialDir) {
        list.add("eval");
        return 0;
    }
    for (const auto& dir : fs.directory_cache)
        if (!list.visit(dir)) return -ENOMEM;
    for (const auto& entry : fs.sk_state->files)
        if (!list.visit(entry.first)) return -ENOMEM;
    return 0;
}

}  // namespace

const char* trimPath(const char* path) noexcept { return path[0] == '/' ? path + 1 : path; }

Result<FileMeta> getFileMeta(FileSystem& fs, std::string_view path, const sk::SkFile& file) noexcept {
    if (auto it = fs.meta_cache.find(path); it != fs.meta_cache.end()) return it->second;
    return sk::catchOom([&] { return computeMeta(fs, path, file); });
}

namespace ops {

int getattr(const char* path, struct stat* st, struct fuse_file_info*) noexcept {
    try {
        return getattrImpl(path, st);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        // No Lua error can get here (all Lua runs in protected calls); this
        // only keeps any other exception from killing the mount.
        return -EIO;
    }
}

int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) noexcept {
    try {
        return readdirImpl(path, buf, filler);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

}  // namespace ops

}  // namespace skfs
