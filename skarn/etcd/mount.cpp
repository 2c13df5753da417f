#include "mount.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace skarn::etcd {

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string decodeField(std::string_view f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '\\' && i + 3 < f.size()) {
            const std::string_view o = f.substr(i + 1, 3);
            if (o.size() == 3 && o.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += f[i];
    }
    return out;
}

bool listedAsFuse(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string f[5];
        for (auto& x : f) ls >> x;
        if (decodeField(f[4]) != path) continue;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string fstype;
        rest >> fstype;
        // The topmost mount at the path is the last one listed.
        found = fstype == "fuse" || fstype.starts_with("fuse.");
    }
    return found;
}

std::string readAll(const std::string& path, bool& exists) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    exists = fd >= 0;
    std::string out;
    if (fd < 0) return out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::vector<std::string> linesAdded(const std::string& before, const std::string& after) {
    if (after.starts_with(before)) return splitLines(std::string_view(after).substr(before.size()));
    const auto old = splitLines(before);
    auto now = splitLines(after);
    // A window that dropped its first k lines holds old[k..] and then the
    // new ones: the smallest such k is the one that keeps the most.
    for (std::size_t k = 0; k < old.size(); ++k) {
        const std::size_t kept = old.size() - k;
        if (kept <= now.size() && std::equal(old.begin() + static_cast<std::ptrdiff_t>(k), old.end(), now.begin())) {
            return {now.begin() + static_cast<std::ptrdiff_t>(kept), now.end()};
        }
    }
    return now;
}

MountPoint::MountPoint(std::string arg) : arg_(std::move(arg)) {
    infoFd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

MountPoint::~MountPoint() {
    if (infoFd_ >= 0) ::close(infoFd_);
}

bool MountPoint::present() {
    char buf[PATH_MAX];
    if (!::realpath(arg_.c_str(), buf)) return false;
    resolved_ = buf;
    if (!listedAsFuse(resolved_)) return false;
    struct statfs fs {};
    if (::statfs(resolved_.c_str(), &fs) != 0 || fs.f_type != kFuseSuperMagic) return false;
    struct stat st {};
    return ::stat((resolved_ + "/_skfs/eval").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool MountPoint::waitChange(int ms) {
    if (infoFd_ >= 0) {
        pollfd p{infoFd_, POLLPRI, 0};
        if (::poll(&p, 1, ms) > 0) {
            // Re-arm: the next change is signalled after a read from the start.
            char b[4096];
            ::lseek(infoFd_, 0, SEEK_SET);
            while (::read(infoFd_, b, sizeof b) > 0) {
            }
        }
    } else {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
    }
    return present();
}

namespace {

// Holds back the signals that end the program while one eval is written:
// the mount runs what was written when the file is closed, also when the
// writer dies, so a signal between two writes would have it run part of
// the code. The signal ends the program once the close has returned.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() noexcept {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t old_;
};

}  // namespace

MountPoint::EvalResult MountPoint::eval(const std::string& code) {
    EvalResult r;
    const EndingSignalsHeld held;
    const std::string logPath = resolved_ + "/_skfs/log";
    const std::string before = readAll(logPath, r.haveLog);
    const int fd = ::open((resolved_ + "/_skfs/eval").c_str(), O_WRONLY | O_CLOEXEC);
    auto failWith = [&](int e) {
        // A mount that went away (or died) is the end, not an error.
        if (e == ENOENT || e == ENOTCONN || e == ENODEV || e == ENXIO) {
            r.kind = EvalResult::Kind::gone;
        } else {
            r.kind = e == EIO ? EvalResult::Kind::refused : EvalResult::Kind::failed;
        }
        r.error = std::strerror(e);
    };
    if (fd < 0) {
        failWith(errno);
        return r;
    }
    std::string_view rest = code;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            failWith(e);
            return r;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) {
        failWith(errno);
        if (r.kind == EvalResult::Kind::refused && r.haveLog) {
            bool still = false;
            r.reason = linesAdded(before, readAll(logPath, still));
        }
    }
    return r;
}

}  // namespace skarn::etcd
