// A file open across an eval, in the rendered-size mode: whatever way a
// program reads it, every read returns bytes of the one rendering that the
// open serves (the one from before the eval), at that rendering's offsets,
// never a zero byte it does not hold nor a cut at the new length; an open
// made after the eval serves the new rendering. Each row of the table is a
// way of reading, each column a change of the length (grown, shrunk, kept,
// within a page and across pages).
//
// Each rendering is a kernel inode of its own, read through its own page
// cache up to its own size: a mapping, sendfile and splice of an open made
// before the eval read the old rendering whole, as read(2) does.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::Exited;

const char* kSite = R"lua(
sk.setSizes("rendered")
sk.opt.text = "start"
sk.addString("f.txt", "<% opt.text %>")
)lua";

// A rendering: `unit` repeated `count` times.
struct Text {
    const char* unit;
    int count;
    std::string bytes() const {
        std::string s;
        for (int k = 0; k < count; ++k) s += unit;
        return s;
    }
    std::string code() const {
        return "sk.opt.text = string.rep('" + std::string(unit) + "', " + std::to_string(count) + ")";
    }
};

struct Change {
    const char* name;
    Text before, after;
};

const Change kChanges[] = {
    {"grown", {"abcde", 1}, {"ABCDEFGHIJKLMNOPQRSTU", 1}},
    {"shrunk", {"abcdefghijklmnopqrstu", 1}, {"ABCDE", 1}},
    {"kept", {"hello", 1}, {"world", 1}},
    {"grown across pages", {"old-", 2250}, {"NEW+", 5000}},
    {"shrunk across pages", {"old-", 5000}, {"NEW+", 2250}},
    {"kept across pages", {"old-", 2500}, {"NEW+", 2500}},
};

// Zero bytes shown, and long texts cut, so that a failure reads well.
std::string shown(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    if (out.size() > 120) out = out.substr(0, 60) + "...(" + std::to_string(s.size()) + " bytes)..." + out.substr(out.size() - 40);
    return out;
}

// Everything that `fd` reads from its offset to the end, `piece` bytes per
// read(2).
std::string readRest(int fd, std::size_t piece = 1 << 16) {
    std::string out;
    std::vector<char> buf(piece);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return out + "!read " + e2e::errName(errno);
        if (n == 0) return out;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Runs `argv` with standard output captured; the descriptors of the caller
// that are not close-on-exec stay open in it.
std::string output(const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "!pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(p[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(p[1]);
    std::string out = readRest(p[0]);
    ::close(p[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) out += "!status " + std::to_string(ws);
    return out;
}

// What a row's reading sees of the file: the open `fd` was made before the
// eval, with the size `size_at_open`.
struct Opened {
    int fd;
    std::size_t size_at_open;
    std::string path;
    void* map = nullptr;  // a mapping made before the eval
};

std::string mapped(const Opened& o, int flags) {
    void* p = ::mmap(nullptr, o.size_at_open, PROT_READ, flags, o.fd, 0);
    if (p == MAP_FAILED) return "!mmap " + e2e::errName(errno);
    std::string s(static_cast<const char*>(p), o.size_at_open);
    ::munmap(p, o.size_at_open);
    return s;
}

// The whole file through sendfile(2) into memory, from the open's offset 0.
std::string sent(int fd) {
    const int out = ::memfd_create("copy", MFD_CLOEXEC);
    if (out < 0) return "!memfd";
    off_t off = 0;
    for (;;) {
        const ssize_t n = ::sendfile(out, fd, &off, 1 << 20);
        if (n < 0) {
            ::close(out);
            return "!sendfile " + e2e::errName(errno);
        }
        if (n == 0) break;
    }
    ::lseek(out, 0, SEEK_SET);
    std::string s = readRest(out);
    ::close(out);
    return s;
}

std::string python() { return e2e::haveProgram("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

struct Way {
    const char* name;
    // Done before the eval (may be empty): e.g. the first read of a reader
    // that goes on after it, or a mapping.
    std::function<std::string(Opened&)> before;
    // Done after the eval and another process's stat.
    std::function<std::string(Opened&)> after;
    bool new_open;  // reads through an open made after the eval: the new rendering
};

const std::vector<Way>& ways() {
    static const std::vector<Way> w = {
        {"read after fstat", nullptr,
         [](Opened& o) {
             struct stat st {};
             if (::fstat(o.fd, &st) != 0) return std::string("!fstat");
             return readRest(o.fd, static_cast<std::size_t>(st.st_size) + 1);
         },
         false},
        {"read of exactly the size fstat gives, then to the end", nullptr,
         [](Opened& o) {
             struct stat st {};
             if (::fstat(o.fd, &st) != 0) return std::string("!fstat");
             std::string s(static_cast<std::size_t>(st.st_size), '\0');
             const ssize_t n = ::read(o.fd, s.data(), s.size());
             if (n < 0) return "!read " + e2e::errName(errno);
             s.resize(static_cast<std::size_t>(n));
             return s + readRest(o.fd);
         },
         false},
        {"reads of 7 bytes, begun before the eval",
         [](Opened& o) {
             std::string s(7, '\0');
             const ssize_t n = ::read(o.fd, s.data(), s.size());
             s.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
             return s;
         },
         [](Opened& o) { return readRest(o.fd, 7); }, false},
        {"pread at 0, twice",
         nullptr,
         [](Opened& o) {
             std::string out;
             for (int k = 0; k < 2; ++k) {
                 std::string s(o.size_at_open + 4096, '\0');
                 const ssize_t n = ::pread(o.fd, s.data(), s.size(), 0);
                 if (n < 0) return "!pread " + e2e::errName(errno);
                 s.resize(static_cast<std::size_t>(n));
                 if (k == 1 && s != out) return out + "!second pread: " + s;
                 out = s;
             }
             return out;
         },
         false},
        {"pread at 0 after a whole read before the eval",
         [](Opened& o) { return readRest(o.fd).empty() ? std::string("!empty") : std::string(); },
         [](Opened& o) {
             std::string s(o.size_at_open + 4096, '\0');
             const ssize_t n = ::pread(o.fd, s.data(), s.size(), 0);
             if (n < 0) return "!pread " + e2e::errName(errno);
             s.resize(static_cast<std::size_t>(n));
             return s;
         },
         false},
        {"mmap MAP_SHARED after the eval", nullptr, [](Opened& o) { return mapped(o, MAP_SHARED); }, false},
        {"mmap MAP_PRIVATE after the eval", nullptr, [](Opened& o) { return mapped(o, MAP_PRIVATE); }, false},
        {"a mapping made before the eval, read after it",
         [](Opened& o) {
             void* p = ::mmap(nullptr, o.size_at_open, PROT_READ, MAP_SHARED, o.fd, 0);
             if (p == MAP_FAILED) return "!mmap " + e2e::errName(errno);
             o.map = p;
             return std::string();
         },
         [](Opened& o) {
             if (!o.map) return std::string();
             std::string s(static_cast<const char*>(o.map), o.size_at_open);
             ::munmap(o.map, o.size_at_open);
             return s;
         },
         false},
        {"sendfile", nullptr, [](Opened& o) { return sent(o.fd); }, false},
        {"splice into a pipe", nullptr,
         [](Opened& o) {
             int p[2];
             if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::string("!pipe");
             ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
             std::string s;
             loff_t off = 0;
             for (;;) {
                 const ssize_t n = ::splice(o.fd, &off, p[1], nullptr, 1 << 16, 0);
                 if (n < 0) {
                     s += "!splice " + e2e::errName(errno);
                     break;
                 }
                 if (n == 0) break;
                 std::string part(static_cast<std::size_t>(n), '\0');
                 if (::read(p[0], part.data(), part.size()) != n) return s + "!pipe read";
                 s += part;
             }
             ::close(p[0]);
             ::close(p[1]);
             return s;
         },
         false},
        {"Python read() of the open descriptor", nullptr,
         [](Opened& o) {
             return output({python(), "-c",
                            "import os, sys\n"
                            "sys.stdout.buffer.write(os.fdopen(int(sys.argv[1]), 'rb').read())\n",
                            std::to_string(o.fd)});
         },
         false},
        {"Python open().read()", nullptr,
         [](Opened& o) {
             return output({python(), "-c",
                            "import sys\n"
                            "with open(sys.argv[1], 'rb') as f: sys.stdout.buffer.write(f.read())\n",
                            o.path});
         },
         true},
        {"cp", nullptr, [](Opened& o) { return output({"sh", "-c", "t=$(mktemp) && cp \"$0\" \"$t\" && cat \"$t\" && rm -f \"$t\"", o.path}); }, true},
        {"cp, after the open had the page cache filled by sendfile before the eval",
         [](Opened& o) { return sent(o.fd).empty() ? std::string("!empty") : std::string(); },
         [](Opened& o) { return output({"sh", "-c", "t=$(mktemp) && cp \"$0\" \"$t\" && cat \"$t\" && rm -f \"$t\"", o.path}); },
         true},
        {"a new open read after fstat", nullptr,
         [](Opened& o) {
             const int fd = ::open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) return std::string("!open");
             struct stat st {};
             ::fstat(fd, &st);
             std::string s = readRest(fd, static_cast<std::size_t>(st.st_size));
             ::close(fd);
             return s;
         },
         true},
    };
    return w;
}

class OpenAcrossEval : public e2e::FuseTest {};

TEST_F(OpenAcrossEval, EveryReadIsTheRenderingOfItsOpen) {
    e2e::Mount m({.files = {{"site.lua", {kSite}}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string file = m.path("f.txt");
    const std::string evalFile = m.path("_skfs/eval");

    for (const Change& change : kChanges) {
        for (const Way& way : ways()) {
            SCOPED_TRACE(std::string(way.name) + ", " + change.name);
            const std::string before = change.before.bytes(), after = change.after.bytes();
            ASSERT_EQ(e2e::probe([&] { return e2e::writeChunks(evalFile, {change.before.code()}); }), "0");
            const std::string got = e2e::probe([&]() -> std::string {
                // Not close-on-exec: Python reads it.
                Opened o{::open(file.c_str(), O_RDONLY), 0, file, nullptr};
                struct stat st {};
                if (o.fd < 0 || ::fstat(o.fd, &st) != 0) return "!open";
                o.size_at_open = static_cast<std::size_t>(st.st_size);
                if (o.size_at_open != before.size()) return "!size at open " + std::to_string(st.st_size);
                std::string head = way.before ? way.before(o) : "";
                const std::string ran = e2e::writeChunks(evalFile, {change.after.code()});
                if (ran != "0") return "!eval " + ran;
                // Another process's stat gives the kernel the new size.
                const pid_t pid = ::fork();
                if (pid == 0) {
                    struct stat other {};
                    ::_exit(::stat(file.c_str(), &other) == 0 && other.st_size == static_cast<off_t>(after.size())
                                ? 0
                                : 1);
                }
                int ws = 0;
                ::waitpid(pid, &ws, 0);
                if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) head += "!the other stat did not see the new size ";
                return head + way.after(o);
            });
            const std::string& want = way.new_open ? after : before;
            EXPECT_EQ(shown(got), shown(want));
        }
    }
    // An open now reads the last rendering whole.
    EXPECT_EQ(shown(e2e::probe([&] { return e2e::readAll(file); })), shown(kChanges[std::size(kChanges) - 1].after.bytes()));
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// A source edited on disk with no eval between: a descriptor opened before
// reads its rendering whole, by read and by a mapping, with its size; an
// open after it (which meets the kernel's entry of the old rendering)
// reads the new one, and stat shows it.
TEST_F(OpenAcrossEval, ASourceEditedUnderAnOpenDescriptor) {
    const std::string before(5000, 'o'), after = std::string(7000, 'N') + "end\n";
    e2e::Mount m({.files = {{"site.lua", {"sk.setSizes('rendered')\nsk.addFile('data.txt')\n"}}, {"data.txt", {before}}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string file = m.path("data.txt");
    const std::string got = e2e::probe([&]() -> std::string {
        const int old_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (old_fd < 0) return "!open";
        m.workspace().write({{"data.txt", {after}}});
        const int new_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (new_fd < 0) return "!second open " + e2e::errName(errno);
        struct stat old_st {}, new_st {}, path_st {};
        ::fstat(old_fd, &old_st);
        ::fstat(new_fd, &new_st);
        ::stat(file.c_str(), &path_st);
        std::string out = std::to_string(old_st.st_size) + " " + std::to_string(new_st.st_size) + " " +
                          std::to_string(path_st.st_size) + "|";
        Opened o{old_fd, static_cast<std::size_t>(old_st.st_size), file, nullptr};
        out += (readRest(old_fd) == before ? "old read ok" : "old read WRONG") + std::string("|");
        out += (mapped(o, MAP_SHARED) == before ? "old map ok" : "old map WRONG") + std::string("|");
        out += readRest(new_fd) == after ? "new read ok" : "new read WRONG";
        ::close(old_fd);
        ::close(new_fd);
        return out;
    });
    EXPECT_EQ(got, "5000 7004 7004|old read ok|old map ok|new read ok");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

}  // namespace
