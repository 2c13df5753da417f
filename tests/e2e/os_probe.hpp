// System calls against a mounted tree, made from a forked child with a
// deadline, so that a filesystem that hangs costs one killed child instead
// of a hung test. The child reports back a text that the test compares.
//
//     std::string r = e2e::probe([&] { return e2e::statLine(m.path("a")); });
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "harness.hpp"

namespace e2e {

// Runs `f` in a forked child and returns the text it produced. A child that
// does not finish within `timeout` is killed and "<timeout>" is returned; one
// that dies otherwise gives "<died>" plus the status. A child that even
// SIGKILL does not end at once (one stuck in the mount's locks) is waited for
// a few seconds more and then left to the test's tear-down, which aborts the
// mount's connection.
inline std::string probe(const std::function<std::string()>& f, Millis timeout = kRunTimeout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "<pipe failed>";
    const pid_t pid = ::fork();
    if (pid < 0) return "<fork failed>";
    if (pid == 0) {
        ::close(fds[0]);
        // The test process is single-threaded here, so the child may use the
        // whole library.
        std::string out;
        try {
            out = f();
        } catch (...) {
            out = "<exception>";
        }
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    timeout = withinBudget(timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timedOut = r == 0;
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int ws = 0;
    const auto reapBy = std::chrono::steady_clock::now() + (timedOut ? Millis(5000) : timeout);
    pid_t reaped = 0;
    for (;;) {
        reaped = ::waitpid(pid, &ws, WNOHANG);
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped != 0 || std::chrono::steady_clock::now() >= reapBy) break;
        ::usleep(5000);
    }
    if (timedOut) return "<timeout>";
    if (reaped != pid) return "<stuck>";
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return "<died " + std::to_string(ws) + "> " + out;
    return out;
}

// "ENOENT" for an errno value, "0" for none.
inline std::string errName(int e) {
    if (e == 0) return "0";
    const char* n = ::strerrorname_np(e);
    return n ? n : std::to_string(e);
}

inline std::string octal(unsigned long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lo", v);
    return buf;
}

// "dir 555 nlink=2 size=0", "file 444 nlink=1 size=5" or the errno name.
// Owner and times are checked separately (ownerAndTimes).
inline std::string describeStat(const struct stat& st) {
    const char* type = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : "other";
    return std::string(type) + " " + octal(st.st_mode & 07777) + " nlink=" + std::to_string(st.st_nlink) +
           " size=" + std::to_string(st.st_size);
}
inline std::string statLine(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errName(errno);
    return describeStat(st);
}

// Like statLine, but makes the kernel ask the filesystem again instead of
// answering from its attribute cache.
inline std::string statxSyncLine(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0) return errName(errno);
    struct stat st {};
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_size = static_cast<off_t>(sx.stx_size);
    return describeStat(st);
}

// "uid=U gid=G times=0" as stat reports them for `path`.
inline std::string ownerAndTimes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errName(errno);
    const bool zero = st.st_atim.tv_sec == 0 && st.st_mtim.tv_sec == 0 && st.st_ctim.tv_sec == 0 &&
                      st.st_atim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    return "uid=" + std::to_string(st.st_uid) + " gid=" + std::to_string(st.st_gid) + " times=" + (zero ? "0" : "set") +
           " ino=" + std::to_string(st.st_ino == 0 ? 0 : 1);
}

// The names readdir gives for `path`, sorted and joined with ' ', or
// "E<NAME>" when opening or listing fails. Duplicates are kept.
inline std::string listing(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return errName(errno);
    std::multiset<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        names.insert(e->d_name);
    }
    const int err = errno;
    ::closedir(d);
    if (err) return errName(err);
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// The whole content of `path` read with read(2), or the errno name of the
// failing open/read prefixed with '!'.
inline std::string readAll(const std::string& path, int flags = O_RDONLY) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return "!" + errName(errno);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return "!" + errName(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The errno name that open(path, flags) fails with, or "0" (the descriptor
// is closed again).
inline std::string openError(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errName(errno);
    ::close(fd);
    return "0";
}

// Writes `chunks` to `path` one write(2) each, then closes it. Returns "0" or
// the failing step and errno name.
inline std::string writeChunks(const std::string& path, const std::vector<std::string>& chunks) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "open " + errName(errno);
    for (const auto& c : chunks) {
        const ssize_t n = ::write(fd, c.data(), c.size());
        if (n != static_cast<ssize_t>(c.size())) {
            const int e = errno;
            ::close(fd);
            return "write " + errName(e);
        }
    }
    if (::close(fd) != 0) return "close " + errName(errno);
    return "0";
}

}  // namespace e2e
