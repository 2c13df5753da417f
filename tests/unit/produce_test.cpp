#include "failing_allocator.hpp"
#include "sk/site.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory_resource>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"

namespace {

using sk::Error;
using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;

// Generates the file declared as `name`, checking that the Lua stack ends
// where it started.
sk::Result<sk::ProducedFile> gen(const TestFs& fs, const std::string& name) {
    const sk::SkFile* f = fs.file(name);
    EXPECT_NE(f, nullptr) << name;
    if (!f) return sk::fail(Error::FileNotFound);
    const int top = lua_gettop(fs.L());
    auto r = fs.site().produce(name);
    EXPECT_EQ(lua_gettop(fs.L()), top);
    return r;
}

std::string binaryBlob(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

TEST(GenerateSKFile, CopiesSourceBytesAndFullModeWord) {
    TempTree t;
    const std::string big = binaryBlob(3 * 4096 + 17);  // grows the read buffer, holds NULs
    t.write("bin/tool", big, 0755);
    t.write("small.txt", "ten bytes\n", 0640);
    TestFs fs(t, "sk.addFile('bin/tool'); sk.addFile('small.txt'); sk.addFile('" + t.path("small.txt") + "', 'abs')");
    ASSERT_TRUE(fs.ok());

    CaptureStderr cap;
    auto a = gen(fs, "bin/tool");
    // The scratch buffer is reused: nothing of the larger file shows up.
    auto b = gen(fs, "small.txt");
    auto c = gen(fs, "abs");
    const std::string log = cap.finish();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::string_view(a->content), big);
    EXPECT_EQ(a->mode, static_cast<std::uint32_t>(S_IFREG | 0755));
    EXPECT_EQ(b->content, "ten bytes\n");
    EXPECT_EQ(b->mode, static_cast<std::uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(c->content, "ten bytes\n");
    EXPECT_EQ(log, "I: copying bin/tool\nI: copying small.txt\nI: copying abs\n");
}

struct RenderCase {
    const char* name;
    const char* script;  // declares "t"
    const char* output;
    std::uint32_t mode;
    friend void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.script; }
};

const RenderCase kRenderCases[] = {
    {"text", "sk.addString('t', 'a<% 1 + 1 %>b')", "a2b", 0644},
    {"set_mode", "sk.addString('t', '<! tmpl:setMode(\"600\") !>x')", "x", 0600},
    // A template from a file takes the template's mode, not the file's.
    {"file_template_mode", "sk.addFile('exec.skt', 't')", "run 3\n", 0644},
    {"file_template_set_mode", "sk.addFile('script.sh.skt', 't')", "#!/bin/sh\n", 0755},
    {"reads_opt", "sk.opt.port = 8080; sk.addString('t', 'port <% opt.port %>')", "port 8080", 0644},
    {"replaced_opt", "sk.opt = {port = 1}; sk.addString('t', 'port <% opt.port %>')", "port 1", 0644},
    {"reads_globals", "sk.addString('t', '<% string.upper(\"up\") %>')", "UP", 0644},
    {"empty", "sk.addString('t', '')", "", 0644},
};

class RenderFile : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderFile, OutputAndMode) {
    TempTree t;
    t.write("exec.skt", "run <% 1 + 2 %>\n", 0755);
    t.write("script.sh.skt", "<! tmpl:setMode('755') !>#!/bin/sh\n");
    TestFs fs(t, GetParam().script);
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    auto r = gen(fs, "t");
    EXPECT_EQ(cap.finish(), "I: generating t\n");
    ASSERT_TRUE(r) << sk::errorName(r.error());
    EXPECT_EQ(r->content, GetParam().output);
    EXPECT_EQ(r->mode, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Table, RenderFile, ::testing::ValuesIn(kRenderCases),
                         [](const ::testing::TestParamInfo<RenderCase>& i) { return std::string(i.param.name); });

// Nothing is cached: each generation sees sk.opt as it is then, and equal
// inputs give equal bytes.
TEST(GenerateSKFile, RendersAgainWithCurrentOptions) {
    TempTree t;
    TestFs fs(t, "sk.opt.n = 1; sk.addString('t', 'n=<% opt.n %> <! leaked = true !>')");
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    auto a = gen(fs, "t");
    auto b = gen(fs, "t");
    ASSERT_FALSE(fs.lua("sk.opt.n = 2"));
    auto c = gen(fs, "t");
    ASSERT_FALSE(fs.lua("sk.opt = {n = 'other table'}"));
    auto d = gen(fs, "t");
    cap.finish();
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(a->content, "n=1 ");
    EXPECT_EQ(b->content, a->content);
    EXPECT_EQ(c->content, "n=2 ");
    EXPECT_EQ(d->content, "n=other table ");
    // The assignment went into the template's environment, not _G.
    ASSERT_FALSE(fs.lua("assert(rawget(_G, 'leaked') == nil)"));
}

// A template that re-declares its own output path releases the declared
// text while it is being rendered; the literals after that point must still
// come out right. The second re-declaration has the original's length, so
// the heap hands it the block just released and overwrites it with '#'.
TEST(GenerateSKFile, TemplateRedeclaringItselfRendersItsOriginalText) {
    TempTree t;
    t.write("self.skt", "<! sk.addString('f', string.rep('#', 64)) !>file <% 1 %> literal after\n");
    std::string text =
        "<! sk.addString('s', 'x'); sk.addString('s', string.rep('#', NNNN)) !>text <% 1 %> literal after";
    text += std::string(1000, ' ');
    text.replace(text.find("NNNN"), 4, std::to_string(text.size()));
    TestFs fs(t, "sk.addString('s', [==[" + text + "]==])\nsk.addFile('self.skt', 'f')");
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    auto s = gen(fs, "s");
    auto f = gen(fs, "f");
    const std::string log = cap.finish();
    ASSERT_TRUE(s && f) << log;
    EXPECT_EQ(std::string_view(s->content), "text 1 literal after" + std::string(1000, ' '));
    EXPECT_EQ(f->content, "file 1 literal after\n");
    // The re-declarations took effect.
    EXPECT_EQ(fs.file("s")->text, std::string_view(std::string(text.size(), '#')));
    EXPECT_EQ(fs.file("f")->kind, sk::SkFile::Kind::template_text);
}

struct FailCase {
    const char* name;
    const char* declare;  // declares "t"
    Error error;
    const char* log;  // the log written, exactly; "*" ends a prefix match
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.declare; }
};

const FailCase kFailCases[] = {
    {"missing_copy", "sk.addFile('missing.txt', 't')", Error::FileNotFound, ""},
    {"missing_template", "sk.addFile('missing.skt', 't')", Error::FileNotFound, ""},
    {"directory", "sk.addFile('adir', 't')", Error::IsDir, ""},
    // Would block the request loop on open (no writer) or read forever.
    {"fifo", "sk.addFile('fifo', 't')", Error::NotRegularFile, ""},
    {"fifo_template", "sk.addFile('pipe.skt', 't')", Error::NotRegularFile, ""},
    {"dev_zero", "sk.addFile('/dev/zero', 't')", Error::NotRegularFile, ""},
    {"long_path", "sk.addFile(string.rep('p', 4100), 't')", Error::NameTooLong, ""},
    {"malformed", "sk.addString('t', 'a <% b')", Error::UnclosedDelimeter, "I: generating t\nE: t:1:3: a <% b\n"},
    {"load_error", "sk.addString('t', '<! if !>')", Error::LoadTemplate,
     "I: generating t\nE: failed to load template: [string \"t\"]:*"},
    {"run_error", "sk.addString('t', '<! error(\"boom\") !>')", Error::RunTemplate,
     "I: generating t\nE: failed to run template: [string \"t\"]:1: boom\nE: t:1: <! error(\"boom\") !>\n"},
};

class GenerateFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(GenerateFailure, ReturnsErrorAndKeepsStack) {
    TempTree t;
    t.mkdir("adir");
    ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(t.path("pipe.skt").c_str(), 0644), 0);
    TestFs fs(t, GetParam().declare);
    ASSERT_TRUE(fs.ok());
    ::alarm(10);  // a blocking open would otherwise hang the whole test run
    CaptureStderr cap;
    auto r = gen(fs, "t");
    const std::string log = cap.finish();
    ::alarm(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().error);
    const std::string want = GetParam().log;
    if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(log.substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << log;
    } else {
        EXPECT_EQ(log, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GenerateFailure, ::testing::ValuesIn(kFailCases),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST(GenerateSKFile, OutOfMemoryWhileCopying) {
    TempTree t;
    t.write("data.bin", binaryBlob(20000));
    sk::FailingAllocator alloc;
    {
        TestFs fs(t, "sk.addFile('data.bin')", &alloc);
        ASSERT_TRUE(fs.ok());
        CaptureStderr cap;
        bool succeeded = false;
        for (long n = 0; n < 50 && !succeeded; ++n) {
            alloc.failAfter(n);
            auto r = gen(fs, "data.bin");
            alloc.neverFail();
            if (r) {
                succeeded = true;
                EXPECT_EQ(std::string_view(r->content), binaryBlob(20000));
            } else {
                EXPECT_EQ(r.error(), Error::OutOfMemory);
            }
        }
        cap.finish();
        EXPECT_TRUE(succeeded);
    }
    // Everything, the scratch buffer included, went back to the allocator it came from.
    EXPECT_EQ(alloc.outstanding(), 0);
}

// ---- copied files: one buffer per open ---------------------------------------

// The C heap, counting what is outstanding and the most that ever was.
class PeakResource final : public std::pmr::memory_resource {
public:
    std::size_t now() const { return now_; }
    std::size_t peak() const { return peak_; }
    void resetPeak() { peak_ = now_; }

private:
    void* do_allocate(std::size_t n, std::size_t a) override {
        void* p = std::pmr::new_delete_resource()->allocate(n, a);
        now_ += n;
        peak_ = std::max(peak_, now_);
        return p;
    }
    void do_deallocate(void* p, std::size_t n, std::size_t a) override {
        std::pmr::new_delete_resource()->deallocate(p, n, a);
        now_ -= n;
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
    std::size_t now_ = 0, peak_ = 0;
};

// Opening a big copied file costs one buffer of its size and a small
// constant, however often it is opened, and leaves no scratch memory behind.
TEST(GenerateSKFile, BigCopyIsReadIntoOneBufferOfItsSize) {
    TempTree t;
    const std::string big = binaryBlob((8u << 20) + 12345);
    t.write("big.bin", big);
    PeakResource heap;
    {
        TestFs fs(t, "sk.addFile('big.bin')", &heap);
        ASSERT_TRUE(fs.ok());
        CaptureStderr cap;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const std::size_t before = heap.now();
            heap.resetPeak();
            auto r = gen(fs, "big.bin");
            ASSERT_TRUE(r);
            EXPECT_TRUE(std::string_view(r->content) == big) << "the bytes differ from the source";
            EXPECT_LE(heap.peak() - before, big.size() + 16 * 1024);
            EXPECT_LE(r->content.capacity(), big.size() + 64);
            EXPECT_EQ(fs.site().scratchCapacity(), sk::Bytes().capacity())
                << "the copy went through the scratch buffer";
        }
        EXPECT_EQ(cap.finish(), "I: copying big.bin\nI: copying big.bin\n");
    }
    EXPECT_EQ(heap.now(), 0u);
}

// The size is taken when the file is opened, not from the cached attributes:
// a source that grew since getattr is delivered whole. A source whose
// status reports no size at all (as /proc files do) is read to its end too.
TEST(GenerateSKFile, SourceIsReadToItsEndWhateverItsStatusSaid) {
    TempTree t;
    t.write("grow.txt", "12345");
    const std::string cmdline = [] {
        std::ifstream f("/proc/self/cmdline", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }();
    ASSERT_FALSE(cmdline.empty());
    TestFs fs(t, "sk.addFile('grow.txt'); sk.addFile('/proc/self/cmdline', 'cmdline')");
    ASSERT_TRUE(fs.ok());
    auto meta = fs.site().attributes("grow.txt");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->size, 5u);
    const std::string grown = "12345" + binaryBlob(100000);
    t.write("grow.txt", grown);

    CaptureStderr cap;
    auto g = gen(fs, "grow.txt");
    auto c = gen(fs, "cmdline");
    cap.finish();
    ASSERT_TRUE(g && c);
    EXPECT_TRUE(std::string_view(g->content) == grown);
    EXPECT_EQ(std::string_view(c->content), cmdline);
    EXPECT_EQ(fs.site().attributes("grow.txt")->size, 5u);
}

// A big template passes through the scratch buffer, which gives the room back once the
// render is over; later renders start small again and come out right.
TEST(GenerateSKFile, GenbufDoesNotStayLargeAfterABigTemplate) {
    TempTree t;
    const std::string body(1u << 20, 'x');
    t.write("big.skt", "<% 'head' %>" + body);
    t.write("small.skt", "small <% 1 + 1 %>\n");
    TestFs fs(
        t, "sk.addFile('big.skt'); sk.addFile('small.skt'); sk.addString('text', 'text' .. string.rep('y', 300000))");
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    auto small = gen(fs, "small");
    ASSERT_TRUE(small);
    const std::size_t usual = fs.site().scratchCapacity();
    EXPECT_LE(usual, sk::Site::kKeptScratch);

    auto big = gen(fs, "big");
    ASSERT_TRUE(big);
    EXPECT_TRUE(std::string_view(big->content) == "head" + body);
    EXPECT_LE(fs.site().scratchCapacity(), sk::Site::kKeptScratch);
    auto text = gen(fs, "text");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->content.size(), 4u + 300000u);
    EXPECT_LE(fs.site().scratchCapacity(), sk::Site::kKeptScratch);

    auto again = gen(fs, "small");
    cap.finish();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->content, "small 2\n");
    EXPECT_EQ(again->content, small->content);
    EXPECT_LE(fs.site().scratchCapacity(), sk::Site::kKeptScratch);
}

}  // namespace
