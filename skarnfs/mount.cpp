// The mount record: its site, its open files and its nodes.
#include "skfs/mount.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sk/fd.hpp"

namespace skfs {

void MountDelete::operator()(Mount* m) const noexcept {
    if (m) std::pmr::polymorphic_allocator<Mount>(m->alloc).delete_object(m);
}

Mount::Mount(Allocator a, sk::SitePtr s, uid_t owner_uid)
        : alloc(a), site(std::move(s)), owner(owner_uid), files(kMaxOpenFiles, a), nodes(a), dirs(a) {
    // The kernel holds nothing yet, whatever the skarn file switched.
    seen = site->now();
}

Result<MountPtr> Mount::create(Allocator alloc, const char* skarnfile, const sk::MountGuard* guard) noexcept {
    sk::SiteOptions options;
    options.guard = guard;
    // The absolute mount point, for what Lua may learn of where it is
    // mounted; guard is null only where nothing is mounted (tests).
    SK_TRY(sk::catchOom([&]() -> Status {
        if (guard) options.mountpoint = guard->mountpoint();
        return {};
    }));
    auto site = sk::Site::create(alloc, skarnfile, options);
    if (!site) return sk::fail(site.error());
    MountPtr m;
    SK_TRY(sk::catchOom([&]() -> Status {
        m.reset(std::pmr::polymorphic_allocator<Mount>(alloc).new_object<Mount>(alloc, std::move(*site), ::getuid()));
        return {};
    }));
    return m;
}

const char* trimPath(const char* path) noexcept { return path[0] == '/' ? path + 1 : path; }

pid_t processOfThread(pid_t tid) noexcept {
    if (tid <= 0) return 0;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    sk::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char buf[1024];  // "Tgid:" is among the first lines
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    const char* line = std::strstr(buf, "\nTgid:");
    if (!line) return 0;
    line += 6;
    while (*line == ' ' || *line == '\t') ++line;
    int tgid = 0;
    const auto r = std::from_chars(line, buf + n, tgid);
    return r.ec == std::errc() ? static_cast<pid_t>(tgid) : 0;
}

void dropEntryOf(Mount& m, std::string_view path) noexcept {
    if (!m.notifier) return;
    const auto slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::uint64_t parent = dir.empty() ? kRootNode : m.nodes.current(dir);
    // A directory the kernel never looked up holds no entry.
    if (parent != 0) m.notifier->dropEntry(parent, path.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

void syncKernel(Mount& m, sk::SiteNow now) noexcept {
    if (now.epoch == m.seen.epoch) return;
    const bool switched = now.sizes != m.seen.sizes;
    m.seen = now;
    if (!m.notifier) return;
    m.nodes.forEach([&](std::uint64_t id, const Node& n) {
        if (n.kind != sk::NodeKind::file || n.lookups == 0) return;
        if (switched) m.notifier->dropAttributes(id);
        // The entry, so that the next walk of the path looks it up again.
        if (n.rendering || switched) dropEntryOf(m, n.path);
    });
}

}  // namespace skfs
