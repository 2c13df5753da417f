// open, read, write and release: the 512 open-file slots of the filesystem.
//
// Opening a declared file generates its whole content into the slot; reads
// copy from there. The eval file "_skfs/eval" is the only writable file: the
// writes collect Lua code that runs when the process that opened the file
// closes it (FUSE's flush), so that close(2) reports a failure and returns
// only once the code has run; whatever no such close ran runs when the file
// is released. Since that code runs as the user who mounted, only that user
// may open the eval file for writing, also when the mount lets other users
// in (allow_other); and other users may hold at most half of the slots, so
// that they cannot lock the owner out.
#include <fcntl.h>
#include <algorithm>
#include <cstring>

#include "sk/collect.hpp"
#include "sk/log.hpp"
#include "skfs/filesystem.hpp"
#include "skfs/open_limits.hpp"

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
    return open(fs, path, flags, uid, 0, fh);
}

int open(FileSystem& fs, std::string_view path, int flags, uid_t uid, pid_t pid, std::uint64_t* fh) {
    // The free slot is chosen before the path is looked at: a full table
    // refuses every open, the eval file's included.
    auto free = std::find_if(fs.handles.begin(), fs.handles.end(), [](const auto& h) { return !h.has_value(); });
    if (free == fs.handles.end()) {
        noteTableFull(fs);
        return -ENFILE;
    }
    const bool foreign = uid != fs.owner;
    if (foreign && fs.foreign_open >= kMaxForeignOpenFiles) return -ENFILE;
    const auto index = static_cast<std::uint64_t>(free - fs.handles.begin());
    // Counts the slot as another user's once it is taken.
    const auto take = [&] {
        *fh = index;
        fs.foreign[index] = foreign;
        if (foreign) ++fs.foreign_open;
    };
    const int access = flags & O_ACCMODE;

    const sk::NodeKind kind = fs.site->kind(path);
    if (kind == sk::NodeKind::eval) {
        if (access != O_WRONLY) return -EACCES;
        // Eval code runs with the rights of the process; a request from any
        // other user (possible with allow_other) must not get to run it.
        if (uid != fs.owner) return -EACCES;
        free->emplace(EvalBuffer{Bytes(fs.alloc), pid});
        take();
        return 0;
    }
    if (access != O_RDONLY) return -EACCES;
    if (kind != sk::NodeKind::file) return -ENOENT;
    auto gen = fs.site->produce(path);
    if (!gen) {
        sk::log::err("generating '{s}': {}", path, gen.error());
        fs.site->explainFailure(path);
        return -EPERM;
    }
    free->emplace(std::move(*gen));
    take();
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

int flush(FileSystem& fs, std::uint64_t fh, pid_t pid) {
    auto* slot = slotOf(fs, fh);
    if (!slot) return -EBADF;
    auto* eval = std::get_if<EvalBuffer>(&**slot);
    if (!eval || eval->opener == 0 || pid != eval->opener || (eval->ran && eval->code.empty())) return 0;
    eval->ran = true;
    // Taken out of the slot first: the code runs once, whatever it does, and
    // later writes collect anew.
    Bytes code(fs.alloc);
    code.swap(eval->code);
    return fs.site->eval(code) ? 0 : -EIO;
}

int release(FileSystem& fs, std::uint64_t fh) {
    auto* slot = slotOf(fs, fh);
    if (!slot) return -EBADF;
    Status st;
    // What no close ran runs now; an eval file opened and closed with
    // nothing written is an (empty) eval too, which refreshes what the
    // rendered-size mode keeps.
    if (auto* eval = std::get_if<EvalBuffer>(&**slot); eval && (!eval->ran || !eval->code.empty()))
        st = fs.site->eval(eval->code);
    const auto* file = std::get_if<sk::GeneratedFile>(&**slot);
    const bool large = file && file->content.capacity() >= sk::kTrimAfter;
    slot->reset();
    if (fs.foreign[fh]) {
        fs.foreign[fh] = false;
        --fs.foreign_open;
    }
    noteSlotFreed(fs);
    // The pages of a large content go back to the system with it.
    if (large) sk::trimHeap();
    return st ? 0 : -EIO;
}

int truncate(FileSystem& fs, std::string_view path, off_t size) {
    switch (fs.site->kind(path)) {
    case sk::NodeKind::eval: return size == 0 ? 0 : -EROFS;
    case sk::NodeKind::none: return -ENOENT;
    default: return -EROFS;
    }
}

}  // namespace skfs
