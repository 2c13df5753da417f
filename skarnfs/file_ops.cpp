// open, read, write and release: the 512 open-file slots of the filesystem.
//
// Opening a declared file generates its whole content into the slot; reads
// copy from there. The eval file "_skfs/eval" is the only writable file: the
// writes collect Lua code that runs once, when the file is released. Since
// that code runs as the user who mounted, only that user may open the eval
// file for writing, also when the mount lets other users in (allow_other).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "sk/interrupt.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "skfs/file_ops.hpp"
#include "skfs/generate_file.hpp"
#include "skfs/tree_ops.hpp"

namespace skfs {

namespace {

// The slot behind a file handle, or null when it is out of range or empty.
std::optional<FileHandle>* slotOf(FileSystem& fs, const struct fuse_file_info* fi) noexcept {
    if (fi->fh >= kMaxOpenFiles) return nullptr;
    auto& slot = fs.handles[fi->fh];
    return slot ? &slot : nullptr;
}

int openImpl(const char* rawPath, struct fuse_file_info* fi) {
    const std::string_view path = trimPath(rawPath);
    FileSystem& fs = currentFs();

    // The free slot is chosen before the path is looked at: a full table
    // refuses every open, the eval file's included.
    auto free = std::find_if(fs.handles.begin(), fs.handles.end(), [](const auto& h) { return !h.has_value(); });
    if (free == fs.handles.end()) return -ENFILE;
    const auto index = static_cast<std::uint64_t>(free - fs.handles.begin());
    const int access = fi->flags & O_ACCMODE;

    if (path == kEvalPath) {
        if (access != O_WRONLY) return -EACCES;
        // Eval code runs with the rights of the process; a request from any
        // other user (possible with allow_other) must not get to run it.
        if (fuse_get_context()->uid != ::getuid()) return -EACCES;
        free->emplace(EvalBuffer{Bytes(fs.alloc)});
        fi->fh = index;
        return 0;
    }
    if (access != O_RDONLY) return -EACCES;

    const auto& files = fs.sk_state->files;
    auto it = files.find(path);
    if (it == files.end()) return -ENOENT;
    auto gen = generateSKFile(fs, it->second, path);
    if (!gen) {
        sk::log::err("generating '{s}': {}", path, gen.error());
        return -EPERM;
    }
    free->emplace(std::move(*gen));
    fi->fh = index;
    return 0;
}

int readImpl(char* buf, std::size_t size, off_t offset, struct fuse_file_info* fi) {
    auto* slot = slotOf(currentFs(), fi);
    if (!slot) return -EBADF;
    const auto* file = std::get_if<sk::GeneratedFile>(&**slot);
    if (!file) return 0;  // nothing is ever read back from the eval file
    const std::string_view content = file->content;
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= content.size()) return 0;
    const std::size_t start = static_cast<std::size_t>(offset);
    const std::size_t n = std::min(size, content.size() - start);
    std::memcpy(buf, content.data() + start, n);
    return static_cast<int>(n);
}

int writeImpl(const char* buf, std::size_t size, struct fuse_file_info* fi) {
    auto* slot = slotOf(currentFs(), fi);
    if (!slot) return -EBADF;
    auto* code = std::get_if<EvalBuffer>(&**slot);
    if (!code) return -EBADF;
    // The offset is ignored: the code is the writes in arrival order. A
    // failed append leaves what was collected before.
    try {
        code->code.append(buf, size);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return static_cast<int>(size);
}

int releaseImpl(struct fuse_file_info* fi) {
    FileSystem& fs = currentFs();
    auto* slot = slotOf(fs, fi);
    if (!slot) return -EBADF;
    Status st;
    if (auto* code = std::get_if<EvalBuffer>(&**slot)) st = eval(fs, code->code);
    slot->reset();
    return st ? 0 : -EIO;
}

}  // namespace

Status eval(FileSystem& fs, std::string_view code) noexcept {
    lua_State* L = fs.l.get();
    const int top = lua_gettop(L);
    if (luaL_loadbuffer(L, code.data(), code.size(), "<skfs-eval>") != 0) {
        sk::log::err("unable to load eval code: {s}", sk::luaToString(L, -1));
        lua_settop(L, top);
        return sk::fail(Error::InvalidEvalCode);
    }
    // Run once and thrown away, like a template's main chunk; without the
    // JIT a loop in it stays where a signal can interrupt it.
    luaJIT_setmode(L, -1, LUAJIT_MODE_FUNC | LUAJIT_MODE_OFF);
    int rc = 0;
    {
        sk::interrupt::Scope running(L);
        rc = lua_pcall(L, 0, 0, 0);
    }
    if (rc != 0) {
        sk::log::err("unable to run eval code: {s}", sk::luaToString(L, -1));
        lua_settop(L, top);
        return sk::fail(Error::InvalidEvalCode);
    }
    lua_settop(L, top);
    return {};
}

namespace ops {

int open(const char* path, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return openImpl(path, fi); });
}

int read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return readImpl(buf, size, offset, fi); });
}

int write(const char*, const char* buf, size_t size, off_t, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return writeImpl(buf, size, fi); });
}

int release(const char*, struct fuse_file_info* fi) noexcept {
    return fuseShim([&] { return releaseImpl(fi); });
}

}  // namespace ops

}  // namespace skfs
