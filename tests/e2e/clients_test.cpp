// Ordinary programs as clients of a realistic mounted tree: a user's
// dotfiles, a web server site and a deploy script rendered from templates,
// plus files copied as they are (tests/data/clients, with the expected
// output in tests/data/clients_expected).
//
// Templates report size 0 (their content exists only once opened), so
// programs that trust st_size see them empty. The tests pin down which
// common programs do.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ftw.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

using e2e::Exited;
using ::testing::HasSubstr;

const std::string kData = std::string(SKARNFS_SOURCE_DIR) + "/tests/data/";

// Every regular file below `dir`, keyed by its path relative to `dir`
// prefixed with `prefix`, with content and permission bits.
e2e::Files loadTree(const std::string& dir, const std::string& prefix) {
    static e2e::Files* out;
    static std::size_t skip;
    e2e::Files files;
    out = &files;
    skip = dir.size() + 1;
    ::nftw(
        dir.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
            if (type != FTW_F) return 0;
            std::ifstream f(p, std::ios::binary);
            std::stringstream ss;
            ss << f.rdbuf();
            (*out)[std::string(p).substr(skip)] = {ss.str(), static_cast<mode_t>(st->st_mode & 0777)};
            return 0;
        },
        16, FTW_PHYS);
    if (prefix.empty()) return files;
    e2e::Files prefixed;
    for (auto& [k, v] : files) prefixed[prefix + k] = v;
    return prefixed;
}

// The skarn set-up at the workspace root, the expected tree in "expected/",
// and a binary file (made here, not kept in the source tree) in both.
e2e::MountOptions clientSetup() {
    e2e::Files files = loadTree(kData + "clients", "");
    for (auto& [k, v] : loadTree(kData + "clients_expected", "expected/")) files[k] = v;
    std::mt19937 rng(7);
    std::string blob(70000, '\0');
    for (auto& c : blob) c = static_cast<char>(rng() & 0xff);
    files["static/logo.bin"] = {blob};
    files["expected/srv/www/logo.bin"] = {blob};
    return {.files = files};
}

class Clients : public e2e::FuseTest {
protected:
    void SetUp() override {
        e2e::FuseTest::SetUp();
        if (IsSkipped()) return;
        m_ = std::make_unique<e2e::Mount>(clientSetup());
        ASSERT_TRUE(m_->waitMounted());
    }
    void TearDown() override {
        if (m_) {
            EXPECT_EQ(m_->unmount(), Exited(0));
        }
    }
    e2e::Mount& m() { return *m_; }
    std::unique_ptr<e2e::Mount> m_;
};

bool havePython() { return e2e::runShell("python3 -c 'pass'").status == Exited(0); }

// cp reads every file to its end, so the copy is complete; only the eval
// file refuses to be opened for reading.
TEST_F(Clients, CpRecursiveGivesTheExpectedTree) {
    auto cp = m().sh("cp -r mnt out");
    EXPECT_EQ(cp.status, Exited(1));
    EXPECT_EQ(cp.err, "cp: cannot open 'mnt/_skfs/eval' for reading: Permission denied\n");
    auto diff = m().sh("diff -r -x _skfs out expected");
    EXPECT_EQ(diff.status, Exited(0)) << diff.out << diff.err;
    EXPECT_EQ(diff.out, "");
}

// tar believes st_size: copied files arrive whole, templates arrive empty.
TEST_F(Clients, TarTrustsTheReportedSize) {
    auto tar = m().sh("mkdir out && tar -C mnt --exclude=./_skfs -cf - . | tar -C out -xf -");
    ASSERT_EQ(tar.status, Exited(0)) << tar.err;
    EXPECT_EQ(tar.err, "");
    for (const char* copied : {"home/ada/.bashrc", "home/ada/.config/git/ignore", "srv/www/logo.bin"}) {
        SCOPED_TRACE(copied);
        EXPECT_EQ(m().sh(std::string("cmp out/") + copied + " expected/" + copied).status, Exited(0));
    }
    for (const char* tmpl : {"home/ada/.gitconfig", "home/ada/.profile", "etc/motd", "usr/local/bin/deploy",
                             "etc/nginx/sites-enabled/example.conf"}) {
        SCOPED_TRACE(tmpl);
        EXPECT_EQ(
            e2e::probe([&] { return e2e::statLine(m().workspace().path(std::string("out/") + tmpl)); }).substr(0, 4),
            "file");
        EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m().workspace().path(std::string("out/") + tmpl)); }), "");
    }
}

// A Python program that walks the tree and reads every file sees exactly
// the expected tree.
TEST_F(Clients, PythonWalkAndRead) {
    if (!havePython()) GTEST_SKIP() << "python3 is not available";
    const char* walk = R"py(
import hashlib, os, sys
root = sys.argv[1]
for d, dirs, files in os.walk(root):
    dirs[:] = sorted(x for x in dirs if x != '_skfs')
    for f in sorted(files):
        p = os.path.join(d, f)
        with open(p, 'rb') as fh:
            data = fh.read()
        print(os.path.relpath(p, root), len(data), hashlib.sha256(data).hexdigest())
)py";
    m().workspace().write({{"walk.py", {walk}}});
    auto mounted = m().run({"python3", "walk.py", "mnt"});
    auto expected = m().run({"python3", "walk.py", "expected"});
    ASSERT_EQ(mounted.status, Exited(0)) << mounted.err;
    ASSERT_EQ(expected.status, Exited(0)) << expected.err;
    EXPECT_EQ(mounted.out, expected.out);
    EXPECT_EQ(e2e::lines(mounted.out).size(), 8u);
}

// The deploy script is a template that sets mode 755: shown as 0555 and
// run straight from the mount.
TEST_F(Clients, GeneratedScriptRunsFromTheMount) {
    EXPECT_EQ(e2e::probe([&] { return e2e::statLine(m().path("usr/local/bin/deploy")); }), "file 555 nlink=1 size=0");
    auto run = m().run({m().path("usr/local/bin/deploy")});
    EXPECT_EQ(run.status, Exited(0)) << run.err;
    EXPECT_EQ(run.out, "deploying example.org with 4 workers\n");
}

// Programs that read until end of file get the whole content of a
// template; the same command on the expected tree gives the same output.
TEST_F(Clients, ReadingProgramsAgreeWithTheExpectedTree) {
    const char* commands[] = {
        "cat %/etc/motd",
        "head -c 7 %/etc/motd",
        "head -n 2 %/etc/nginx/sites-enabled/example.conf",
        "tail -n 2 %/home/ada/.gitconfig",
        "wc -c < %/etc/nginx/sites-enabled/example.conf",
        "grep -c server %/etc/nginx/sites-enabled/example.conf",
        "sha256sum < %/home/ada/.profile",
        "dd if=%/srv/www/logo.bin bs=1000 skip=3 count=2 status=none | od -An -tx1 | head -n 2",
        "less -FX %/etc/motd",
        "sh %/usr/local/bin/deploy",
    };
    // A program that is not installed leaves its line out, and the test then
    // ends as skipped, naming it, whatever the other lines gave.
    std::string missing;
    for (const std::string c : commands) {
        const std::string program = c.substr(0, c.find(' '));
        if (!e2e::haveProgram(program)) {
            missing += " " + program;
            continue;
        }
        SCOPED_TRACE(c);
        auto subst = [&](const std::string& root) {
            std::string s = c;
            for (auto pos = s.find('%'); pos != std::string::npos; pos = s.find('%')) s.replace(pos, 1, root);
            return s;
        };
        auto mounted = m().sh(subst("mnt"));
        auto expected = m().sh(subst("expected"));
        EXPECT_EQ(mounted.status, Exited(0)) << mounted.err;
        EXPECT_EQ(mounted.out, expected.out);
        EXPECT_NE(mounted.out, "");
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed (scripts/setup-deps installs them):" << missing;
}

// What programs that trust st_size or map files see, measured.
TEST_F(Clients, SizeTrustingAccessToTemplates) {
    if (!havePython()) GTEST_SKIP() << "python3 is not available";
    const char* probe = R"py(
import mmap, os, shutil
def attempt(name, f):
    try:
        print(name, f())
    except (OSError, ValueError) as e:
        print(name, type(e).__name__, getattr(e, 'errno', '') or e)
t, c = 'mnt/etc/motd', 'mnt/srv/www/logo.bin'
attempt('copyfile-template', lambda: (shutil.copyfile(t, 'a'), os.path.getsize('a'))[1])
attempt('copyfile-copied', lambda: (shutil.copyfile(c, 'b'), os.path.getsize('b'))[1])
def sendfile(p):
    src, dst = os.open(p, os.O_RDONLY), os.open('s', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    return os.sendfile(dst, src, 0, 1 << 20)
attempt('sendfile-template', lambda: sendfile(t))
attempt('sendfile-copied', lambda: sendfile(c))
attempt('mmap-template', lambda: len(mmap.mmap(os.open(t, os.O_RDONLY), 0, prot=mmap.PROT_READ)))
attempt('mmap-private-copied', lambda: len(mmap.mmap(os.open(c, os.O_RDONLY), 0, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ)))
attempt('mmap-shared-copied', lambda: len(mmap.mmap(os.open(c, os.O_RDONLY), 0, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ)))
attempt('read-template', lambda: len(open(t, 'rb').read()))
)py";
    m().workspace().write({{"probe.py", {probe}}});
    auto r = m().run({"python3", "probe.py"});
    ASSERT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out,
              "copyfile-template 0\n"  // sendfile stops at the reported size
              "copyfile-copied 70000\n"
              "sendfile-template 0\n"
              "sendfile-copied 70000\n"
              "mmap-template ValueError cannot mmap an empty file\n"
              "mmap-private-copied 70000\n"
              "mmap-shared-copied OSError 19\n"  // ENODEV: no shared maps with direct I/O
              "read-template 29\n");
}

}  // namespace
