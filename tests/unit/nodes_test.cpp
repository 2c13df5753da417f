// The kernel's nodes, driven through the node operations that the FUSE
// shims call, with the orders to drop recorded instead of sent: which node
// a lookup answers in each size mode, what an open of an older node serves
// or refuses, and when a node is freed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"
#include "skfs/mount.hpp"

namespace {

using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Recorder final : skfs::KernelNotifier {
    std::vector<std::uint64_t> dropped;  // attributes
    std::vector<std::string> entries;    // "PARENT/NAME"
    void dropAttributes(std::uint64_t node) noexcept override { dropped.push_back(node); }
    void dropEntry(std::uint64_t parent, std::string_view name) noexcept override {
        entries.push_back(std::to_string(parent) + "/" + std::string(name));
    }
};

struct Opened {
    int rc = 0;
    std::uint64_t fh = 0;
    bool page_cache = false;
};

class Nodes : public ::testing::Test {
protected:
    void mount(const std::string& script) {
        tree_.write("data.txt", "copied bytes\n");
        fs_.emplace(tree_, script);
        ASSERT_TRUE(fs_->ok());
        fs().notifier = &rec_;
    }
    skfs::Mount& fs() { return fs_->fs(); }

    // Looks `path` up from the root, one name at a time, as a path walk.
    skfs::Entry lookup(const std::string& path) {
        std::uint64_t parent = skfs::kRootNode;
        skfs::Entry e;
        std::size_t start = 0;
        for (;;) {
            const std::size_t slash = path.find('/', start);
            const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            e = {};
            EXPECT_EQ(skfs::lookup(fs(), parent, name, &e), 0) << path;
            if (slash == std::string::npos) return e;
            parent = e.node;
            start = slash + 1;
        }
    }
    Opened open(std::uint64_t node, int flags = O_RDONLY) {
        Opened o;
        skfs::OpenReply reply;
        o.rc = skfs::open(fs(), node, flags, skfs::Opener{fs().owner, 0, node}, &reply);
        o.fh = reply.fh;
        o.page_cache = reply.page_cache;
        return o;
    }
    std::string read(const Opened& o) {
        std::string_view bytes;
        EXPECT_GE(skfs::read(fs(), o.fh, 1 << 20, 0, &bytes), 0);
        return std::string(bytes);
    }
    void close(const Opened& o) { EXPECT_EQ(skfs::release(fs(), o.fh), 0); }
    std::uint64_t sizeOf(std::uint64_t node) {
        struct stat st {};
        EXPECT_EQ(skfs::getattr(fs(), node, &st), 0);
        EXPECT_EQ(st.st_ino, node);
        return static_cast<std::uint64_t>(st.st_size);
    }
    void runEval(const std::string& code) {
        const skfs::Entry e = lookup("_skfs/eval");
        const Opened o = open(e.node, O_WRONLY);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(skfs::write(fs(), o.fh, code.data(), code.size()), static_cast<int>(code.size()));
        ASSERT_EQ(skfs::release(fs(), o.fh), 0);
        skfs::forget(fs(), e.node, 1);
    }

    TempTree tree_;
    std::optional<TestFs> fs_;
    Recorder rec_;
};

constexpr const char* kRendered = R"(
sk.setSizes("rendered")
sk.opt.text = "hello"
sk.addString("a.txt", "<% opt.text %>")
sk.addString("d/b.txt", "b")
sk.addFile("data.txt", "c.txt")
)";

TEST_F(Nodes, ZeroModeAnswersOnePathNodeReadByDirectIo) {
    mount("sk.opt.text = 'hello'\nsk.addString('a.txt', '<% opt.text %>')\n");
    const skfs::Entry first = lookup("a.txt");
    EXPECT_FALSE(first.rendering);
    EXPECT_EQ(first.st.st_size, 0);
    runEval("sk.opt.text = 'longer now'");
    const skfs::Entry again = lookup("a.txt");
    EXPECT_EQ(again.node, first.node) << "one node per path";
    const Opened o = open(again.node);
    ASSERT_EQ(o.rc, 0);
    EXPECT_FALSE(o.page_cache);
    EXPECT_EQ(read(o), "longer now");
    close(o);
    EXPECT_THAT(rec_.dropped, IsEmpty());
    EXPECT_THAT(rec_.entries, IsEmpty()) << "a path node's file is read by direct I/O: nothing to drop";
}

TEST_F(Nodes, AnEvalDropsTheEntriesOfTheRenderingsTheKernelHolds) {
    mount(kRendered);
    const skfs::Entry a = lookup("a.txt");
    const skfs::Entry d = lookup("d");
    const skfs::Entry b = lookup("d/b.txt");
    lookup("c.txt");
    runEval("sk.opt.text = 'new'");
    EXPECT_THAT(rec_.entries, ::testing::UnorderedElementsAre("1/a.txt", std::to_string(d.node) + "/b.txt", "1/c.txt"))
        << "every rendering the kernel holds, changed or not: which changed is not known without rendering";
    EXPECT_THAT(rec_.dropped, IsEmpty()) << "the attributes of a rendering never change";
    // What the kernel forgot is not dropped.
    rec_.entries.clear();
    skfs::forget(fs(), b.node, 1);
    skfs::forget(fs(), a.node, 1);
    runEval("sk.opt.text = 'newer'");
    EXPECT_THAT(rec_.entries, ElementsAre("1/c.txt"));
}

TEST_F(Nodes, RenderedModeAnswersANodePerRendering) {
    mount(kRendered);
    const skfs::Entry first = lookup("a.txt");
    EXPECT_TRUE(first.rendering);
    EXPECT_EQ(first.st.st_size, 5);
    EXPECT_EQ(lookup("a.txt").node, first.node) << "nothing changed: the same node";
    const Opened before = open(first.node);
    ASSERT_EQ(before.rc, 0);
    EXPECT_TRUE(before.page_cache);

    // The same length, other bytes: still another rendering.
    runEval("sk.opt.text = 'world'");
    const skfs::Entry same_length = lookup("a.txt");
    EXPECT_NE(same_length.node, first.node);
    runEval("sk.opt.text = 'a longer text'");
    const skfs::Entry grown = lookup("a.txt");
    EXPECT_NE(grown.node, same_length.node);
    EXPECT_EQ(grown.st.st_size, 13);

    // The open made before reads its rendering, and its node keeps its size.
    EXPECT_EQ(read(before), "hello");
    EXPECT_EQ(sizeOf(first.node), 5u);
    const Opened after = open(grown.node);
    ASSERT_EQ(after.rc, 0);
    EXPECT_EQ(read(after), "a longer text");
    close(after);
    // An eval that changes nothing leaves the node.
    runEval("sk.opt.text = 'a longer text'");
    EXPECT_EQ(lookup("a.txt").node, grown.node);
    EXPECT_THAT(rec_.dropped, IsEmpty()) << "a rendering node never changes: nothing to drop";

    // A node lives while the kernel holds it or a file is open.
    close(before);
    ASSERT_NE(skfs::nodeOf(fs(), first.node), nullptr) << "the kernel still holds it";
    skfs::forget(fs(), first.node, 2);
    EXPECT_EQ(skfs::nodeOf(fs(), first.node), nullptr);
    skfs::forget(fs(), same_length.node, 1);
    EXPECT_EQ(skfs::nodeOf(fs(), same_length.node), nullptr);
    skfs::forget(fs(), grown.node, 3);
    EXPECT_NE(skfs::nodeOf(fs(), grown.node), nullptr) << "the current node stays for the next lookup";
}

TEST_F(Nodes, AnOpenOfAnOlderRendering) {
    mount(kRendered);
    const skfs::Entry old = lookup("a.txt");
    const Opened held = open(old.node);
    ASSERT_EQ(held.rc, 0);
    runEval("sk.opt.text = 'new'");
    const skfs::Entry current = lookup("a.txt");
    ASSERT_NE(current.node, old.node);

    // Opened again through a descriptor (/proc/PID/fd/N): the rendering
    // that the open files of the node hold.
    const Opened again = open(old.node);
    ASSERT_EQ(again.rc, 0);
    EXPECT_TRUE(again.page_cache);
    EXPECT_EQ(read(again), "hello");
    EXPECT_EQ(open(old.node, O_RDWR).rc, -EACCES);
    close(again);
    close(held);
    // An open that looked the node up before the eval, with nothing holding
    // its rendering any more: the new one, by direct I/O.
    const Opened late = open(old.node);
    ASSERT_EQ(late.rc, 0);
    EXPECT_FALSE(late.page_cache);
    EXPECT_EQ(read(late), "new");
    close(late);
}

TEST_F(Nodes, AnEvalBetweenTheLookupAndTheOpen) {
    mount(kRendered);
    const skfs::Entry looked = lookup("a.txt");
    runEval("sk.opt.text = 'changed'");
    // The node is still the path's current one (no lookup since): the open
    // began before the eval's close() returned, and gets the new rendering
    // by direct I/O, since the node's pages and size are not its.
    const Opened o = open(looked.node);
    ASSERT_EQ(o.rc, 0);
    EXPECT_FALSE(o.page_cache);
    EXPECT_EQ(read(o), "changed");
    // While that open is held, another such open gets the same: what it
    // holds is not the node's rendering.
    const Opened second = open(looked.node);
    ASSERT_EQ(second.rc, 0);
    EXPECT_FALSE(second.page_cache);
    close(second);
    close(o);
    EXPECT_NE(lookup("a.txt").node, looked.node);
}

TEST_F(Nodes, AnOpenThatMeetsAChangedSourceIsTriedAgainOnTheNewNode) {
    mount(kRendered);
    const skfs::Entry old = lookup("c.txt");
    EXPECT_EQ(old.st.st_size, 13);
    tree_.write("data.txt", "other bytes, and more of them\n");
    // The node's rendering is not the file's now: the kernel looks the path
    // up again, and the open it makes then serves what this open produced.
    rec_.entries.clear();
    skfs::OpenReply reply;
    EXPECT_EQ(skfs::open(fs(), old.node, O_RDONLY, skfs::Opener{fs().owner, 0, old.node}, &reply), -ESTALE);
    EXPECT_TRUE(reply.after_drops);
    EXPECT_THAT(rec_.entries, ElementsAre("1/c.txt")) << "dropped before the ESTALE is answered";
    const skfs::Entry fresh = lookup("c.txt");
    ASSERT_NE(fresh.node, old.node);
    EXPECT_EQ(fresh.st.st_size, 30);
    const Opened o = open(fresh.node);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(read(o), "other bytes, and more of them\n");
    close(o);
    // The old node: only the kernel's lookup holds it.
    skfs::forget(fs(), old.node, 1);
    EXPECT_EQ(skfs::nodeOf(fs(), old.node), nullptr);
}

TEST_F(Nodes, ASwitchOfTheModeDropsTheFilesTheKernelHolds) {
    mount("sk.addString('a.txt', 'hello')\nsk.addString('d/b.txt', 'b')\n");
    const skfs::Entry a = lookup("a.txt");
    const skfs::Entry b = lookup("d/b.txt");
    const skfs::Entry dir = lookup("d");
    EXPECT_FALSE(a.rendering);
    runEval("sk.setSizes('rendered')");
    EXPECT_THAT(rec_.dropped, ::testing::UnorderedElementsAre(a.node, b.node)) << "files only: " << dir.node;
    EXPECT_THAT(rec_.entries, ::testing::UnorderedElementsAre("1/a.txt", std::to_string(dir.node) + "/b.txt"));
    // The path node of the other mode: the kernel must look it up again.
    EXPECT_EQ(open(a.node).rc, -ESTALE);
    const skfs::Entry rendered = lookup("a.txt");
    EXPECT_TRUE(rendered.rendering);
    EXPECT_EQ(rendered.st.st_size, 5);
    rec_.dropped.clear();
    runEval("sk.setSizes('zero')");
    EXPECT_THAT(rec_.dropped, ::testing::UnorderedElementsAre(a.node, b.node, rendered.node));
    EXPECT_EQ(open(rendered.node).rc, -ESTALE);
    const skfs::Entry zero = lookup("a.txt");
    EXPECT_FALSE(zero.rendering);
    EXPECT_EQ(zero.st.st_size, 0);
}

TEST_F(Nodes, LookupsOfWhatIsNotThere) {
    mount(kRendered);
    skfs::Entry e;
    EXPECT_EQ(skfs::lookup(fs(), skfs::kRootNode, "missing", &e), -ENOENT);
    const skfs::Entry file = lookup("a.txt");
    EXPECT_EQ(skfs::lookup(fs(), file.node, "x", &e), -ENOTDIR);
    EXPECT_EQ(skfs::lookup(fs(), 999999, "x", &e), -ESTALE);
    struct stat st {};
    EXPECT_EQ(skfs::getattr(fs(), 999999, &st), -ESTALE);
    // A template that fails: its errors, logged, and no node.
    CaptureStderr err;
    runEval("sk.addString('bad.txt', '<% error(\"boom\") %>')");
    EXPECT_EQ(skfs::lookup(fs(), skfs::kRootNode, "bad.txt", &e), -EIO);
    EXPECT_THAT(err.finish(), ::testing::HasSubstr("boom"));
}

TEST_F(Nodes, SetattrRefusesAllButCuttingTheEvalFile) {
    mount(kRendered);
    const skfs::Entry eval = lookup("_skfs/eval");
    const skfs::Entry file = lookup("a.txt");
    struct stat st {};
    EXPECT_EQ(skfs::setattr(fs(), eval.node, FUSE_SET_ATTR_SIZE, 0, &st), 0);
    EXPECT_EQ(st.st_ino, eval.node);
    EXPECT_EQ(skfs::setattr(fs(), eval.node, FUSE_SET_ATTR_SIZE, 3, &st), -EROFS);
    EXPECT_EQ(skfs::setattr(fs(), eval.node, FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME, 0, &st), -EROFS);
    EXPECT_EQ(skfs::setattr(fs(), file.node, FUSE_SET_ATTR_SIZE, 0, &st), -EROFS);
    EXPECT_EQ(skfs::setattr(fs(), file.node, FUSE_SET_ATTR_MODE, 0, &st), -EROFS);
}

TEST_F(Nodes, ListingsOfOpenDirectoriesAreTakenAtOpenAndAtTheStart) {
    mount(kRendered);
    const skfs::Entry d = lookup("d");
    std::uint64_t dh = 0;
    ASSERT_EQ(skfs::opendir(fs(), d.node, &dh), 0);
    const auto names = [&](off_t offset) {
        int err = 0;
        std::vector<std::string> out;
        const auto* entries = skfs::listing(fs(), d.node, dh, offset, &err);
        EXPECT_NE(entries, nullptr) << err;
        if (entries)
            for (const auto& e : *entries) out.push_back(std::string(e.name) + (e.directory ? "/" : ""));
        return out;
    };
    EXPECT_THAT(names(0), ElementsAre("./", "../", "b.txt"));
    runEval("sk.addString('d/c.txt', 'c')");
    EXPECT_THAT(names(2), ElementsAre("./", "../", "b.txt")) << "read on: the listing taken at open";
    EXPECT_THAT(names(0), ElementsAre("./", "../", "b.txt", "c.txt")) << "read from the start: taken again";
    skfs::releasedir(fs(), dh);
    int err = 0;
    EXPECT_EQ(skfs::listing(fs(), d.node, dh, 0, &err), nullptr);
    EXPECT_EQ(err, -EBADF);
    EXPECT_EQ(skfs::opendir(fs(), lookup("a.txt").node, &dh), -ENOTDIR);
}

}  // namespace
