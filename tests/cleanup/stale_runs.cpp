// Run by CTest before any test that mounts, makes users or installs the
// package (the fixture "stale_runs"): clears what an earlier run that was
// killed (by CTest's timeout, kill -9, a crash) left behind. Only things whose
// name carries the process id of a maker that has ended are touched (see
// tests/e2e/run_owner.hpp), so tests running at the same time keep theirs:
//   - FUSE mounts below such work directories: their connection is aborted
//     (which frees a daemon stuck on its own mount) and they are detached;
//   - private mounts of the FUSE control filesystem;
//   - the work directories themselves;
//   - test users made by tests/e2e/other_user.hpp, and what still runs as
//     them;
//   - the skarnfs package that tests/pkg/deb_test.sh installed.
// Prints one line per thing removed; exits 1 when something could not be
// removed, so that the next tests do not run into it unannounced.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_owner.hpp"
#include "skfs/mount_table.hpp"

namespace {

namespace owner = e2e::owner;

int failures = 0;
int clearedCount = 0;

void cleared(const std::string& what) {
    std::printf("%s\n", what.c_str());
    ++clearedCount;
}

void problem(const std::string& what) {
    std::fprintf(stderr, "stale_runs: %s\n", what.c_str());
    ++failures;
}

// Runs argv to completion with its output discarded; its exit status, or -1.
int run(std::vector<std::string> argv) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

struct MountLine {
    std::string device, mountpoint, fstype;
};

std::vector<MountLine> mounts() {
    std::vector<MountLine> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string w; ss >> w;) f.push_back(w);
        const auto sep = std::find(f.begin(), f.end(), "-");
        if (f.size() < 6 || sep == f.end() || f.end() - sep < 2) continue;
        out.push_back({f[2], skfs::decodeMountinfoField(f[4]), skfs::decodeMountinfoField(sep[1])});
    }
    return out;
}

// A directory in /tmp made by a process that has ended: the maker's name
// in its command line, and the prefix its name starts with.
struct Kind {
    std::string_view prefix;
    std::string_view ends;  // what follows the process id
    std::string_view maker;
};
constexpr Kind kWork{owner::kWorkPrefix, "-", owner::kMakerName};
constexpr Kind kFusectl{owner::kFusectlPrefix, "-", owner::kMakerName};
constexpr Kind kPkg{"skarnfs-pkg-", "-", "_test.sh"};  // tests/pkg/lib.sh, make_workdir

bool staleName(std::string_view name, const Kind& k) {
    const auto pid = owner::pidAfter(name, k.prefix, k.ends);
    return pid && !owner::alive(*pid, k.maker);
}

// The top directory in /tmp that `path` lies in, when it is a stale one of `k`.
bool underStale(const std::string& path, const Kind& k) {
    const std::string tmp = std::string(owner::kTmp) + "/";
    if (!path.starts_with(tmp)) return false;
    std::string_view rest(path);
    rest.remove_prefix(tmp.size());
    return staleName(rest.substr(0, rest.find('/')), k);
}

std::vector<std::string> staleDirs(const Kind& k) {
    std::vector<std::string> out;
    DIR* d = ::opendir(std::string(owner::kTmp).c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d))
        if (staleName(e->d_name, k)) out.push_back(std::string(owner::kTmp) + "/" + e->d_name);
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Where the FUSE control filesystem can be reached: the usual place, or a
// private mount made for this run (removed again at the end).
std::string controlDir;
std::string privateControl;

bool openControl() {
    for (const auto& m : mounts())
        if (m.fstype == "fusectl" && !underStale(m.mountpoint, kFusectl)) {
            controlDir = m.mountpoint;
            return true;
        }
    // Not of the form of a test's own (no process id after the prefix), so
    // never taken for one of an ended run.
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "%s/%.*scleanup-XXXXXX", std::string(owner::kTmp).c_str(),
                  static_cast<int>(owner::kFusectlPrefix.size()), owner::kFusectlPrefix.data());
    if (!::mkdtemp(tmpl)) return false;
    if (::mount("fusectl", tmpl, "fusectl", 0, nullptr) != 0) {
        ::rmdir(tmpl);
        return false;
    }
    privateControl = controlDir = tmpl;
    return true;
}

void abortConnection(const std::string& device) {
    const auto colon = device.find(':');
    if (colon == std::string::npos || (controlDir.empty() && !openControl())) return;
    const std::string file = controlDir + "/" + device.substr(colon + 1) + "/abort";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;  // the connection is gone already
    (void)!::write(fd, "1", 1);
    ::close(fd);
}

void detach(const std::string& mnt) {
    if (run({"fusermount3", "-u", "-z", mnt}) == 0) return;
    if (::umount2(mnt.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
        problem("cannot detach " + mnt + ": " + std::strerror(errno));
}

void clearMounts() {
    // Deepest first, so that each detach leaves a plain directory.
    std::vector<MountLine> stale;
    for (const auto& m : mounts())
        if (underStale(m.mountpoint, kWork) || underStale(m.mountpoint, kPkg)) stale.push_back(m);
    std::sort(stale.begin(), stale.end(),
              [](const auto& a, const auto& b) { return a.mountpoint.size() > b.mountpoint.size(); });
    for (const auto& m : stale) {
        if (m.fstype.starts_with("fuse")) abortConnection(m.device);
        detach(m.mountpoint);
        cleared("detached " + m.mountpoint + " (" + m.fstype + ") of an ended run");
    }
    for (const auto& m : mounts())
        if (m.fstype == "fusectl" && underStale(m.mountpoint, kFusectl)) {
            if (::umount2(m.mountpoint.c_str(), MNT_DETACH) != 0)
                problem("cannot detach " + m.mountpoint + ": " + std::strerror(errno));
            else cleared("detached the control filesystem at " + m.mountpoint + " of an ended run");
        }
}

int makeWritable(const char* p, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) ::chmod(p, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}
int removeEntry(const char* p, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR) ::rmdir(p);
    else ::unlink(p);
    return 0;
}

void removeTree(const std::string& dir) {
    // Never into anything still mounted (FTW_MOUNT).
    ::nftw(dir.c_str(), makeWritable, 16, FTW_PHYS | FTW_MOUNT);
    ::nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) problem("cannot remove " + dir);
    else cleared("removed " + dir);
}

bool packageInstalled() {
    // dpkg-query prints "installed" for an installed package.
    return run({"sh", "-c", "dpkg-query -W -f='${db:Status-Status}' skarnfs 2>/dev/null | grep -qx installed"}) == 0;
}

// The package is purged when a deb test that has ended installed it and no
// deb test of any build tree is running now (it may have installed the
// package anew).
bool marksInstall(const std::string& dir) { return ::access((dir + "/installed-by-deb-test").c_str(), F_OK) == 0; }

// False when the purge has to wait for a later run.
bool clearPackage(const std::vector<std::string>& pkgDirs) {
    const bool leftInstalled = std::any_of(pkgDirs.begin(), pkgDirs.end(), marksInstall);
    if (!leftInstalled || !packageInstalled()) return true;
    // Any deb test running now, of whichever build tree, may own the package.
    bool liveDebTest = false;
    DIR* d = ::opendir("/proc");
    while (d && !liveDebTest)
        if (const dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            liveDebTest = pid > 0 && *end == '\0' && owner::alive(static_cast<pid_t>(pid), "deb_test.sh");
        } else break;
    if (d) ::closedir(d);
    if (liveDebTest) {
        std::printf("a deb test is running: the package a killed one installed is purged by a later run\n");
        return false;
    }
    if (run({"dpkg", "--purge", "skarnfs"}) != 0) {
        problem("dpkg --purge skarnfs failed");
        return false;
    }
    cleared("purged the skarnfs package that a killed deb test installed");
    return true;
}

// The processes running as `uid` (real or effective); zombies, which run
// nothing and keep no user from being removed, are left out.
std::vector<pid_t> processesOf(uid_t uid) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) break;
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            unsigned long real = 0, effective = 0;
            if (ids >> real >> effective && (real == uid || effective == uid)) out.push_back(static_cast<pid_t>(pid));
            break;
        }
    }
    ::closedir(d);
    return out;
}

// Ends what still runs as a test user of an ended run (a command a test
// started in a process group of its own outlives a kill of the test's
// group), since userdel refuses a user with processes: each is killed, then
// waited for up to 5 s.
void endProcessesOf(const std::string& name, uid_t uid) {
    auto left = processesOf(uid);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    for (int attempt = 0; attempt < 100 && !left.empty(); ++attempt) {
        ::usleep(50'000);
        left = processesOf(uid);
    }
    if (left.empty()) cleared("ended the processes of the test user " + name + " of an ended run");
}

void clearUsers() {
    struct User {
        std::string name;
        uid_t uid;
    };
    std::vector<User> stale;
    std::ifstream in("/etc/passwd");
    for (std::string line; std::getline(in, line);) {
        const std::string name = line.substr(0, line.find(':'));
        const auto pid = owner::pidAfter(name, owner::kUserPrefix, "x");
        if (!pid || owner::alive(*pid, owner::kMakerName)) continue;
        // name:password:uid:...
        const auto uidAt = line.find(':', name.size() + 1);
        if (uidAt == std::string::npos) continue;
        stale.push_back({name, static_cast<uid_t>(std::strtoul(line.c_str() + uidAt + 1, nullptr, 10))});
    }
    for (const auto& [name, uid] : stale) {
        if (uid != 0) endProcessesOf(name, uid);  // never root's, whatever the line says
        int status = -1;
        // userdel waits for no lock: another test's useradd may hold it.
        for (int attempt = 0; attempt < 100 && status != 0; ++attempt) {
            status = run({"userdel", name});
            if (status != 0) ::usleep(50'000);
        }
        if (status != 0) problem("userdel " + name + " failed");
        else cleared("removed the test user " + name + " of an ended run");
    }
}

}  // namespace

int main() {
    const bool root = ::geteuid() == 0;
    if (root) clearMounts();
    const auto pkgDirs = staleDirs(kPkg);
    const bool packageSettled = !root || clearPackage(pkgDirs);
    for (const auto& dir : staleDirs(kWork)) removeTree(dir);
    // A directory whose mark says the package is still to be purged stays
    // for the next run.
    for (const auto& dir : pkgDirs)
        if (packageSettled || !marksInstall(dir)) removeTree(dir);
    for (const auto& dir : staleDirs(kFusectl)) removeTree(dir);
    if (root) clearUsers();
    if (!privateControl.empty()) {
        ::umount2(privateControl.c_str(), MNT_DETACH);
        ::rmdir(privateControl.c_str());
    }
    if (clearedCount == 0 && failures == 0) std::printf("nothing of an ended run was left\n");
    else if (failures == 0) std::printf("things of ended runs cleared: %d\n", clearedCount);
    return failures == 0 ? 0 : 1;
}
