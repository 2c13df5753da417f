// skarn render: the tree written into a plain directory.
//
// Each file goes through a temporary file in its own directory and a rename,
// so a reader of the directory sees the old bytes or the new ones, never a
// part. What the render wrote is listed in a manifest in the directory
// (kManifest); the next render removes what the list holds and the skarn
// file no longer declares, and nothing else: a file is removed only when it
// is still the very file that was written (inode, modification time and
// size: an inode number alone can come back for a file put in its place).
//
// Every path is walked component by component from a descriptor of the
// directory, never following a symbolic link, so that nothing outside the
// directory is written or removed whatever its contents are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <map>
#include <set>
#include <string>

#include "sk/fd.hpp"
#include "sk/log.hpp"
#include "skarn.hpp"

namespace skarn {

namespace {

constexpr std::string_view kManifest = ".skarn-manifest";
constexpr std::string_view kManifestHeader = "skarn render manifest 2\n";
constexpr mode_t kDirMode = 0755;

// Which file a render wrote: its inode alone would not do, since a file
// that the user puts in its place after removing it may get the same inode
// number; its modification time and size come with it.
struct FileId {
    unsigned long long ino = 0;
    long long sec = 0;
    long long nsec = 0;
    long long size = 0;

    static FileId of(const struct stat& st) noexcept {
        return {static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size)};
    }
    bool operator==(const FileId&) const = default;
};

// What a render wrote: file paths with which file each is, and the
// directories it created.
struct Manifest {
    std::map<std::string, FileId> files;
    std::set<std::string> dirs;
};

// Records after the header, each ended by a NUL byte:
// "f INODE SECONDS NANOSECONDS SIZE PATH" or "d PATH" (a declared path may
// hold any byte but NUL).
std::string encode(const Manifest& m) {
    std::string out(kManifestHeader);
    for (const auto& [path, id] : m.files) {
        out += "f " + std::to_string(id.ino) + " " + std::to_string(id.sec) + " " + std::to_string(id.nsec) + " " +
               std::to_string(id.size) + " " + path;
        out += '\0';
    }
    for (const std::string& dir : m.dirs) {
        out += "d " + dir;
        out += '\0';
    }
    return out;
}

bool readAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The manifest of an earlier render, or an empty one. A manifest that
// cannot be read makes the render remove nothing.
Manifest readManifest(int dirfd) {
    Manifest m;
    sk::Fd fd(::openat(dirfd, std::string(kManifest).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) sk::log::warn("cannot read {s}: {s}; nothing is removed", kManifest, std::strerror(errno));
        return m;
    }
    std::string text;
    if (!readAll(fd.get(), text) || !std::string_view(text).starts_with(kManifestHeader)) {
        sk::log::warn("{s} is not a manifest of skarn render; nothing is removed", kManifest);
        return m;
    }
    std::string_view rest = std::string_view(text).substr(kManifestHeader.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view rec = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (rec.starts_with("f ")) {
            // Four numbers, then the path (which may hold spaces).
            std::string_view fields = rec.substr(2);
            long long n[4] = {};
            bool ok = true;
            for (long long& v : n) {
                const std::size_t space = fields.find(' ');
                if (space == std::string_view::npos) {
                    ok = false;
                    break;
                }
                const auto r = std::from_chars(fields.data(), fields.data() + space, v);
                if (r.ec != std::errc() || r.ptr != fields.data() + space) ok = false;
                fields.remove_prefix(space + 1);
            }
            if (!ok) continue;
            m.files[std::string(fields)] = FileId{static_cast<unsigned long long>(n[0]), n[1], n[2], n[3]};
        } else if (rec.starts_with("d ")) {
            m.dirs.emplace(rec.substr(2));
        }
    }
    return m;
}

// The directory part of `path` ("" for a name in the root) and its name.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Opens the directory `dir` (relative, "" for the root) below `root`
// without following a symbolic link; with `create`, makes the missing
// directories (mode 0755) and adds them to `created`. -1 with errno, and
// `where` naming the component that failed.
int openDir(int root, const std::string& dir, bool create, std::set<std::string>* created, std::string& where) {
    sk::Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (cur && start < dir.size()) {
        std::size_t end = dir.find('/', start);
        if (end == std::string::npos) end = dir.size();
        const std::string name = dir.substr(start, end - start);
        where = dir.substr(0, end);
        int fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), name.c_str(), kDirMode) != 0 && errno != EEXIST) return -1;
            fd = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, kDirMode);  // whatever the umask took away
                created->insert(where);
            }
        }
        if (fd < 0) return -1;
        cur = sk::Fd(fd);
        start = end + 1;
    }
    return cur ? cur.release() : -1;
}

// Whether the entry `name` of `dirfd` is a regular file holding `content`
// with exactly the permission bits `mode`; which file it is goes to `id`.
bool same(int dirfd, const std::string& name, std::string_view content, mode_t mode, FileId& id) {
    sk::Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::size_t>(st.st_size) != content.size() || (st.st_mode & 07777) != mode) return false;
    std::string now;
    now.reserve(content.size());
    if (!readAll(fd.get(), now) || now != content) return false;
    id = FileId::of(st);
    return true;
}

// Writes `content` with `mode` to a new file beside `name` and renames it
// over `name`. Which file the new one is goes to `id`. False with errno.
bool replace(int dirfd, const std::string& name, std::string_view content, mode_t mode, FileId& id) {
    static unsigned counter = 0;
    const std::string tmp = ".skarn-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
    sk::Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    struct stat st {};
    bool ok = writeAll(fd.get(), content) && ::fchmod(fd.get(), mode) == 0 && ::fstat(fd.get(), &st) == 0;
    int err = errno;
    if (ok && ::close(fd.release()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlinkat(dirfd, tmp.c_str(), 0);
        errno = err;
        return false;
    }
    id = FileId::of(st);
    return true;
}

bool writeManifest(int dirfd, const Manifest& m) {
    FileId id;
    if (replace(dirfd, std::string(kManifest), encode(m), 0644, id)) return true;
    sk::log::err("writing {s}: {s}", kManifest, std::strerror(errno));
    return false;
}

// Makes `dir` and its missing parents, mode 0755.
bool makeDirs(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || (errno = ENOTDIR, false);
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) return false;
    return ::mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST;
}

}  // namespace

int render(int argc, char** argv) {
    const auto args = parseArgs("render", argc, argv, true);
    if (!args) return kUsage;
    if (args->help) return writeAll(1, *helpText("render")) ? kOk : kFailed;
    if (args->positionals.size() != 2) return usageError("render", "render takes a SKARNFILE and a DIR");
    const std::string& target = args->positionals[1];

    // Writing into a mount would go through skarnfs, which refuses it, and
    // the mount is the tree this would replace.
    const std::string absolute = absoluteFor(target);
    if (const auto m = mountOf(absolute); m && isSkarnfsMount(*m)) {
        if (m->mountpoint == absolute) sk::log::err("{s} is a skarnfs mount; render into a plain directory", target);
        else sk::log::err("{s} lies inside the skarnfs mount at {s}; render into a plain directory", target, m->mountpoint);
        return kUsage;
    }

    sk::SiteOptions options;
    options.offline = true;
    options.mountpoint = absolute;
    sk::SitePtr site = openSite(args->positionals[0], args->evals, options);
    if (!site) return pendingSignal() ? signalStatus(pendingSignal()) : kFailed;

    if (!makeDirs(target)) {
        sk::log::err("creating {s}: {s}", target, std::strerror(errno));
        return kFailed;
    }
    sk::Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        sk::log::err("opening {s}: {s}", target, std::strerror(errno));
        return kFailed;
    }

    const Manifest before = readManifest(root.get());
    Manifest after;
    after.dirs = before.dirs;
    std::size_t written = 0, unchanged = 0, failed = 0, removed = 0;
    const std::vector<std::string> files = visibleFiles(*site);
    for (const std::string& path : files) {
        if (pendingSignal()) break;
        // A file that fails keeps its entry: it is still ours and declared.
        const auto keepOld = [&] {
            ++failed;
            if (const auto it = before.files.find(path); it != before.files.end()) after.files.insert(*it);
        };
        if (path == kManifest) {
            sk::log::err("'{s}' is the name of skarn render's own manifest; it is not written", path);
            keepOld();
            continue;
        }
        auto gen = produceLogged(*site, path);
        if (!gen) {
            keepOld();
            continue;
        }
        const auto [dir, name] = split(path);
        std::string where;
        sk::Fd parent(openDir(root.get(), dir, true, &after.dirs, where));
        if (!parent) {
            sk::log::err("writing '{s}': {s}: {s}", path, where, std::strerror(errno));
            keepOld();
            continue;
        }
        const mode_t mode = shownMode(gen->mode);
        FileId ino;
        if (same(parent.get(), name, gen->content, mode, ino)) {
            ++unchanged;
        } else if (replace(parent.get(), name, gen->content, mode, ino)) {
            ++written;
        } else {
            sk::log::err("writing '{s}': {s}", path, std::strerror(errno));
            keepOld();
            continue;
        }
        after.files[path] = ino;
    }

    // What an earlier render wrote and nothing declares now.
    const bool interrupted = pendingSignal() != 0;
    for (const auto& [path, ino] : before.files) {
        if (after.files.count(path) || interrupted) {
            if (interrupted && !after.files.count(path)) after.files.emplace(path, ino);
            continue;
        }
        const auto [dir, name] = split(path);
        std::string where;
        sk::Fd parent(openDir(root.get(), dir, false, nullptr, where));
        struct stat st {};
        if (!parent || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        if (!S_ISREG(st.st_mode) || !(FileId::of(st) == ino)) {
            sk::log::warn("leaving '{s}': it is no longer the file skarn render wrote", path);
            continue;
        }
        if (::unlinkat(parent.get(), name.c_str(), 0) != 0) {
            sk::log::err("removing '{s}': {s}", path, std::strerror(errno));
            after.files.emplace(path, ino);
            ++failed;
            continue;
        }
        sk::log::info("removed {s}", path);
        ++removed;
    }
    // Directories it made that hold nothing now, deepest first; a directory
    // that something else still fills stays, and stays listed.
    std::vector<std::string> dirs(after.dirs.begin(), after.dirs.end());
    std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& dir : dirs) {
        const auto [up, name] = split(dir);
        std::string where;
        sk::Fd parent(openDir(root.get(), up, false, nullptr, where));
        struct stat st {};
        if (!parent || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            after.dirs.erase(dir);  // gone, or no longer a directory of ours
            continue;
        }
        if (!interrupted && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) after.dirs.erase(dir);
    }

    if (!writeManifest(root.get(), after)) ++failed;
    if (interrupted) return signalStatus(pendingSignal());
    const std::string summary = std::to_string(files.size()) + (files.size() == 1 ? " file: " : " files: ") +
                                std::to_string(written) + " written, " + std::to_string(unchanged) + " unchanged, " +
                                std::to_string(removed) + " removed, " + std::to_string(failed) + " failed\n";
    if (!writeAll(1, summary)) return kFailed;
    return failed == 0 ? kOk : kFailed;
}

}  // namespace skarn
