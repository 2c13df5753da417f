// The node operations: lookup, forget, getattr, open and setattr of the
// kernel's nodes, and the listings of open directories (see skfs/nodes.hpp
// for what a node stands for).
#include <fcntl.h>

#include <new>
#include <utility>

#include "skfs/errors.hpp"
#include "skfs/mount.hpp"

namespace skfs {

namespace {

// The path of `name` in the directory `dir`.
Bytes childPath(Allocator a, std::string_view dir, std::string_view name) {
    Bytes path(a);
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir);
    if (!dir.empty()) path.push_back('/');
    path.append(name);
    return path;
}

// The attributes of the declared file `path` as the rendered-size mode
// reports them now, or -errno (the failure logged).
int renderedMeta(Mount& m, std::string_view path, sk::FileMeta* meta) {
    sk::SiteNow now;
    auto got = m.site->attributes(path, &now);
    if (!got) m.site->logFailure(got.error());
    syncKernel(m, now);
    if (!got) return errnoFor(Operation::getattr, got.error());
    *meta = *got;
    return 0;
}

bool rendered(const Mount& m) noexcept { return m.site->sizes() == sk::SizesMode::rendered; }

// The node that stands for the declared file `path` in the rendered-size
// mode with the attributes `meta`: the current one when it has them, a new
// one otherwise.
std::uint64_t renderingNode(Mount& m, std::string_view path, const sk::FileMeta& meta) {
    const std::uint64_t id = m.nodes.current(path);
    if (Node* cur = id ? m.nodes.find(id) : nullptr; cur && cur->rendering && cur->meta == meta) return id;
    return m.nodes.add(path, sk::NodeKind::file, true, meta);
}

}  // namespace

const Node* nodeOf(Mount& m, std::uint64_t node) noexcept { return m.nodes.find(node); }

int lookup(Mount& m, std::uint64_t parent, std::string_view name, Entry* e) {
    const Node* dir = m.nodes.find(parent);
    if (!dir) return -ESTALE;
    if (dir->kind != sk::NodeKind::directory) return -ENOTDIR;
    const Bytes path = childPath(m.alloc, dir->path, name);
    const sk::NodeKind kind = m.site->kind(path);
    if (kind == sk::NodeKind::none) return -ENOENT;
    std::uint64_t id = 0;
    if (kind == sk::NodeKind::file && rendered(m)) {
        const std::uint64_t cur_id = m.nodes.current(path);
        const Node* cur = cur_id ? m.nodes.find(cur_id) : nullptr;
        if (cur && cur->rendering && cur->ready && cur->ready_epoch == m.site->epoch()) {
            // The rendering an open produced, for the open the kernel tries
            // again.
            id = cur_id;
        } else {
            sk::FileMeta meta;
            if (const int r = renderedMeta(m, path, &meta); r != 0) return r;
            id = renderingNode(m, path, meta);
        }
        const Node& node = *m.nodes.find(id);
        fillFile(&e->st, node.meta, true);
        e->rendering = true;
    } else {
        if (const int r = getattr(m, std::string_view(path), &e->st); r != 0) return r;
        id = m.nodes.current(path);
        const Node* cur = id ? m.nodes.find(id) : nullptr;
        if (!cur || cur->rendering || cur->kind != kind) id = m.nodes.add(path, kind, false, {});
        e->rendering = false;
    }
    Node& found = *m.nodes.find(id);
    ++found.lookups;
    found.lookup_epoch = m.site->epoch();
    e->node = id;
    e->st.st_ino = static_cast<ino_t>(id);
    return 0;
}

void forget(Mount& m, std::uint64_t node, std::uint64_t n) noexcept { m.nodes.forget(node, n); }

int getattr(Mount& m, std::uint64_t node, struct stat* st) {
    const Node* n = m.nodes.find(node);
    if (!n) return -ESTALE;
    if (n->rendering) {
        fillFile(st, n->meta, true);
    } else {
        const Bytes path(n->path, m.alloc);  // a render may add nodes
        if (const int r = getattr(m, std::string_view(path), st); r != 0) return r;
    }
    st->st_ino = static_cast<ino_t>(node);
    return 0;
}

int open(Mount& m, std::uint64_t node, int flags, const Opener& who, OpenReply* reply) {
    Node* n = m.nodes.find(node);
    if (!n) return -ESTALE;
    Opener opener = who;
    opener.node = node;
    const Bytes path(n->path, m.alloc);  // `n` may move as nodes are added
    if (n->kind != sk::NodeKind::file || m.site->kind(path) != sk::NodeKind::file)
        return open(m, std::string_view(path), flags, opener, reply);
    // A declared file is opened through the kind of node of the mode it is
    // in.
    if (n->rendering != rendered(m)) return -ESTALE;
    if (!n->rendering) return open(m, std::string_view(path), flags, opener, reply);
    if ((flags & O_ACCMODE) != O_RDONLY) return -EACCES;

    // Whether an eval (or any change of the epoch) came after the kernel
    // last looked the node up: then this open began before that eval's
    // close() returned (which drops the entries of the renderings the
    // kernel holds), and the node's own rendering is as right for it as
    // the new one.
    const bool eval_since_lookup = n->lookup_epoch != m.site->epoch();
    // The node's rendering, as an open file of it holds it.
    const auto held = [&]() -> std::optional<sk::ProducedFile> {
        for (const OpenFile& f : m.files)
            if (f.node == node && f.paged && f.produced())
                return sk::ProducedFile{Bytes(f.produced()->content, m.alloc), f.produced()->mode, f.produced()->meta};
        return std::nullopt;
    };
    const auto serve = [&](sk::ProducedFile& content, bool paged) {
        const int r = open(m, std::string_view(path), flags, opener, reply, &content);
        reply->page_cache = paged && r == 0;
        if (r == 0) m.files[reply->fh].paged = paged;
        return r;
    };

    if (n->ready) {
        // The rendering that an open produced, which the kernel tries again
        // on this node (see below).
        sk::ProducedFile content = std::move(*n->ready);
        n->ready.reset();
        return serve(content, true);
    }
    if (m.nodes.current(path) != node) {
        // A newer rendering is current: an open that looked this node up
        // before that, or one through a descriptor's magic link
        // (/proc/PID/fd/N), which an open of the node holds.
        if (!eval_since_lookup) return -ESTALE;
        if (auto content = held()) return serve(*content, true);
    }
    sk::SiteNow now;
    auto produced = m.site->produce(path, &now);
    if (!produced) {
        m.site->logFailure(produced.error());
        syncKernel(m, now);
        return errnoFor(Operation::open, produced.error());
    }
    syncKernel(m, now);
    // Produced in the rendered-size mode, a file carries the attributes of
    // its bytes; without them the render switched the mode.
    if (!rendered(m) || !produced->meta) return -ESTALE;
    const sk::FileMeta meta = *produced->meta;
    n = m.nodes.find(node);
    if (n && meta == n->meta) return serve(*produced, true);
    if (n && eval_since_lookup) {
        // The node's rendering if an open holds it, else the new one, read
        // by direct I/O: the kernel's size and pages of the node are not
        // its.
        if (auto content = held()) return serve(*content, true);
        return serve(*produced, false);
    }
    // The file changed since the kernel looked it up, with no eval between
    // (a source changed): the produced rendering becomes the path's
    // current node, and the open that the kernel makes after looking the
    // path up again serves it.
    const std::uint64_t next = m.nodes.add(path, sk::NodeKind::file, true, meta);
    Node& fresh = *m.nodes.find(next);
    fresh.ready = std::move(*produced);
    fresh.ready_epoch = m.site->epoch();
    fresh.lookup_epoch = m.site->epoch();
    reply->after_drops = true;
    dropEntryOf(m, path);
    return -ESTALE;
}

int setattr(Mount& m, std::uint64_t node, int valid, off_t size, struct stat* st) {
    const Node* n = m.nodes.find(node);
    if (!n) return -ESTALE;
    // In the order FUSE's path API takes them: mode, owner, size, times.
    if ((valid & FUSE_SET_ATTR_MODE) != 0) return -EROFS;
    if ((valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) return -EROFS;
    if ((valid & FUSE_SET_ATTR_SIZE) != 0) {
        if (const int r = truncate(m, n->path, size); r != 0) return r;
    }
    if ((valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0) return -EROFS;
    return getattr(m, node, st);
}

int opendir(Mount& m, std::uint64_t node, std::uint64_t* dh) {
    const Node* n = m.nodes.find(node);
    if (!n) return -ESTALE;
    if (n->kind != sk::NodeKind::directory) return -ENOTDIR;
    const std::uint64_t handle = m.next_dir++;
    m.dirs.try_emplace(handle, std::pmr::vector<DirEntry>(m.alloc));
    int err = 0;
    if (!listing(m, node, handle, 0, &err)) {
        m.dirs.erase(handle);
        return err;
    }
    *dh = handle;
    return 0;
}

const std::pmr::vector<DirEntry>* listing(Mount& m, std::uint64_t node, std::uint64_t dh, off_t offset, int* err) {
    const auto it = m.dirs.find(dh);
    const Node* n = m.nodes.find(node);
    if (it == m.dirs.end() || !n) {
        *err = -EBADF;
        return nullptr;
    }
    auto& entries = it->second;
    if (offset != 0) return &entries;
    entries.clear();
    struct Fill {
        std::pmr::vector<DirEntry>* entries;
        Allocator alloc;
    } fill{&entries, m.alloc};
    const int r = readdir(m, n->path, &fill, [](void* ctx, const char* name, bool directory) {
        auto* f = static_cast<Fill*>(ctx);
        f->entries->push_back(DirEntry{Bytes(name, f->alloc), directory});
    });
    if (r != 0) {
        *err = r;
        return nullptr;
    }
    return &entries;
}

void releasedir(Mount& m, std::uint64_t dh) noexcept { m.dirs.erase(dh); }

}  // namespace skfs
