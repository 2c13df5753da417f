// open, read, write, flush and release: the rules of the 512 open files of
// the mount.
//
// Opening a declared file produces its whole content into the slot; reads
// copy from there. The eval file "_skfs/eval" is the only writable file: the
// writes collect Lua code that runs when the process that opened the file
// closes it (FUSE's flush), so that close(2) reports a failure and returns
// only once the code has run; whatever no such close ran runs when the file
// is released. Since that code runs as the user who mounted, only that user
// may open the eval file for writing, also when the mount lets other users
// in (allow_other); and other users may hold at most half of the slots, so
// that they cannot lock the owner out. "_skfs/log" opens read-only, for that
// user only, with a snapshot of the last log lines.
#include <fcntl.h>
#include <algorithm>
#include <utility>
#include <cstring>

#include "sk/collect.hpp"
#include "skfs/errors.hpp"
#include "skfs/mount.hpp"
#include "skfs/open_file.hpp"
#include "skfs/open_limits.hpp"

namespace skfs {

namespace {

// The open file behind a file handle, or null when it is out of range or
// free.
OpenFile* openFileOf(Mount& m, std::uint64_t fh) noexcept {
    if (fh >= m.files.size()) return nullptr;
    OpenFile& f = m.files[fh];
    return f.isOpen() ? &f : nullptr;
}

// Frees `f`, and lets go of its node.
Status closeFile(Mount& m, OpenFile& f) {
    Status st;
    // What no close ran runs now; an eval file opened and closed with
    // nothing written is an (empty) eval too, which refreshes what the
    // rendered-size mode keeps.
    if (auto* eval = f.eval(); eval && (!eval->ran || !eval->code.empty())) st = m.site->eval(eval->code);
    const auto* file = f.produced();
    const bool large = file && file->content.capacity() >= sk::kTrimAfter;
    f.body.reset();
    if (f.foreign) {
        f.foreign = false;
        --m.foreign_open;
    }
    f.paged = false;
    if (f.node != 0) m.nodes.closed(std::exchange(f.node, 0));
    noteSlotFreed(m);
    // The pages of a large content go back to the system with it.
    if (large) sk::trimHeap();
    return st;
}

}  // namespace

int open(Mount& m, std::string_view path, int flags, uid_t uid, std::uint64_t* fh) {
    return open(m, path, flags, uid, 0, fh);
}

int open(Mount& m, std::string_view path, int flags, uid_t uid, pid_t pid, std::uint64_t* fh) {
    OpenReply reply;
    const int r = open(m, path, flags, Opener{uid, pid, 0}, &reply);
    if (r == 0) *fh = reply.fh;
    return r;
}

int open(Mount& m, std::string_view path, int flags, const Opener& who, OpenReply* reply, sk::ProducedFile* ready) {
    // The free slot is chosen before the path is looked at: a full table
    // refuses every open, the eval file's included.
    auto free = std::find_if(m.files.begin(), m.files.end(), [](const OpenFile& f) { return !f.isOpen(); });
    if (free == m.files.end()) {
        noteTableFull(m);
        return -ENFILE;
    }
    const bool foreign = who.uid != m.owner;
    if (foreign && m.foreign_open >= kMaxForeignOpenFiles) return -ENFILE;
    const auto index = static_cast<std::uint64_t>(free - m.files.begin());
    OpenFile& f = *free;
    const int access = flags & O_ACCMODE;

    // No Lua has run since the last operation that may run it told the
    // kernel what to drop: the site stands where it was seen then, unless
    // producing the file runs Lua.
    sk::SiteNow now = m.seen;
    const sk::NodeKind kind = m.site->kind(path);
    if (kind == sk::NodeKind::eval) {
        if (access != O_WRONLY) return -EACCES;
        // Eval code runs with the rights of the process; a request from any
        // other user (possible with allow_other) must not get to run it.
        if (who.uid != m.owner) return -EACCES;
        // Only an eval file's closes matter (see flush).
        f.body.emplace(EvalBuffer{Bytes(m.alloc), who.tid > 0 ? m.process_of(who.tid) : 0});
    } else if (kind == sk::NodeKind::log) {
        if (access != O_RDONLY) return -EACCES;
        // The log tells about eval code and what it ran: the owner's only.
        if (who.uid != m.owner) return -EACCES;
        auto lines = m.site->recentLog();
        if (!lines) return -ENOMEM;
        f.body.emplace(std::move(*lines));
        reply->noflush = true;
    } else {
        if (access != O_RDONLY) return -EACCES;
        if (kind != sk::NodeKind::file) return -ENOENT;
        if (ready) {
            f.body.emplace(std::move(*ready));
        } else {
            auto produced = m.site->produce(path, &now);
            if (!produced) {
                m.site->logFailure(produced.error());
                syncKernel(m, now);
                return errnoFor(Operation::open, produced.error());
            }
            f.body.emplace(std::move(*produced));
        }
        // The closes of a declared file need no request.
        reply->noflush = true;
    }
    f.foreign = foreign;
    if (foreign) ++m.foreign_open;
    reply->fh = index;
    if (who.node != 0) {
        f.node = who.node;
        m.nodes.opened(who.node);
    }
    syncKernel(m, now);
    return 0;
}

int read(Mount& m, std::uint64_t fh, std::size_t size, off_t offset, std::string_view* bytes) {
    OpenFile* f = openFileOf(m, fh);
    if (!f) return -EBADF;
    *bytes = {};
    const auto* file = f->produced();
    if (!file) return 0;  // nothing is ever read back from the eval file
    const std::string_view content = file->content;
    if (offset >= 0 && static_cast<std::uint64_t>(offset) < content.size())
        *bytes = content.substr(static_cast<std::size_t>(offset), size);
    return static_cast<int>(bytes->size());
}

int read(Mount& m, std::uint64_t fh, char* buf, std::size_t size, off_t offset) {
    std::string_view bytes;
    const int n = read(m, fh, size, offset, &bytes);
    if (n > 0) std::memcpy(buf, bytes.data(), bytes.size());
    return n;
}

int write(Mount& m, std::uint64_t fh, const char* buf, std::size_t size) {
    OpenFile* f = openFileOf(m, fh);
    if (!f) return -EBADF;
    auto* code = f->eval();
    if (!code) return -EBADF;
    // The offset is ignored: the code is the writes in arrival order. A
    // failed append (std::bad_alloc, -ENOMEM from the shim) leaves what was
    // collected before.
    code->code.append(buf, size);
    return static_cast<int>(size);
}

int flush(Mount& m, std::uint64_t fh, pid_t tid) {
    OpenFile* f = openFileOf(m, fh);
    if (!f) return -EBADF;
    auto* eval = f->eval();
    if (!eval || eval->opener == 0 || (eval->ran && eval->code.empty())) return 0;
    if (tid <= 0 || m.process_of(tid) != eval->opener) return 0;
    eval->ran = true;
    // Taken out of the buffer first: the code runs once, whatever it does,
    // and later writes collect anew.
    Bytes code(m.alloc);
    code.swap(eval->code);
    const Status ran = m.site->eval(code);
    // Before the loop serves the next request: nothing stale is seen.
    syncKernel(m, m.site->now());
    return ran ? 0 : errnoFor(Operation::flush, ran.error());
}

int release(Mount& m, std::uint64_t fh) {
    OpenFile* f = openFileOf(m, fh);
    if (!f) return -EBADF;
    const Status st = closeFile(m, *f);
    // Before the loop serves the next request: nothing stale is seen.
    syncKernel(m, m.site->now());
    return st ? 0 : errnoFor(Operation::release, st.error());
}

int truncate(Mount& m, std::string_view path, off_t size) {
    switch (m.site->kind(path)) {
    case sk::NodeKind::eval: return size == 0 ? 0 : -EROFS;
    case sk::NodeKind::none: return -ENOENT;
    default: return -EROFS;
    }
}

}  // namespace skfs
