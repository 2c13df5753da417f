// Whether this process can mount a FUSE filesystem, or why not: the one
// check that both the end-to-end tests (through e2e::FuseTest) and the
// package scripts (through the fuse_probe program) skip on, so that a
// machine where one of them skips never makes the other fail.
//
// A mount needs /dev/fuse opened for reading and writing (the mounting
// program opens it with its own rights, so the mode decides for a normal
// user: "fuse: failed to open /dev/fuse: Permission denied"),
// fusermount3, which unmounts and, for anyone but root, mounts (it must then
// be set-user-ID root and able to gain its rights), and CAP_SYS_ADMIN, which
// containers often withhold.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace fuse_usable {

// The first executable `name` in PATH (or the usual directories when PATH
// is unset or empty); empty when there is none.
inline std::string findInPath(std::string_view name) {
    const char* env = std::getenv("PATH");
    std::string_view dirs = env && *env ? env : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        std::string path = std::string(dir) + "/" + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A field of /proc/self/status ("CapEff", "NoNewPrivs", ...), or empty.
inline std::string statusField(std::string_view name) {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return {};
    std::string value;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        std::string_view l(line);
        if (l.size() > name.size() && l.substr(0, name.size()) == name && l[name.size()] == ':') {
            l.remove_prefix(name.size() + 1);
            while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
            while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.remove_suffix(1);
            value = l;
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Whether the capability set in the status field `name` holds CAP_SYS_ADMIN
// (bit 21), which mount(2) needs; true when the field cannot be read.
inline bool holdsSysAdmin(std::string_view name) {
    const std::string hex = statusField(name);
    if (hex.empty()) return true;
    return (std::strtoull(hex.c_str(), nullptr, 16) >> 21) & 1;
}

// Nothing when a FUSE mount can work here; otherwise the reason, as a test
// reports it when it skips.
inline std::optional<std::string> unavailableReason() {
    struct stat st;
    if (::stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode))
        return std::string("/dev/fuse is missing: FUSE is not available on this machine "
                           "(a container needs the device passed in)");
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "cannot open /dev/fuse for reading and writing: " + std::string(std::strerror(err)) + " (its mode is " +
               mode + "; a normal user needs 0666)";
    }
    ::close(fd);
    const std::string fusermount = findInPath("fusermount3");
    if (fusermount.empty()) return std::string("fusermount3 is missing (install the fuse3 package)");
    if (::geteuid() == 0) {
        if (!holdsSysAdmin("CapEff"))
            return std::string("running as root without CAP_SYS_ADMIN, which mounting needs "
                               "(a container started without it?)");
        return std::nullopt;
    }
    // A normal user mounts through the set-user-ID fusermount3.
    if (::stat(fusermount.c_str(), &st) != 0 || st.st_uid != 0 || !(st.st_mode & S_ISUID))
        return fusermount + " is not set-user-ID root, so only root can mount";
    if (statusField("NoNewPrivs") == "1")
        return std::string("no_new_privs is set, so the set-user-ID fusermount3 cannot mount for this user");
    if (!holdsSysAdmin("CapBnd"))
        return std::string("CAP_SYS_ADMIN is not in the bounding set, so fusermount3 cannot mount");
    return std::nullopt;
}

}  // namespace fuse_usable
