// The times of the tree in the rendered-size mode: a template's modification
// and change times are the moment its rendering last changed (an eval that
// leaves its bytes as they were leaves them), a copied file's are its
// source's, a directory's the mount or the last eval that declared a file in
// it. So rsync -a and make see what changed.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using e2e::Exited;

const char* kSite = R"lua(
sk.setSizes("rendered")
sk.opt.word = "hello"
sk.addString("r.txt", "<% opt.word %><% opt.word %><% opt.word %>")
sk.addString("sub/fixed.txt", "never changes\n")
sk.addString("other/fixed.txt", "never changes either\n")
sk.addFile("page.txt.skt", "page.txt")
sk.addFile("data.bin")
)lua";

// Nanoseconds since 1970.
using Ns = long long;

Ns ns(const struct statx_timestamp& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }
Ns nowNs() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

struct Times {
    Ns atime = -1, mtime = -1, ctime = -1;
    friend bool operator==(const Times&, const Times&) = default;
};
void PrintTo(const Times& t, std::ostream* os) {
    *os << "atime " << t.atime << " mtime " << t.mtime << " ctime " << t.ctime;
}

// Waits until the wall clock is in another second than `since`, so that a
// change made now has a later time even for a tool that compares whole
// seconds.
void nextSecond(Ns since) {
    while (nowNs() / 1000000000LL == since / 1000000000LL) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class FileTimes : public e2e::FuseTest {
protected:
    void start() {
        start_ns_ = nowNs();
        m_ = std::make_unique<e2e::Mount>(e2e::MountOptions{
            .files = {{"site.lua", {kSite}}, {"page.txt.skt", {"page of <% opt.word %>\n"}}, {"data.bin", {"data\n"}}}});
        ASSERT_TRUE(m_->waitMounted());
        mounted_ns_ = nowNs();
    }
    void TearDown() override {
        if (m_ && m_->isMounted()) {
            EXPECT_EQ(m_->unmount(), Exited(0)) << m_->stderrText();
        }
    }
    e2e::Mount& m() { return *m_; }

    // The times of `path`, asked of the filesystem past the kernel's cache.
    Times times(const std::string& path) {
        const std::string r = e2e::probe([&] {
            struct statx sx {};
            if (::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) != 0)
                return e2e::errName(errno);
            return std::to_string(ns(sx.stx_atime)) + " " + std::to_string(ns(sx.stx_mtime)) + " " +
                   std::to_string(ns(sx.stx_ctime));
        });
        Times t;
        if (std::sscanf(r.c_str(), "%lld %lld %lld", &t.atime, &t.mtime, &t.ctime) != 3) ADD_FAILURE() << path << ": " << r;
        return t;
    }
    Times mounted(const std::string& rel) { return times(m().path(rel)); }
    Times source(const std::string& rel) { return times(m().workspace().path(rel)); }

    // Runs `code` in an eval; returns when close has returned, which is
    // after the code ran.
    void eval(const std::string& code) {
        ASSERT_EQ(e2e::probe([&] { return e2e::writeChunks(m().path("_skfs/eval"), {code}); }), "0") << code;
        ASSERT_THAT(m().stderrText(), ::testing::Not(::testing::HasSubstr("eval code"))) << code;
    }

    std::unique_ptr<e2e::Mount> m_;
    Ns start_ns_ = 0, mounted_ns_ = 0;
};

// The case that size and a time of 0 get wrong: the second rsync -a copies
// the new bytes of a file that kept its length.
TEST_F(FileTimes, RsyncCopiesAChangeThatKeepsTheLength) {
    if (!e2e::haveProgram("rsync")) GTEST_SKIP() << "rsync is not installed";
    start();
    const auto rsync = [&] {
        auto r = m().run({"rsync", "-a", "--exclude=_skfs", m().path() + "/", m().workspace().path("out") + "/"});
        EXPECT_EQ(r.status, Exited(0)) << r.err;
        return e2e::probe([&] { return e2e::readAll(m().workspace().path("out/r.txt")); });
    };
    ASSERT_EQ(rsync(), "hellohellohello");
    nextSecond(nowNs());
    eval("sk.opt.word = 'world'");
    EXPECT_EQ(rsync(), "worldworldworld");
    EXPECT_EQ(source("out/r.txt").mtime / 1000000000LL, mounted("r.txt").mtime / 1000000000LL);
}

TEST_F(FileTimes, ATemplateKeepsItsTimesUntilItsRenderingChanges) {
    start();
    const Times first = mounted("r.txt");
    EXPECT_GE(first.mtime, start_ns_);
    EXPECT_LE(first.mtime, mounted_ns_);
    EXPECT_EQ(first.ctime, first.mtime);
    EXPECT_EQ(first.atime, first.mtime);
    nextSecond(mounted_ns_);
    // Evals that leave the bytes as they were, one of them rendering the
    // template to the same bytes with other options.
    eval("");
    eval("sk.opt.unused = 1");
    eval("sk.opt.word = 'hel' .. 'lo'");
    EXPECT_EQ(mounted("r.txt"), first);
    EXPECT_EQ(mounted("sub/fixed.txt"), mounted("other/fixed.txt"));

    const Ns before = nowNs();
    eval("sk.opt.word = 'world'");
    const Ns after = nowNs();
    const Times changed = mounted("r.txt");
    EXPECT_GE(changed.mtime, before);
    EXPECT_LE(changed.mtime, after);
    EXPECT_EQ(changed.ctime, changed.mtime);
    // Another template, which the eval did not change.
    EXPECT_LT(mounted("sub/fixed.txt").mtime, before);
    // Back to the first bytes is a change too.
    eval("sk.opt.word = 'hello'");
    EXPECT_GT(mounted("r.txt").mtime, changed.mtime);
}

// A template file's source edited on disk: its rendering changed when the
// source did.
TEST_F(FileTimes, AnEditedTemplateSourceGivesItsTime) {
    start();
    const Times first = mounted("page.txt");
    nextSecond(mounted_ns_);
    m().workspace().write({{"page.txt.skt", {"another page of <% opt.word %>\n"}}});
    const Times edited = source("page.txt.skt");
    ASSERT_GT(edited.mtime, first.mtime);
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m().path("page.txt")); }), "another page of hello\n");
    EXPECT_EQ(mounted("page.txt").mtime, edited.mtime);
}

TEST_F(FileTimes, ACopyHasItsSourcesTimes) {
    start();
    const Times src = source("data.bin");
    const Times copy = mounted("data.bin");
    EXPECT_EQ(copy.mtime, src.mtime);
    EXPECT_EQ(copy.ctime, src.ctime);
    // Edited, with a time set by hand: the next lookup shows it.
    m().workspace().write({{"data.bin", {"other data\n"}}});
    ASSERT_EQ(m().run({"touch", "-m", "-d", "@1234567890", m().workspace().path("data.bin")}).status, Exited(0));
    eval("");
    const Times touched = mounted("data.bin");
    EXPECT_EQ(touched.mtime, 1234567890LL * 1000000000LL);
    EXPECT_EQ(touched.ctime, source("data.bin").ctime);
}

TEST_F(FileTimes, ADirectoryHasTheTimeOfTheLastEvalThatDeclaredAFileInIt) {
    start();
    for (const char* dir : {"", "sub", "other"}) {
        SCOPED_TRACE(dir);
        const Times t = mounted(dir);
        EXPECT_GE(t.mtime, start_ns_);
        EXPECT_LE(t.mtime, mounted_ns_);
        EXPECT_EQ(t.ctime, t.mtime);
    }
    const Times other = mounted("other");
    nextSecond(mounted_ns_);
    const Ns before = nowNs();
    eval("sk.addString('sub/new.txt', 'new')");
    const Ns after = nowNs();
    const Times sub = mounted("sub");
    EXPECT_GE(sub.mtime, before);
    EXPECT_LE(sub.mtime, after);
    EXPECT_EQ(mounted("other"), other);
}

// The default mode renders nothing at a stat, so it cannot tell when a
// rendering changed: every time stays 0.
TEST_F(FileTimes, TheDefaultModeReportsZero) {
    start();
    eval("sk.setSizes('zero')");
    for (const char* p : {"r.txt", "data.bin", "sub", ""}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(mounted(p), (Times{0, 0, 0}));
    }
}

}  // namespace
