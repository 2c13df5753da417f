// Opening and reading declared files through the kernel: whole reads, reads
// at offsets, independent opens, generation failures, access modes, the
// limit of 512 open files, and sources that are not regular files.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;

class Files : public e2e::FuseTest {};

// "n=<bytes read>:<bytes>" for each pread of `size` bytes at the offsets.
std::string preads(const std::string& path, std::size_t size, const std::vector<off_t>& offsets) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "!" + e2e::errName(errno);
    std::string out;
    std::vector<char> buf(size);
    for (off_t off : offsets) {
        const ssize_t n = ::pread(fd, buf.data(), size, off);
        out += "@" + std::to_string(off) + " ";
        out += n < 0 ? e2e::errName(errno)
                     : std::to_string(n) + ":" + std::string(buf.data(), static_cast<std::size_t>(n));
        out += ";";
    }
    ::close(fd);
    return out;
}

TEST_F(Files, CatAndReadsAtOffsets) {
    e2e::Mount m({.files = {
                      {"site.lua",
                       {"sk.opt.n = 7\nsk.addString('ten', '01234<% opt.n - 2 %>6789')\n"
                        "sk.addFile('blob.bin')\n"}},
                      {"blob.bin", {std::string("a\0b\0c", 5) + std::string(70000, 'z')}},
                  }});
    ASSERT_TRUE(m.waitMounted());
    auto cat = m.run({"cat", m.path("ten")});
    EXPECT_EQ(cat.status, Exited(0));
    EXPECT_EQ(cat.out, "0123456789");
    EXPECT_EQ(e2e::probe([&] {
                  return preads(m.path("ten"), 4096, {0, 10, 5, 9, 11, 1 << 20});
              }),
              "@0 10:0123456789;@10 0:;@5 5:56789;@9 1:9;@11 0:;@1048576 0:;");
    EXPECT_EQ(e2e::probe([&] { return preads(m.path("ten"), 3, {2, 8}); }), "@2 3:234;@8 2:89;");
    // A copied file larger than one read request, NUL bytes and all.
    auto cmp = m.sh("cmp " + m.path("blob.bin") + " blob.bin");
    EXPECT_EQ(cmp.status, Exited(0)) << cmp.out << cmp.err;
    EXPECT_EQ(m.unmount(), Exited(0));
}

// Every open renders afresh into its own slot; closing one leaves the other
// readable with what it got.
TEST_F(Files, TwoOpensRenderIndependently) {
    e2e::Mount m(
        {.files = {{"site.lua", {"sk.addString('count', '<! _G.runs = (_G.runs or 0) + 1 !>run <% runs %>')"}}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string p = m.path("count");
    // The first run is getattr's, to learn the mode.
    auto r = e2e::probe([&] {
        const int a = ::open(p.c_str(), O_RDONLY);
        const int b = ::open(p.c_str(), O_RDONLY);
        if (a < 0 || b < 0) return std::string("open failed");
        char buf[64];
        std::string out;
        ssize_t n = ::pread(b, buf, sizeof buf, 0);
        out += std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))) + "|";
        ::close(b);
        n = ::pread(a, buf, sizeof buf, 0);
        out += std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        ::close(a);
        return out;
    });
    EXPECT_EQ(r, "run 3|run 2");
    EXPECT_EQ(m.unmount(), Exited(0));
}

TEST_F(Files, FailingTemplateGivesEpermAndBothLogLines) {
    // Renders fine for getattr, then fails on every later run.
    e2e::Mount m({.files = {{"site.lua",
                             {"sk.addString('flaky', "
                              "'<! _G.runs = (_G.runs or 0) + 1; if runs > 1 then error(\"run \" .. runs) end !>ok')\n"
                              "sk.addString('fine', 'fine')\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path("flaky")); }), "file 444 nlink=1 size=0");
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("flaky")); }), "!EPERM");
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("fine")); }), "fine");
    EXPECT_EQ(m.unmount(), Exited(0));
    const auto log = m.stderrLines();
    EXPECT_THAT(log, Contains("E: failed to run template: [string \"flaky\"]:1: run 2"));
    EXPECT_THAT(log, Contains("E: generating 'flaky': error.RunTemplate"));
}

TEST_F(Files, AccessModes) {
    e2e::Mount m({.files = {{"site.lua", {"sk.addString('t', 'x')\nsk.addFile('c.txt')\n"}}, {"c.txt", {"c", 0644}}}});
    ASSERT_TRUE(m.waitMounted());
    struct Row {
        const char* path;
        int flags;
        const char* result;
    } rows[] = {
        {"t", O_RDONLY, "0"},
        {"t", O_WRONLY, "EACCES"},
        {"t", O_RDWR, "EACCES"},
        {"c.txt", O_WRONLY | O_APPEND, "EACCES"},
        {"_skfs/eval", O_RDONLY, "EACCES"},
        {"_skfs/eval", O_RDWR, "EACCES"},
        {"_skfs/eval", O_WRONLY, "0"},
        {"missing", O_RDONLY, "ENOENT"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " flags " + std::to_string(r.flags));
        EXPECT_EQ(e2e::probe([&] { return e2e::openError(m.path(r.path), r.flags); }), r.result);
    }
    // Through a program: the shell's redirection into a declared file.
    auto sh = m.sh("echo x > " + m.path("t"));
    EXPECT_NE(sh.status, Exited(0));
    EXPECT_THAT(sh.err, HasSubstr("Permission denied"));
    EXPECT_EQ(m.unmount(), Exited(0));
}

// 512 open files fill every slot: the next open fails with ENFILE whatever
// the path, and a close frees a slot for the next open at once.
TEST_F(Files, FiveHundredTwelveOpenFiles) {
    e2e::Mount m({.files = {{"site.lua", {"sk.addString('t', 'x')\nsk.addString('u', 'y')\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string t = m.path("t"), u = m.path("u"), ev = m.path("_skfs/eval");
    auto r = e2e::probe(
        [&] {
            struct rlimit rl {};
            ::getrlimit(RLIMIT_NOFILE, &rl);
            if (rl.rlim_cur < 1024) {
                rl.rlim_cur = std::min<rlim_t>(1024, rl.rlim_max);
                if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("cannot raise RLIMIT_NOFILE");
            }
            std::vector<int> fds;
            for (int i = 0; i < 512; ++i) {
                const int fd = ::open(t.c_str(), O_RDONLY);
                if (fd < 0) return "open " + std::to_string(i) + ": " + e2e::errName(errno);
                fds.push_back(fd);
            }
            std::string out = "full:";
            out += " t=" + e2e::openError(t, O_RDONLY);
            out += " u=" + e2e::openError(u, O_RDONLY);
            out += " eval=" + e2e::openError(ev, O_WRONLY);
            ::close(fds[100]);
            // The release travels after the close; a new open queues behind it.
            const int again = ::open(u.c_str(), O_RDONLY);
            out += " reopen=" + std::string(again >= 0 ? "0" : e2e::errName(errno));
            char c = 0;
            const ssize_t got = again >= 0 ? ::read(again, &c, 1) : -1;
            out += " read=" + std::to_string(got) + std::string(1, c);
            out += " next=" + e2e::openError(t, O_RDONLY);
            for (int fd : fds) ::close(fd);
            if (again >= 0) ::close(again);
            return out;
        },
        std::chrono::seconds(30));
    EXPECT_EQ(r, "full: t=ENFILE u=ENFILE eval=ENFILE reopen=0 read=1y next=ENFILE");
    // Every slot came back.
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(t); }), "x");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// Sources that are not regular files are refused at open, promptly: a FIFO
// without a writer would otherwise block the only request loop, /dev/zero
// would never end.
TEST_F(Files, SourcesThatAreNotRegularFiles) {
    e2e::Mount m({.files = {{"site.lua",
                             {"sk.addFile('fifo')\nsk.addFile('/dev/zero', 'zero')\n"
                              "sk.addFile('adir')\nsk.addFile('pipe.skt')\nsk.addString('ok', 'still here')\n"}}}});
    ASSERT_EQ(::mkfifo(m.workspace().path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(m.workspace().path("pipe.skt").c_str(), 0644), 0);
    m.workspace().mkdir("adir");
    ASSERT_TRUE(m.waitMounted());
    // A copied directory shows the size its source has, which depends on the
    // filesystem of the work directory (4096 on ext4, 40 on tmpfs, 0 on btrfs).
    struct stat dir {};
    ASSERT_EQ(::stat(m.workspace().path("adir").c_str(), &dir), 0);
    const std::string adirStat = "file 555 nlink=1 size=" + std::to_string(dir.st_size);
    struct Row {
        const char* path;
        std::string stat;
        const char* read;
    } rows[] = {
        {"fifo", "file 444 nlink=1 size=0", "!EPERM"},
        {"zero", "file 444 nlink=1 size=0", "!EPERM"},
        {"adir", adirStat, "!EPERM"},
        // A template's attributes come from rendering it, which fails.
        {"pipe", "EIO", "!EIO"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m.path(r.path)); }), r.stat);
        EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path(r.path)); }), r.read);
        EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("ok")); }), "still here");
    }
    EXPECT_EQ(m.unmount(), Exited(0));
    const auto log = m.stderrLines();
    EXPECT_THAT(log, Contains("E: generating 'fifo': error.NotRegularFile"));
    EXPECT_THAT(log, Contains("E: generating 'zero': error.NotRegularFile"));
    EXPECT_THAT(log, Contains("E: generating 'adir': error.IsDir"));
    EXPECT_THAT(log, Contains("E: getting file meta: error.NotRegularFile"));
}

}  // namespace
