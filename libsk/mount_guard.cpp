#include "sk/mount_guard.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sk {

namespace {

// As many symbolic links as the system follows in one resolution.
constexpr int kMaxLinks = 40;

// `path` is `dir` or lies below it; both are canonical absolute paths.
bool equalOrBelow(std::string_view path, std::string_view dir) noexcept {
    if (dir == "/") return !path.empty() && path.front() == '/';
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

void toParent(std::string& abs) {
    const std::size_t slash = abs.rfind('/');
    abs.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

std::optional<std::string> readLink(int at, const char* path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at, path, target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}


}  // namespace

MountGuard::MountGuard(std::string mountpoint, std::optional<std::string> cwd)
        : mountpoint_(std::move(mountpoint)), cwd_(std::move(cwd)) {
    cwdFd_ = ::open(cwd_ ? cwd_->c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

MountGuard::~MountGuard() {
    if (cwdFd_ >= 0) ::close(cwdFd_);
}

MountGuard::MountGuard(MountGuard&& other) noexcept
        : mountpoint_(std::move(other.mountpoint_)),
          cwd_(std::move(other.cwd_)),
          cwdFd_(std::exchange(other.cwdFd_, -1)) {}

MountGuard& MountGuard::operator=(MountGuard&& other) noexcept {
    if (this != &other) {
        if (cwdFd_ >= 0) ::close(cwdFd_);
        mountpoint_ = std::move(other.mountpoint_);
        cwd_ = std::move(other.cwd_);
        cwdFd_ = std::exchange(other.cwdFd_, -1);
    }
    return *this;
}

Result<MountGuard> MountGuard::forMountpoint(const char* mountpoint) {
    char* real = ::realpath(mountpoint, nullptr);
    if (!real) return fail(errorFromOpenErrno(errno));
    std::string mp(real);
    std::free(real);
    std::optional<std::string> cwd;
    if (char* here = ::getcwd(nullptr, 0)) {
        cwd.emplace(here);
        std::free(here);
    }
    return MountGuard(std::move(mp), std::move(cwd));
}

bool MountGuard::entersMount(std::string_view path) const {
    path = path.substr(0, path.find('\0'));  // what the system reads of it
    if (path.empty()) return false;
    // The position reached so far: `abs` names it (while `anchored`), `rel`
    // leads there from the working directory's descriptor. Covered
    // positions are only ever looked at through `rel`.
    std::string abs, rel;
    bool anchored = true, covered = false;
    int depth = 0;  // components below the start, for an unnamed working directory
    if (path.front() == '/') {
        abs = "/";
    } else if (cwd_) {
        abs = *cwd_;
        covered = equalOrBelow(abs, mountpoint_);
    } else {
        anchored = false;
    }

    std::string pending(path);  // the components still to resolve, from `pos`
    std::size_t pos = 0;
    int links = 0;
    bool lexical = false;  // a component could not be looked at: no more system calls
    while (pos < pending.size()) {
        std::size_t end = pending.find('/', pos);
        if (end == std::string::npos) end = pending.size();
        const std::string name = pending.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;

        if (name == "..") {
            if (!anchored) {
                if (depth == 0) return true;  // above a directory without a name: cannot tell
                --depth;
                rel = join(rel, "..");
                continue;
            }
            toParent(abs);
            if (covered) rel = join(rel, "..");
            // Back on the mount point from below it, the system steps into
            // the mount; from there on everything is inside.
            if (abs == mountpoint_) return true;
            if (!equalOrBelow(abs, mountpoint_)) covered = false;
            continue;
        }

        std::string candidate;
        if (anchored) {
            candidate = join(abs, name);
            if (!covered && equalOrBelow(candidate, mountpoint_)) return true;
        }
        const bool viaRel = covered || !anchored;
        std::string relCandidate = viaRel ? join(rel, name) : std::string();
        const auto advance = [&] {
            if (anchored) abs = std::move(candidate);
            if (viaRel) rel = std::move(relCandidate);
            ++depth;
        };
        if (lexical) {
            advance();
            continue;
        }
        const int at = viaRel ? cwdFd_ : AT_FDCWD;
        const char* look = viaRel ? relCandidate.c_str() : candidate.c_str();
        struct stat st {};
        if (::fstatat(at, look, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            lexical = true;
            advance();
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            advance();
            continue;
        }
        if (++links > kMaxLinks) return false;  // the system fails it with ELOOP
        auto target = readLink(at, look);
        if (!target || target->empty()) {
            lexical = true;
            advance();
            continue;
        }
        // The target replaces the link's component; a relative one is
        // resolved from the link's directory, which is where we are.
        std::string rest = pos < pending.size() ? pending.substr(pos) : std::string();
        pending = std::move(*target);
        if (!rest.empty()) pending.append("/").append(rest);
        pos = 0;
        if (pending.front() == '/') {
            abs.assign(1, '/');  // not = "/": g++ 12 -O3 warns of a false overlap (-Wrestrict)
            rel.clear();
            anchored = true;
            covered = false;
        }
    }
    return false;
}

Status checkOutsideMount(const MountGuard* guard, std::string_view path) noexcept {
    if (!guard) return {};
    try {
        if (guard->entersMount(path)) return fail(Error::InsideMount);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return {};
}

}  // namespace sk
