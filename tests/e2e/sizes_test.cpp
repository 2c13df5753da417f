// The rendered-size mode through the kernel, with the programs that trust a
// file's size: bash, tar, rsync, Python's shutil, cmp, mmap, file and git
// read rendered files whole, and see the change an eval makes at once.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using e2e::Exited;
using ::testing::HasSubstr;
using ::testing::Not;

// Three lines of the rc file per name, so that a longer name makes a longer
// file.
const char* kSite = R"lua(
sk.opt.name = "world"
sk.opt.count = 3
local rc = "GREETING='hello <% opt.name %>'\nCOUNT=<% opt.count %>\n"
sk.addString("rc.sh", rc)
sk.addString("same.sh", rc)
sk.addFile("page.txt.skt", "page.txt")
sk.addFile("data.bin")
sk.addFile("big.bin")
sk.addString("sub/deep.conf", "<! for i = 1, opt.count do !>entry <% i %> for <% opt.name %>\n<! end !>")
-- About 150 KB of shell, which counts its own lines.
sk.addString("big.sh", "n=0\n<! for i = 1, 3300 do !>n=$((n + 1)) # line <% i %> of a rendered script\n<! end !>echo \"$n lines for <% opt.name %>\"\n")
)lua";

std::string blob(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

// Every file of the mount but the eval file, for the shell.
constexpr const char* kFiles = "rc.sh same.sh page.txt data.bin big.bin sub/deep.conf big.sh";

class Sizes : public e2e::FuseTest {
protected:
    void start(bool rendered = true) {
        m_ = std::make_unique<e2e::Mount>(e2e::MountOptions{
            .files = {{"site.lua", {std::string(rendered ? "sk.setSizes('rendered')\n" : "") + kSite}},
                      {"page.txt.skt", {"page for <% opt.name %>\n"}},
                      {"data.bin", {blob(5000, 1)}},
                      // A large file, read in many requests.
                      {"big.bin", {blob(300 * 1024 + 7, 2)}}},
            .skarnfileArg = "site.lua"});
        ASSERT_TRUE(m_->waitMounted());
    }
    void TearDown() override {
        if (m_ && m_->isMounted()) {
            EXPECT_EQ(m_->unmount(), Exited(0)) << m_->stderrText();
        }
    }
    e2e::Mount& m() { return *m_; }

    // `sh -c` in the test's directory, where mnt/ is the mount.
    e2e::RunResult sh(const std::string& command, e2e::Millis timeout = e2e::kRunTimeout) {
        return m().run({"env", "LC_ALL=C", "sh", "-c", command}, timeout);
    }
    // Runs `code` as `echo code > mnt/_skfs/eval` would, and waits until it
    // has run: the kernel sends the release that runs it as close returns,
    // and a request forced through to the filesystem is served after it.
    void eval(const std::string& code) {
        auto r = sh("echo " + e2e::shellQuoted(code) + " > mnt/_skfs/eval");
        ASSERT_EQ(r.status, Exited(0)) << r.err;
        ASSERT_EQ(e2e::probe([&] { return e2e::statxSyncLine(m().path("_skfs/eval")); }), "file 644 nlink=1 size=0");
        ASSERT_THAT(m().stderrText(), Not(HasSubstr("eval code"))) << code;
    }
    std::string size(const std::string& rel) {
        return e2e::probe([&] {
            struct stat st {};
            return ::stat(m().path(rel).c_str(), &st) == 0 ? std::to_string(st.st_size) : e2e::errName(errno);
        });
    }
    std::string cat(const std::string& rel) {
        return e2e::probe([&] { return e2e::readAll(m().path(rel)); });
    }

    std::unique_ptr<e2e::Mount> m_;
};

TEST_F(Sizes, BashSourcesARenderedRcFile) {
    start();
    auto r = sh("bash -c '. mnt/rc.sh; echo \"$GREETING $COUNT\"'");
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out, "hello world 3\n");
    // As ~/.bashrc, through a link into the mount.
    auto home = sh("mkdir home && ln -s ../mnt/rc.sh home/.bashrc && HOME=$PWD/home bash -i -c 'echo \"$GREETING\"'");
    EXPECT_EQ(home.status, Exited(0)) << home.err;
    EXPECT_EQ(home.out, "hello world\n");
}

// bash reads a script file of unknown length a byte per read; with the true
// size it takes it in a few. Every request is a read of skarnfs's on the
// FUSE device, which /proc counts.
TEST_F(Sizes, BashRunsABigRenderedScriptInAFewRequests) {
    start();
    const auto reads = [&]() -> long {
        std::ifstream io("/proc/" + std::to_string(m().pid()) + "/io");
        std::string key;
        long value = -1;
        while (io >> key >> value)
            if (key == "syscr:") return value;
        return -1;
    };
    const long bytes = std::stol(size("big.sh"));
    ASSERT_GT(bytes, 140000);  // about 150 KB
    ASSERT_LT(bytes, 160000);
    const long before = reads();
    if (before < 0) GTEST_SKIP() << "/proc/PID/io of skarnfs cannot be read here";
    auto r = sh("bash mnt/big.sh");
    const long requests = reads() - before;
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out, "3300 lines for world\n");
    // With a size of 0 it would be one per byte.
    EXPECT_LT(requests, 100) << requests << " requests for " << bytes << " bytes";
}

// tar archives what it stats: the rendered bytes, in full, without a word.
TEST_F(Sizes, TarStoresTheRenderedBytes) {
    start();
    auto r = sh(std::string("tar -cf files.tar -C mnt ") + kFiles +
                " && mkdir out && tar -xf files.tar -C out && for f in " + kFiles +
                "; do cat mnt/$f | cmp - out/$f || exit 1; done");
    EXPECT_EQ(r.status, Exited(0)) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sh("tar -tvf files.tar rc.sh | awk '{print $3}'").out, size("rc.sh") + "\n");
}

TEST_F(Sizes, RsyncCopiesTheRenderedBytes) {
    if (!e2e::haveProgram("rsync")) GTEST_SKIP() << "rsync is not installed (scripts/setup-deps installs it)";
    start();
    auto r = sh(std::string("rsync -a --exclude=_skfs mnt/ out/ && for f in ") + kFiles +
                "; do cat mnt/$f | cmp - out/$f || exit 1; done && test ! -e out/_skfs");
    EXPECT_EQ(r.status, Exited(0)) << r.out << r.err;
}

TEST_F(Sizes, PythonShutilCopiesTheRenderedBytes) {
    if (!e2e::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    start();
    auto r = m().run({"python3", "-c",
                      "import os, shutil, sys\n"
                      "files = sys.argv[1].split()\n"
                      "def read(p):\n"
                      "    with open(p, 'rb') as f: return f.read()\n"
                      "os.makedirs('out/sub')\n"
                      "for f in files:\n"
                      "    for name, copy in (('copy', shutil.copy), ('copy2', shutil.copy2),\n"
                      "                       ('copyfile', shutil.copyfile)):\n"
                      "        dst = 'out/' + f + '.' + name\n"
                      "        copy('mnt/' + f, dst)\n"
                      "        assert read(dst) == read('mnt/' + f), (name, f)\n"
                      "shutil.copytree('mnt', 'tree', ignore=shutil.ignore_patterns('_skfs'))\n"
                      "for f in files:\n"
                      "    assert read('tree/' + f) == read('mnt/' + f), ('copytree', f)\n"
                      "assert not os.path.exists('tree/_skfs')\n"
                      "print('copied', len(files))\n",
                      kFiles});
    EXPECT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out, "copied 7\n");
}

TEST_F(Sizes, CmpAndMmapSeeTheContent) {
    start();
    auto same = sh("cmp -s mnt/rc.sh mnt/same.sh && cat mnt/rc.sh > rc.copy && cmp -s mnt/rc.sh rc.copy");
    EXPECT_EQ(same.status, Exited(0)) << same.err;
    EXPECT_EQ(sh("cmp -s mnt/rc.sh mnt/page.txt").status, Exited(1));
    // A shared mapping: the file is read through the page cache, on every
    // kernel.
    const std::string mapped = "entry 1 for world\nentry 2 for world\nentry 3 for world\n";
    EXPECT_EQ(e2e::probe([&] {
                  const int fd = ::open(m().path("sub/deep.conf").c_str(), O_RDONLY);
                  struct stat st {};
                  if (fd < 0 || ::fstat(fd, &st) != 0) return std::string("open failed");
                  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
                  ::close(fd);
                  if (p == MAP_FAILED) return "mmap: " + e2e::errName(errno);
                  std::string s(static_cast<const char*>(p), static_cast<std::size_t>(st.st_size));
                  ::munmap(p, static_cast<std::size_t>(st.st_size));
                  return s;
              }),
              mapped);
}

TEST_F(Sizes, FileRecognisesTheContent) {
    if (!e2e::haveProgram("file")) GTEST_SKIP() << "file is not installed (scripts/setup-deps installs it)";
    start();
    auto r = sh("file -b mnt/rc.sh");
    EXPECT_EQ(r.out, "ASCII text\n") << r.err;
}

TEST_F(Sizes, GitDiffSeesTheContent) {
    if (!e2e::haveProgram("git")) GTEST_SKIP() << "git is not installed (scripts/setup-deps installs it)";
    start();
    auto diff = sh("git diff --no-index --numstat /dev/null mnt/sub/deep.conf");
    EXPECT_EQ(diff.status, Exited(1)) << diff.err;  // 1: they differ
    EXPECT_THAT(diff.out, ::testing::StartsWith("3\t0\t"));
}

// An eval that changes the length of files: the next stat, source and tar,
// each from another process, see the new content, though the kernel had
// the old sizes for another 30 s.
TEST_F(Sizes, AnEvalThatChangesALengthIsSeenAtOnce) {
    start();
    ASSERT_EQ(sh("bash -c '. mnt/rc.sh; echo \"$GREETING\"'").out, "hello world\n");
    ASSERT_EQ(sh("tar -cf - -C mnt sub/deep.conf | tar -xOf -").out,
              "entry 1 for world\nentry 2 for world\nentry 3 for world\n");
    // Last, since a read makes the kernel ask for the attributes again at
    // the next stat (for the access time): now it holds them.
    const std::string before = size("rc.sh");
    ASSERT_EQ(size("sub/deep.conf"), "54");
    eval("sk.opt.name = 'everyone in the world'; sk.opt.count = 2");
    EXPECT_EQ(size("rc.sh"), std::to_string(std::stoul(before) + 16));
    auto sourced = sh("bash -c '. mnt/rc.sh; echo \"$GREETING $COUNT\"'");
    EXPECT_EQ(sourced.out, "hello everyone in the world 2\n") << sourced.err;
    auto tar = sh("tar -cf - -C mnt sub/deep.conf | tar -xOf -");
    EXPECT_EQ(tar.out, "entry 1 for everyone in the world\nentry 2 for everyone in the world\n") << tar.err;
}

// A file held open during the eval: the kernel drops its attributes all the
// same (by inode, without touching its pages), so the next stat sees the
// new size; the open file still reads its own bytes, all of them.
TEST_F(Sizes, AnEvalReachesFilesHeldOpen) {
    start();
    const std::string rc = m().path("rc.sh");
    EXPECT_EQ(e2e::probe([&] {
                  const int fd = ::open(rc.c_str(), O_RDONLY);
                  struct stat before {
                  }, after{};
                  if (fd < 0 || ::stat(rc.c_str(), &before) != 0) return std::string("open or stat failed");
                  const std::string code = "sk.opt.name = 'the whole wide world'";
                  std::string r = e2e::writeChunks(m().path("_skfs/eval"), {code});
                  r += " " + e2e::statxSyncLine(m().path("_skfs/eval"));
                  r += " " + std::to_string(before.st_size);
                  if (::stat(rc.c_str(), &after) == 0) r += " " + std::to_string(after.st_size);
                  std::string old(static_cast<std::size_t>(before.st_size), '\0');
                  const ssize_t n = ::read(fd, old.data(), old.size());
                  ::close(fd);
                  if (n >= 0) old.resize(static_cast<std::size_t>(n));
                  return r + " " + old;
              }),
              "0 file 644 nlink=1 size=0 31 46 GREETING='hello world'\nCOUNT=3\n");
    EXPECT_EQ(cat("rc.sh"), "GREETING='hello the whole wide world'\nCOUNT=3\n");
}

// A template is rendered at its first stat and not again, however often it
// is looked up and opened, until an eval.
TEST_F(Sizes, StatRendersATemplateOncePerState) {
    start();
    const auto generated = [&] {
        int n = 0;
        for (const auto& line : m().stderrLines()) n += line == "I: generating rc.sh";
        return n;
    };
    // Forced through to the filesystem, past the kernel's attribute cache.
    for (int k = 0; k < 5; ++k)
        ASSERT_EQ(e2e::probe([&] { return e2e::statxSyncLine(m().path("rc.sh")); }), "file 444 nlink=1 size=31");
    EXPECT_EQ(cat("rc.sh"), "GREETING='hello world'\nCOUNT=3\n");
    EXPECT_EQ(generated(), 1);
    eval("");
    for (int k = 0; k < 5; ++k) ASSERT_EQ(size("rc.sh"), "31");
    EXPECT_EQ(cat("rc.sh"), "GREETING='hello world'\nCOUNT=3\n");
    EXPECT_EQ(generated(), 2);
}

// Switched on and off from eval code: every size changes at once, also of
// the files the kernel looked up while templates reported 0.
TEST_F(Sizes, SwitchingTheModeLiveIsSeenAtOnce) {
    start(false);
    EXPECT_EQ(size("rc.sh"), "0");
    EXPECT_EQ(sh("tar -cf - -C mnt rc.sh | tar -xOf -").out, "");
    eval("sk.setSizes('rendered')");
    EXPECT_EQ(size("rc.sh"), "31");
    EXPECT_EQ(sh("tar -cf - -C mnt rc.sh | tar -xOf -").out, "GREETING='hello world'\nCOUNT=3\n");
    eval("sk.setSizes('zero')");
    EXPECT_EQ(size("rc.sh"), "0");
    EXPECT_EQ(size("data.bin"), "5000");
}

// Sources edited on disk: an open serves the new content at once, and
// after it stat shows its size (the open had the kernel look the path up
// again); an eval, even an empty one, makes every stat see an edit at once,
// before any open.
TEST_F(Sizes, EditedSourcesShowAtTheNextOpenOrEval) {
    start();
    ASSERT_EQ(size("page.txt"), "15");
    ASSERT_EQ(size("data.bin"), "5000");
    m().workspace().write({{"page.txt.skt", {"a longer page for <% opt.name %>\n"}}, {"data.bin", {blob(6000, 3)}}});
    EXPECT_EQ(cat("page.txt"), "a longer page for world\n");
    EXPECT_EQ(size("page.txt"), "24");
    EXPECT_EQ(sh("cat mnt/data.bin | cmp - data.bin").status, Exited(0));
    EXPECT_EQ(size("data.bin"), "6000");
    m().workspace().write({{"page.txt.skt", {"short <% opt.name %>\n"}}, {"data.bin", {blob(4000, 4)}}});
    eval("");
    EXPECT_EQ(size("page.txt"), "12");
    EXPECT_EQ(size("data.bin"), "4000");
    EXPECT_EQ(cat("page.txt"), "short world\n");
    EXPECT_EQ(sh("cat mnt/data.bin | cmp - data.bin").status, Exited(0));
}

}  // namespace
