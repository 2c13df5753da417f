// rendering_inodes_fs: a prototype FUSE server on the low-level API that
// gives every rendering of a file a kernel inode of its own, so that a file
// can report its true size and be read through the page cache and still let
// a descriptor opened before a change read exactly the bytes it opened.
//
//   rendering_inodes_fs (--revalidate | --notify) [--status FILE] MANIFEST MOUNTPOINT [FUSE_ARG]...
//
// MANIFEST is reference_fs's: each line is "KIND<TAB>PATH<TAB>CONTENT_FILE"
// (KIND "T" or "C"; here both report their true size). Everything is read
// into memory before mounting; _skfs/eval is shown as skarnfs shows it.
//
// Every (path, rendering) is a node of its own: its bytes never change, so
// its attributes are kept for an hour and every open keeps the page cache
// (keep_cache, no direct I/O). Like reference_fs, each open copies the bytes
// into a buffer of its own and serves its READs from that copy.
//
// SIGUSR1 stands for an eval that changes every file: each file goes to its
// next rendering, whose letters are in the other case and whose length
// differs (odd generations are the content in upper case with a line
// "generation N" appended, even ones the content as loaded). The next lookup
// of a changed path answers a NEW node id; descriptors opened before keep
// the old node, its size and its pages, until they are closed and the kernel
// forgets it, which frees that rendering. How the kernel learns of the
// change is what the two modes compare:
//
//   --revalidate  a file's entry is valid for 0 s: the kernel asks LOOKUP at
//                 every path walk and, meeting a new node id, drops the old
//                 dentry. SIGUSR1's handler makes the change itself (one
//                 atomic increment); no thread.
//   --notify      entries are kept for an hour; a thread of its own (never
//                 the loop: an invalidation takes the directory's lock in the
//                 kernel, which a lookup waiting on the loop holds) picks the
//                 change up through a self-pipe and tells the kernel to drop
//                 the entry of every changed file.
//
// A line goes to --status FILE (or standard error) when a change is
// complete, "generation N" with --revalidate and "generation N: K entries
// invalidated" with --notify, so that a client can wait for it; SIGUSR2
// writes a line "counts ..." with the requests served so far and the
// renderings held. At exit the same counts are printed on standard error.
#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest.hpp"

namespace {

constexpr double kForever = 3600.0;    // attributes of a node, and entries that never change
constexpr double kNegative = 10.0;     // failed lookups, as reference_fs
constexpr fuse_ino_t kFirstDir = FUSE_ROOT_ID;

struct File;

// One rendering of one file: what a kernel inode stands for.
struct Node {
    fuse_ino_t id = 0;
    File* file = nullptr;
    unsigned generation = 0;
    std::shared_ptr<const std::string> bytes;
    std::uint64_t nlookup = 0;
};

struct File {
    std::string name;
    fuse_ino_t parent = 0;
    mode_t mode = 0444;
    bool changes = true;  // _skfs/eval has no renderings
    std::shared_ptr<const std::string> content;
    Node* current = nullptr;  // the node of the newest rendering looked up, if any
};

struct Dir {
    fuse_ino_t id = 0;
    fuse_ino_t parent = 0;
    // Children in listing order: a directory id, or an index into files.
    struct Entry {
        std::string name;
        bool dir = false;
        std::size_t index = 0;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> byName;  // name -> position in entries
};

struct Tree {
    std::vector<Dir> dirs;  // dirs[k] has id kFirstDir + k
    std::vector<File> files;
    std::unordered_map<fuse_ino_t, std::unique_ptr<Node>> nodes;
    fuse_ino_t nextId = 0;  // the next rendering's node id
};

enum class Mode { revalidate, notify };
Mode mode = Mode::revalidate;
std::atomic<unsigned> generation{0};

// Requests served and renderings held; read by the signal handler, so atomic.
struct Counts {
    std::atomic<unsigned long long> lookup{0}, forget{0}, getattr{0}, open{0}, read{0}, release{0};
    std::atomic<unsigned long long> renderings{0}, old{0}, freed{0};
} counts;
static_assert(std::atomic<unsigned long long>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

int status_fd = STDERR_FILENO;
int change_pipe[2] = {-1, -1};

// Async-signal-safe line building: write(2) of a buffer filled by hand.
struct Line {
    char buf[512];
    std::size_t n = 0;
    Line& operator<<(const char* s) {
        while (*s && n < sizeof buf) buf[n++] = *s++;
        return *this;
    }
    Line& operator<<(unsigned long long v) {
        char digits[24];
        std::size_t k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (k && n < sizeof buf) buf[n++] = digits[--k];
        return *this;
    }
    void send(int fd) const {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(fd, buf + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    }
};

Line countsLine(const char* head) {
    Line l;
    l << head << "LOOKUP " << counts.lookup.load() << " FORGET " << counts.forget.load() << " GETATTR "
      << counts.getattr.load() << " OPEN " << counts.open.load() << " READ " << counts.read.load() << " RELEASE "
      << counts.release.load() << "; renderings held " << counts.renderings.load() << ", of them old "
      << counts.old.load() << ", freed " << counts.freed.load() << "\n";
    return l;
}

void onUsr1(int) {
    const int saved = errno;
    if (mode == Mode::revalidate) {
        const unsigned g = generation.fetch_add(1) + 1;
        Line l;
        l << "generation " << static_cast<unsigned long long>(g) << "\n";
        l.send(status_fd);
    } else {
        const char c = 1;
        (void)!::write(change_pipe[1], &c, 1);
    }
    errno = saved;
}

void onUsr2(int) {
    const int saved = errno;
    countsLine("counts ").send(status_fd);
    errno = saved;
}

// The bytes of `f` at generation `g`.
std::shared_ptr<const std::string> rendering(const File& f, unsigned g) {
    if (!f.changes || g % 2 == 0) return f.content;
    auto out = std::make_shared<std::string>(*f.content);
    for (char& c : *out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    *out += "generation " + std::to_string(g) + "\n";
    return out;
}

// ---------------------------------------------------------------- manifest

Dir& dirOf(Tree& t, fuse_ino_t id) { return t.dirs[id - kFirstDir]; }

// The directory `path` ("" for the root), created with its ancestors as needed.
fuse_ino_t makeDir(Tree& t, std::string_view path) {
    fuse_ino_t at = kFirstDir;
    std::size_t start = 0;
    while (start < path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string name(path.substr(start, slash - start));
        Dir& d = dirOf(t, at);
        if (auto it = d.byName.find(name); it != d.byName.end()) {
            const Dir::Entry& e = d.entries[it->second];
            if (!e.dir) return 0;  // a file of that name
            at = static_cast<fuse_ino_t>(e.index);
        } else {
            const auto id = static_cast<fuse_ino_t>(kFirstDir + t.dirs.size());
            d.byName.emplace(name, d.entries.size());
            d.entries.push_back({name, true, id});
            Dir nd;
            nd.id = id;
            nd.parent = at;
            t.dirs.push_back(std::move(nd));  // d is not used past this point
            at = id;
        }
        start = slash + 1;
    }
    return at;
}

bool addFile(Tree& t, std::string_view path, File f) {
    const auto slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    f.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (f.name.empty()) return false;
    const fuse_ino_t parent = makeDir(t, dir);
    if (parent == 0) return false;
    Dir& d = dirOf(t, parent);
    if (d.byName.count(f.name)) return true;  // the first line of a path wins, as in reference_fs
    f.parent = parent;
    d.byName.emplace(f.name, d.entries.size());
    d.entries.push_back({f.name, false, t.files.size()});
    t.files.push_back(std::move(f));
    return true;
}

bool loadManifest(const char* file, Tree& t) {
    Dir root;
    root.id = root.parent = kFirstDir;
    t.dirs.push_back(std::move(root));
    const bool ok = manifest::read("rendering_inodes_fs", file, [&](bool, std::string_view path, std::string content) {
        File f;
        f.content = std::make_shared<std::string>(std::move(content));
        return addFile(t, path, std::move(f));
    });
    if (!ok) return false;
    File eval;
    eval.mode = 0644;
    eval.changes = false;
    eval.content = std::make_shared<std::string>();
    if (!addFile(t, "_skfs/eval", std::move(eval))) {
        std::cerr << "rendering_inodes_fs: _skfs is a file in the manifest\n";
        return false;
    }
    t.nextId = static_cast<fuse_ino_t>(kFirstDir + t.dirs.size());
    return true;
}

// ---------------------------------------------------------------- operations

Tree& tree(fuse_req_t req) { return *static_cast<Tree*>(fuse_req_userdata(req)); }

bool isDir(const Tree& t, fuse_ino_t id) { return id >= kFirstDir && id - kFirstDir < t.dirs.size(); }

Node* nodeOf(Tree& t, fuse_ino_t id) {
    auto it = t.nodes.find(id);
    return it == t.nodes.end() ? nullptr : it->second.get();
}

void freeNode(Tree& t, Node* n) {
    if (n->file->current == n) n->file->current = nullptr;
    else counts.old.fetch_sub(1);
    counts.renderings.fetch_sub(1);
    counts.freed.fetch_add(1);
    t.nodes.erase(n->id);
}

// The node of `f`'s rendering at the present generation, made if needed.
Node* currentNode(Tree& t, File& f) {
    const unsigned g = generation.load();
    Node* cur = f.current;
    if (cur && (cur->generation == g || !f.changes)) return cur;
    auto n = std::make_unique<Node>();
    n->id = t.nextId++;
    n->file = &f;
    n->generation = g;
    n->bytes = rendering(f, g);
    Node* made = n.get();
    t.nodes.emplace(made->id, std::move(n));
    counts.renderings.fetch_add(1);
    f.current = made;
    if (cur) {
        // The kernel may still hold the older rendering: it stays until forgotten.
        counts.old.fetch_add(1);
        if (cur->nlookup == 0) freeNode(t, cur);
    }
    return made;
}

void fileAttr(const Node& n, struct stat& st) {
    st = {};
    st.st_ino = n.id;
    st.st_mode = S_IFREG | n.file->mode;
    st.st_nlink = 1;
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_size = static_cast<off_t>(n.bytes->size());
    st.st_blksize = 4096;
    st.st_blocks = (st.st_size + 511) / 512;
}

void dirAttr(fuse_ino_t id, struct stat& st) {
    st = {};
    st.st_ino = id;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_uid = getuid();
    st.st_gid = getgid();
}

void opInit(void*, struct fuse_conn_info*) {}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    counts.lookup.fetch_add(1);
    Tree& t = tree(req);
    struct fuse_entry_param e = {};
    if (!isDir(t, parent)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const Dir& d = dirOf(t, parent);
    auto it = d.byName.find(name);
    if (it == d.byName.end()) {
        e.ino = 0;  // a negative entry, kept as reference_fs keeps it
        e.entry_timeout = kNegative;
        fuse_reply_entry(req, &e);
        return;
    }
    const Dir::Entry& ent = d.entries[it->second];
    e.attr_timeout = kForever;
    if (ent.dir) {
        e.ino = static_cast<fuse_ino_t>(ent.index);
        e.entry_timeout = kForever;
        dirAttr(e.ino, e.attr);
    } else {
        Node* n = currentNode(t, t.files[ent.index]);
        ++n->nlookup;
        e.ino = n->id;
        e.entry_timeout = mode == Mode::revalidate ? 0.0 : kForever;
        fileAttr(*n, e.attr);
    }
    fuse_reply_entry(req, &e);
}

void forgetOne(Tree& t, fuse_ino_t id, std::uint64_t nlookup) {
    counts.forget.fetch_add(1);
    Node* n = nodeOf(t, id);
    if (!n) return;  // a directory: they stay
    n->nlookup -= std::min(n->nlookup, nlookup);
    if (n->nlookup == 0 && n->file->current != n) freeNode(t, n);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    forgetOne(tree(req), ino, nlookup);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
    Tree& t = tree(req);
    for (std::size_t k = 0; k < count; ++k) forgetOne(t, forgets[k].ino, forgets[k].nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
    counts.getattr.fetch_add(1);
    Tree& t = tree(req);
    struct stat st;
    if (isDir(t, ino)) {
        dirAttr(ino, st);
    } else if (const Node* n = nodeOf(t, ino)) {
        fileAttr(*n, st);
    } else {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, kForever);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if (!isDir(tree(req), ino)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    fuse_reply_open(req, fi);
}

// Offsets: an entry's offset is the position of the one after it, with "."
// at 0, ".." at 1 and the directory's entries from 2 on.
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
    Tree& t = tree(req);
    if (!isDir(t, ino)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const Dir& d = dirOf(t, ino);
    std::vector<char> buf(size);
    std::size_t used = 0;
    const std::size_t total = d.entries.size() + 2;
    for (auto k = static_cast<std::size_t>(std::max<off_t>(off, 0)); k < total; ++k) {
        struct stat st = {};
        const char* name;
        if (k < 2) {
            name = k == 0 ? "." : "..";
            st.st_ino = k == 0 ? d.id : d.parent;
            st.st_mode = S_IFDIR;
        } else {
            const Dir::Entry& e = d.entries[k - 2];
            name = e.name.c_str();
            if (e.dir) {
                st.st_ino = static_cast<ino_t>(e.index);
                st.st_mode = S_IFDIR;
            } else {
                // The node the next lookup gives (readers skip an entry of inode 0).
                st.st_ino = currentNode(t, t.files[e.index])->id;
                st.st_mode = S_IFREG;
            }
        }
        const std::size_t need =
            fuse_add_direntry(req, buf.data() + used, size - used, name, &st, static_cast<off_t>(k + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(req, 0); }

void opOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    counts.open.fetch_add(1);
    Tree& t = tree(req);
    if (isDir(t, ino)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EACCES);
        return;
    }
    const Node* n = nodeOf(t, ino);
    if (!n) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // A copy per open, as reference_fs and skarnfs make.
    std::string* copy = new (std::nothrow) std::string();
    if (!copy) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    try {
        *copy = *n->bytes;
    } catch (const std::bad_alloc&) {
        delete copy;
        fuse_reply_err(req, ENOMEM);
        return;
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(copy);
    fi->keep_cache = 1;
    fi->direct_io = 0;
    if (fuse_reply_open(req, fi) != 0) delete copy;  // the open was interrupted: no RELEASE follows
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info* fi) {
    counts.read.fetch_add(1);
    const std::string* content = reinterpret_cast<const std::string*>(fi->fh);
    const auto off = static_cast<std::size_t>(std::max<off_t>(offset, 0));
    if (off >= content->size()) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    fuse_reply_buf(req, content->data() + off, std::min(size, content->size() - off));
}

void opRelease(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
    counts.release.fetch_add(1);
    delete reinterpret_cast<std::string*>(fi->fh);
    fuse_reply_err(req, 0);
}

struct fuse_lowlevel_ops makeOps() {
    struct fuse_lowlevel_ops o = {};
    o.init = opInit;
    o.lookup = opLookup;
    o.forget = opForget;
    o.forget_multi = opForgetMulti;
    o.getattr = opGetattr;
    o.opendir = opOpendir;
    o.readdir = opReaddir;
    o.releasedir = opReleasedir;
    o.open = opOpen;
    o.read = opRead;
    o.release = opRelease;
    return o;
}

// --notify: each change is made here, off the loop, and then every changed
// file's entry is dropped in the kernel. The loop sees the new generation
// at its next lookup; the kernel makes that lookup only once the entry is
// gone, and an invalidation waits for a lookup under way in its directory.
void notifier(struct fuse_session* se, const Tree* t) {
    char c;
    for (;;) {
        const ssize_t r = ::read(change_pipe[0], &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1 || c != 1) return;
        const unsigned g = generation.fetch_add(1) + 1;
        unsigned long long sent = 0, failed = 0;
        for (const File& f : t->files) {
            if (!f.changes) continue;
            const int err = fuse_lowlevel_notify_inval_entry(se, f.parent, f.name.c_str(), f.name.size());
            // -ENOENT: the kernel holds no entry of that name.
            if (err == 0 || err == -ENOENT) ++sent;
            else ++failed;
        }
        Line l;
        l << "generation " << static_cast<unsigned long long>(g) << ": " << sent << " entries invalidated";
        if (failed) l << ", " << failed << " failed";
        l << "\n";
        l.send(status_fd);
    }
}

int usage() {
    std::cerr << "usage: rendering_inodes_fs (--revalidate | --notify) [--status FILE] MANIFEST MOUNTPOINT "
                 "[FUSE_ARG]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int k = 1;
    bool chosen = false;
    const char* statusFile = nullptr;
    for (; k < argc && std::strncmp(argv[k], "--", 2) == 0; ++k) {
        const std::string_view a = argv[k];
        if (a == "--revalidate" || a == "--notify") {
            mode = a == "--notify" ? Mode::notify : Mode::revalidate;
            chosen = true;
        } else if (a == "--status" && k + 1 < argc) {
            statusFile = argv[++k];
        } else {
            return usage();
        }
    }
    if (!chosen || argc - k < 2) return usage();
    const char* manifest = argv[k];
    const char* mountpoint = argv[k + 1];
    if (statusFile) {
        status_fd = ::open(statusFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (status_fd < 0) {
            std::cerr << "rendering_inodes_fs: cannot open " << statusFile << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    auto t = std::make_unique<Tree>();
    if (!loadManifest(manifest, *t)) return 1;

    std::vector<char*> fuseArgv{argv[0]};
    for (int j = k + 2; j < argc; ++j) fuseArgv.push_back(argv[j]);
    struct fuse_args args = {static_cast<int>(fuseArgv.size()), fuseArgv.data(), 0};
    const struct fuse_lowlevel_ops ops = makeOps();
    struct fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, t.get());
    if (!se) {
        fuse_opt_free_args(&args);
        return 1;
    }
    int status = 1;
    std::thread thread;
    if (mode == Mode::notify) {
        if (::pipe2(change_pipe, O_CLOEXEC) != 0) {
            std::cerr << "rendering_inodes_fs: pipe: " << std::strerror(errno) << "\n";
            fuse_session_destroy(se);
            fuse_opt_free_args(&args);
            return 1;
        }
        thread = std::thread(notifier, se, t.get());
    }
    struct sigaction sa = {};
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = onUsr2;
    sigaction(SIGUSR2, &sa, nullptr);
    if (fuse_session_mount(se, mountpoint) == 0) {
        if (fuse_set_signal_handlers(se) == 0) {
            status = fuse_session_loop(se) < 0 ? 1 : 0;
            fuse_remove_signal_handlers(se);
        }
        fuse_session_unmount(se);
    }
    if (thread.joinable()) {
        const char c = 0;
        (void)!::write(change_pipe[1], &c, 1);
        thread.join();
    }
    fuse_session_destroy(se);
    fuse_opt_free_args(&args);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    const Line l = countsLine("rendering_inodes_fs: served ");
    l.send(STDERR_FILENO);
    if (status_fd != STDERR_FILENO) l.send(status_fd);
    return status;
}
