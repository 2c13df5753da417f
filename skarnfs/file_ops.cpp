// open, read, write and release: the 512 open-file slots of the filesystem.
//
// Opening a declared file generates its whole content into the slot; reads
// copy from there. The eval file "_skfs/eval" is the only writable file: the
// writes collect Lua code that runs once, when the file is released. Since
// that code runs as the user who mounted, only that user may open the eval
// file for writing, also when the mount lets other users in (allow_other).
#include <fcntl.h>
#include <algorithm>
#include <cstring>

#include "sk/collect.hpp"
#include "sk/log.hpp"
#include "skfs/filesystem.hpp"

namespace skfs {

namespace {

// The slot behind a file handle, or null when it is out of range or empty.
std::optional<FileHandle>* slotOf(FileSystem& fs, std::uint64_t fh) noexcept {
    if (fh >= kMaxOpenFiles) return nullptr;
    auto& slot = fs.handles[fh];
    return slot ? &slot : nullptr;
}

}  // namespace

int open(FileSystem& fs, std::string_view path, int flags, uid_t uid, std::uint64_t* fh) {
    // The free slot is chosen before the path is looked at: a full table
    // refuses every open, the eval file's included.
    auto free = std::find_if(fs.handles.begin(), fs.handles.end(), [](const auto& h) { return !h.has_value(); });
    if (free == fs.handles.end()) return -ENFILE;
    const auto index = static_cast<std::uint64_t>(free - fs.handles.begin());
    const int access = flags & O_ACCMODE;

    const sk::NodeKind kind = fs.site->kind(path);
    if (kind == sk::NodeKind::eval) {
        if (access != O_WRONLY) return -EACCES;
        // Eval code runs with the rights of the process; a request from any
        // other user (possible with allow_other) must not get to run it.
        if (uid != fs.owner) return -EACCES;
        free->emplace(EvalBuffer{Bytes(fs.alloc)});
        *fh = index;
        return 0;
    }
    if (access != O_RDONLY) return -EACCES;
    if (kind != sk::NodeKind::file) return -ENOENT;
    auto gen = fs.site->produce(path);
    if (!gen) {
        sk::log::err("generating '{s}': {}", path, gen.error());
        return -EPERM;
    }
    free->emplace(std::move(*gen));
    *fh = index;
    return 0;
}

int read(FileSystem& fs, std::uint64_t fh, char* buf, std::size_t size, off_t offset) {
    auto* slot = slotOf(fs, fh);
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

int write(FileSystem& fs, std::uint64_t fh, const char* buf, std::size_t size) {
    auto* slot = slotOf(fs, fh);
    if (!slot) return -EBADF;
    auto* code = std::get_if<EvalBuffer>(&**slot);
    if (!code) return -EBADF;
    // The offset is ignored: the code is the writes in arrival order. A
    // failed append (std::bad_alloc, -ENOMEM from the shim) leaves what was
    // collected before.
    code->code.append(buf, size);
    return static_cast<int>(size);
}

int release(FileSystem& fs, std::uint64_t fh) {
    auto* slot = slotOf(fs, fh);
    if (!slot) return -EBADF;
    Status st;
    if (auto* code = std::get_if<EvalBuffer>(&**slot)) st = fs.site->eval(code->code);
    const auto* file = std::get_if<sk::GeneratedFile>(&**slot);
    const bool large = file && file->content.capacity() >= sk::kTrimAfter;
    slot->reset();
    // The pages of a large content go back to the system with it.
    if (large) sk::trimHeap();
    return st ? 0 : -EIO;
}

}  // namespace skfs
