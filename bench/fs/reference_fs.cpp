// reference_fs: the cheapest FUSE server that serves the same tree as a
// skarnfs mount, so that a benchmark can tell what FUSE itself costs.
//
//   reference_fs [--true-sizes | --zero-message-opens] MANIFEST MOUNTPOINT [FUSE_ARG]...
//
// Each line of MANIFEST is "KIND<TAB>PATH<TAB>CONTENT_FILE": KIND is "T" for
// a file that skarnfs renders from a template (reported with size 0, as
// skarnfs reports templates) or "C" for a copied file (reported with its
// real size); PATH is the path in the mount; CONTENT_FILE holds the bytes to
// serve. Everything is read into memory before mounting.
//
// It is configured like skarnfs: the high-level path API, the
// single-threaded loop, direct_io, attributes kept 30 s, failed lookups 10 s,
// FUSE's default entry timeout. With --true-sizes it serves like skarnfs's
// rendered-size mode, as cheaply as that can be: templates report their
// real size, and a file of at most 128 KiB is read through the page cache,
// which the kernel keeps from one open to the next (the bytes never change). Like skarnfs it copies the whole content into
// a buffer of its own at every open and serves reads from that copy, so the
// cost of the per-open copy is in both. Unlike skarnfs, listing a directory
// walks only that directory's own entries.
//
// --zero-message-opens is the step beyond: true sizes, attributes and
// entries kept for an hour, and every open answered ENOSYS, which the
// kernel takes for "this filesystem needs no OPEN": it sends no more OPEN
// nor RELEASE, keeps the page cache from one open to the next, and its
// READs name no open (fh 0), so they are served by path. Nothing per open
// exists then. At exit it prints how many OPEN, RELEASE, READ and GETATTR
// requests it served. To show what such a server can promise when its bytes
// change, SIGUSR1 stands for an eval that changes every file: from then on
// the letters of every file are served in the other case, and a thread of
// its own (never the loop, which would wait on pages that wait for it)
// tells the kernel to drop every file's attributes and pages.
#include <fuse.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest.hpp"

namespace {

struct File {
    std::string content;
    bool templated = false;
    mode_t mode = 0444;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using PathMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Tree {
    PathMap<File> files;                     // path relative to the root -> file
    PathMap<std::vector<std::string>> dirs;  // "" for the root -> names in it
};

std::string_view parentOf(std::string_view p) {
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
}

// Registers `path` in its parent directory, creating the ancestors as needed.
void addToParent(Tree& t, std::string_view path) {
    for (;;) {
        const std::string_view parent = parentOf(path);
        const std::string_view name = parent.empty() ? path : path.substr(parent.size() + 1);
        auto [it, created] = t.dirs.try_emplace(std::string(parent));
        it->second.emplace_back(name);
        if (parent.empty() || !created) return;
        path = parent;  // a new directory: enter it in its own parent
    }
}

bool loadManifest(const char* file, Tree& t) {
    t.dirs.try_emplace("");
    const bool ok = manifest::read("reference_fs", file, [&](bool templated, std::string_view path, std::string content) {
        File f;
        f.templated = templated;
        f.content = std::move(content);
        auto [it, fresh] = t.files.try_emplace(std::string(path), std::move(f));
        if (fresh) addToParent(t, it->first);
        return true;
    });
    if (!ok) return false;
    // skarnfs always shows its eval file; show one too so both trees list the
    // same number of entries.
    File eval;
    eval.mode = 0644;
    auto [it, fresh] = t.files.try_emplace("_skfs/eval", std::move(eval));
    if (fresh) addToParent(t, it->first);
    return true;
}

Tree& tree() { return *static_cast<Tree*>(fuse_get_context()->private_data); }

bool true_sizes = false;
bool zero_opens = false;
// The requests served, printed at exit.
unsigned long long n_open = 0, n_release = 0, n_read = 0, n_getattr = 0;
// --zero-message-opens: the number of SIGUSR1 so far; odd serves upper case.
std::atomic<unsigned> generation{0};
int flip_pipe[2] = {-1, -1};
void onUsr1(int) {
    const char c = 1;
    (void)!::write(flip_pipe[1], &c, 1);
}
constexpr std::size_t kPageCacheMax = 128 * 1024;

std::string_view trim(const char* path) { return *path == '/' ? path + 1 : path; }

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    cfg->negative_timeout = 10.0;
    cfg->attr_timeout = 30.0;
    if (zero_opens) {
        cfg->attr_timeout = 3600.0;
        cfg->entry_timeout = 3600.0;
        // An O_TRUNC would go with the OPEN that is never sent.
        conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
    }
    cfg->direct_io = true_sizes ? 0 : 1;  // with true sizes, each open chooses
    return fuse_get_context()->private_data;
}

int opGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
    ++n_getattr;
    std::memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    const std::string_view p = trim(path);
    Tree& t = tree();
    if (auto f = t.files.find(p); f != t.files.end()) {
        st->st_mode = S_IFREG | f->second.mode;
        st->st_nlink = 1;
        st->st_size = f->second.templated && !true_sizes ? 0 : static_cast<off_t>(f->second.content.size());
        return 0;
    }
    if (t.dirs.find(p) != t.dirs.end()) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    return -ENOENT;
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
    Tree& t = tree();
    auto d = t.dirs.find(trim(path));
    if (d == t.dirs.end()) return -ENOENT;
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& name : d->second)
        filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int opOpen(const char* path, struct fuse_file_info* fi) {
    ++n_open;
    if (zero_opens) return -ENOSYS;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    Tree& t = tree();
    auto f = t.files.find(trim(path));
    if (f == t.files.end()) return -ENOENT;
    std::string* copy = new (std::nothrow) std::string();
    if (!copy) return -ENOMEM;
    try {
        *copy = f->second.content;
    } catch (const std::bad_alloc&) {
        delete copy;
        return -ENOMEM;
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(copy);
    if (true_sizes) {
        const bool small = copy->size() <= kPageCacheMax;
        fi->direct_io = !small;
        fi->keep_cache = small;
    }
    return 0;
}

int opRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    ++n_read;
    const std::string* content = reinterpret_cast<const std::string*>(fi->fh);
    if (!content) {
        // No OPEN came (--zero-message-opens): the file by its path.
        auto f = tree().files.find(trim(path));
        if (f == tree().files.end()) return -ENOENT;
        content = &f->second.content;
    }
    const auto off = static_cast<std::size_t>(offset);
    if (off >= content->size()) return 0;
    const std::size_t n = std::min(size, content->size() - off);
    std::memcpy(buf, content->data() + off, n);
    if (generation.load() % 2 == 1)
        for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[k])));
    return static_cast<int>(n);
}

int opRelease(const char*, struct fuse_file_info* fi) {
    ++n_release;
    delete reinterpret_cast<std::string*>(fi->fh);
    return 0;
}

struct fuse_operations makeOps() {
    struct fuse_operations o = {};
    o.init = opInit;
    o.getattr = opGetattr;
    o.readdir = opReaddir;
    o.open = opOpen;
    o.read = opRead;
    o.release = opRelease;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string_view(argv[1]) == "--true-sizes" || std::string_view(argv[1]) == "--zero-message-opens")) {
        true_sizes = true;
        zero_opens = std::string_view(argv[1]) == "--zero-message-opens";
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    if (argc < 3) {
        std::cerr << "usage: reference_fs [--true-sizes | --zero-message-opens] MANIFEST MOUNTPOINT [FUSE_ARG]...\n";
        return 2;
    }
    auto t = std::make_unique<Tree>();
    if (!loadManifest(argv[1], *t)) return 1;

    std::vector<char*> fuseArgv{argv[0]};
    for (int k = 3; k < argc; ++k) fuseArgv.push_back(argv[k]);
    struct fuse_args args = {static_cast<int>(fuseArgv.size()), fuseArgv.data(), 0};
    const struct fuse_operations ops = makeOps();
    struct fuse* f = fuse_new(&args, &ops, sizeof ops, t.get());
    if (!f) return 1;
    int status = 1;
    std::thread flipper;
    if (zero_opens && ::pipe(flip_pipe) == 0) {
        std::signal(SIGUSR1, onUsr1);
        flipper = std::thread([f, &t] {
            char c;
            while (::read(flip_pipe[0], &c, 1) == 1 && c == 1) {
                ++generation;
                for (const auto& [path, file] : t->files) (void)fuse_invalidate_path(f, ("/" + path).c_str());
            }
        });
    }
    if (fuse_mount(f, argv[2]) == 0) {
        if (fuse_set_signal_handlers(fuse_get_session(f)) == 0) {
            status = fuse_loop(f) < 0 ? 1 : 0;
            fuse_remove_signal_handlers(fuse_get_session(f));
        }
        fuse_unmount(f);
    }
    if (flipper.joinable()) {
        const char c = 0;
        (void)!::write(flip_pipe[1], &c, 1);
        flipper.join();
    }
    fuse_destroy(f);
    fuse_opt_free_args(&args);
    std::fprintf(stderr, "reference_fs: served OPEN %llu RELEASE %llu READ %llu GETATTR %llu\n", n_open, n_release,
                 n_read, n_getattr);
    return status;
}
