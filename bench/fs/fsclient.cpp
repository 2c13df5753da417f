// fsclient: the timing client of the filesystem benchmark. One process does
// a whole loop, so the figures hold the cost of the file operations and not
// that of starting a process per file.
//
//   fsclient orc  ROOT LIST BUFSIZE        open+read+close every file of LIST (timed; each
//                                          file is stat'ed first, untimed)
//   fsclient omc  ROOT LIST                open+fstat+mmap (shared)+read+munmap+close every file of
//                                          LIST (timed, as orc)
//   fsclient stat ROOT LIST                stat every file of LIST
//   fsclient ls   ROOT LIST                list every directory of LIST
//   fsclient seq  FILE BUFSIZE             read FILE from start to end
//   fsclient hold FILE BUFSIZE PID         memory of PID with FILE open once, then twice
//   fsclient cmp  ROOT_A ROOT_B LIST       compare the bytes of every file of LIST
//
// LIST holds one path relative to ROOT per line. Each mode prints one line
// of KEY=VALUE fields on standard output (times in seconds, memory in kB)
// and exits 0 when the loop ran; failed files are counted in "errors", so a
// benchmark cannot pass off failed opens as fast ones.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::string> readList(const std::string& root, const char* listFile) {
    std::vector<std::string> paths;
    std::ifstream in(listFile);
    if (!in) {
        std::cerr << "fsclient: cannot read " << listFile << "\n";
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) paths.push_back(root + "/" + line);
    return paths;
}

std::size_t parseSize(const char* s) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (!end || *end || v == 0) {
        std::cerr << "fsclient: bad size " << s << "\n";
        std::exit(2);
    }
    return static_cast<std::size_t>(v);
}

// Reads fd to its end; returns the byte count or -1 on a read error.
long long drain(int fd, char* buf, std::size_t bufsize) {
    long long total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, bufsize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return total;
        total += n;
    }
}

bool slurp(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Times open+read+close of each file. Each file is stat'ed first, outside
// the timed part: on FUSE that refreshes its directory entry, so the timed
// part is the open itself (OPEN, two READs, RELEASE) and does not depend on
// how long ago an earlier phase looked the name up; path lookup is what the
// stat loop measures.
int orc(const char* root, const char* listFile, const char* bufArg) {
    const auto paths = readList(root, listFile);
    std::vector<char> buf(parseSize(bufArg));
    long long bytes = 0, errors = 0;
    Clock::duration spent{};
    struct stat st;
    for (const auto& p : paths) {
        if (::stat(p.c_str(), &st) != 0) {
            ++errors;
            continue;
        }
        const auto t0 = Clock::now();
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ++errors;
            continue;
        }
        const long long n = drain(fd, buf.data(), buf.size());
        ::close(fd);
        spent += Clock::now() - t0;
        if (n < 0) ++errors;
        else bytes += n;
    }
    const double s = std::chrono::duration<double>(spent).count();
    std::printf("files=%zu errors=%lld bytes=%lld seconds=%.6f\n", paths.size(), errors, bytes, s);
    return 0;
}

// Times what orc times, but reads each file through a shared mapping of
// the size fstat gives, as a program that maps its configuration does.
int omc(const char* root, const char* listFile) {
    const auto paths = readList(root, listFile);
    long long bytes = 0, errors = 0;
    unsigned sum = 0;
    Clock::duration spent{};
    struct stat st;
    for (const auto& p : paths) {
        if (::stat(p.c_str(), &st) != 0) {
            ++errors;
            continue;
        }
        const auto t0 = Clock::now();
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
            ++errors;
            if (fd >= 0) ::close(fd);
            continue;
        }
        const auto n = static_cast<std::size_t>(st.st_size);
        void* m = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            ++errors;
        } else {
            const auto* c = static_cast<const unsigned char*>(m);
            for (std::size_t k = 0; k < n; ++k) sum += c[k];
            ::munmap(m, n);
            bytes += static_cast<long long>(n);
        }
        ::close(fd);
        spent += Clock::now() - t0;
    }
    const double s = std::chrono::duration<double>(spent).count();
    std::printf("files=%zu errors=%lld bytes=%lld seconds=%.6f sum=%u\n", paths.size(), errors, bytes, s, sum);
    return 0;
}

int statAll(const char* root, const char* listFile) {
    const auto paths = readList(root, listFile);
    long long size = 0, errors = 0;
    struct stat st;
    const auto t0 = Clock::now();
    for (const auto& p : paths) {
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) ++errors;
        else size += st.st_size;
    }
    const double s = secondsSince(t0);
    std::printf("files=%zu errors=%lld size=%lld seconds=%.6f\n", paths.size(), errors, size, s);
    return 0;
}

// Lists each directory (opendir, readdir to the end, closedir). FUSE keeps
// no listing between opens, so every listing reaches the server.
int listAll(const char* root, const char* listFile) {
    const auto paths = readList(root, listFile);
    long long entries = 0, errors = 0;
    const auto t0 = Clock::now();
    for (const auto& p : paths) {
        DIR* d = ::opendir(p.c_str());
        if (!d) {
            ++errors;
            continue;
        }
        errno = 0;
        while (::readdir(d)) ++entries;
        if (errno != 0) ++errors;
        ::closedir(d);
    }
    const double s = secondsSince(t0);
    std::printf("dirs=%zu errors=%lld entries=%lld seconds=%.6f\n", paths.size(), errors, entries, s);
    return 0;
}

int seq(const char* file, const char* bufArg) {
    std::vector<char> buf(parseSize(bufArg));
    const auto t0 = Clock::now();
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    long long bytes = -1;
    if (fd >= 0) {
        bytes = drain(fd, buf.data(), buf.size());
        ::close(fd);
    }
    const double s = secondsSince(t0);
    std::printf("errors=%d bytes=%lld seconds=%.6f\n", bytes < 0 ? 1 : 0, bytes, s);
    return 0;
}

// VmHWM and VmRSS of a process, in kB (-1 when unreadable).
struct Mem {
    long long hwm = -1, rss = -1;
};

Mem memOf(const std::string& pid) {
    Mem m;
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) m.hwm = std::atoll(line.c_str() + 6);
        else if (line.rfind("VmRSS:", 0) == 0) m.rss = std::atoll(line.c_str() + 6);
    }
    return m;
}

// Sets the process's VmHWM back to its current VmRSS, so the next reading is
// the peak of what happens from now on. Returns false where the kernel
// refuses.
bool resetPeak(const std::string& pid) {
    std::ofstream out("/proc/" + pid + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

int hold(const char* file, const char* bufArg, const char* pidArg) {
    const std::string pid = pidArg;
    std::vector<char> buf(parseSize(bufArg));
    const Mem base = memOf(pid);
    const bool reset = resetPeak(pid);
    long long errors = 0;

    const int fd1 = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd1 < 0 || drain(fd1, buf.data(), buf.size()) < 0) ++errors;
    const Mem once = memOf(pid);

    if (reset) resetPeak(pid);
    const int fd2 = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd2 < 0 || drain(fd2, buf.data(), buf.size()) < 0) ++errors;
    // Read the first one again while both are open: both copies are live.
    if (fd1 >= 0 && (::lseek(fd1, 0, SEEK_SET) != 0 || drain(fd1, buf.data(), buf.size()) < 0)) ++errors;
    const Mem twice = memOf(pid);

    if (fd1 >= 0) ::close(fd1);
    if (fd2 >= 0) ::close(fd2);
    ::usleep(200 * 1000);  // release is asynchronous to close
    const Mem after = memOf(pid);
    std::printf(
        "errors=%lld peak_reset=%d base_rss=%lld once_hwm=%lld once_rss=%lld twice_hwm=%lld "
        "twice_rss=%lld after_rss=%lld\n",
        errors, reset ? 1 : 0, base.rss, once.hwm, once.rss, twice.hwm, twice.rss, after.rss);
    return 0;
}

int cmp(const char* rootA, const char* rootB, const char* listFile) {
    const auto a = readList(rootA, listFile);
    const auto b = readList(rootB, listFile);
    long long mismatches = 0, errors = 0;
    std::string first = "-";
    std::string x, y;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (!slurp(a[k], x) || !slurp(b[k], y)) {
            ++errors;
            if (first == "-") first = a[k];
        } else if (x != y) {
            ++mismatches;
            if (first == "-") first = a[k];
        }
    }
    std::printf("files=%zu errors=%lld mismatches=%lld first=%s\n", a.size(), errors, mismatches, first.c_str());
    return 0;
}

int usage() {
    std::cerr << "usage: fsclient orc ROOT LIST BUFSIZE | omc ROOT LIST | stat ROOT LIST | ls ROOT LIST | seq FILE BUFSIZE |\n"
                 "       fsclient hold FILE BUFSIZE PID | cmp ROOT_A ROOT_B LIST\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "orc" && argc == 5) return orc(argv[2], argv[3], argv[4]);
    if (mode == "omc" && argc == 4) return omc(argv[2], argv[3]);
    if (mode == "stat" && argc == 4) return statAll(argv[2], argv[3]);
    if (mode == "ls" && argc == 4) return listAll(argv[2], argv[3]);
    if (mode == "seq" && argc == 4) return seq(argv[2], argv[3]);
    if (mode == "hold" && argc == 5) return hold(argv[2], argv[3], argv[4]);
    if (mode == "cmp" && argc == 5) return cmp(argv[2], argv[3], argv[4]);
    return usage();
}
