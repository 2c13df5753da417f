// The rendered-size mode of the site: sk.setSizes, true sizes of templates
// and copies, and the renderings it keeps from one change of state to the
// next.
#include "sk/site.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"

namespace {

using sk::Error;
using sk::SizesMode;
using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;
using ::testing::HasSubstr;

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sets an explicit modification time, so that an edit is told from the
// previous version however coarse the file system's clock.
void touchAt(const std::string& path, long sec) {
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct ArgCase {
    const char* name;
    const char* arg;
    const char* error;  // empty: accepted
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

const ArgCase kArgCases[] = {
    {"rendered", "'rendered'", ""},
    {"zero", "'zero'", ""},
    {"capitalised", "'Rendered'", "(invalid option 'Rendered')"},
    {"empty", "''", "(invalid option '')"},
    {"number", "1", "(invalid option '1')"},
    {"nil", "nil", "(string expected, got nil)"},
    {"table", "{}", "(string expected, got table)"},
    {"none", "", "(string expected, got no value)"},
};

class SetSizes : public ::testing::TestWithParam<ArgCase> {};

// Only the two names switch; anything else is an argument error that
// leaves the mode as it was, whichever it was.
TEST_P(SetSizes, TakesTheTwoModeNamesOnly) {
    const ArgCase& c = GetParam();
    for (const char* start : {"zero", "rendered"}) {
        SCOPED_TRACE(start);
        TempTree t;
        TestFs fs(t, std::string("sk.setSizes('") + start + "')");
        ASSERT_TRUE(fs.ok());
        const SizesMode before = fs.site().sizes();
        auto msg = fs.lua(std::string("sk.setSizes(") + c.arg + ")");
        if (*c.error == '\0') {
            EXPECT_FALSE(msg) << *msg;
            EXPECT_EQ(fs.site().sizes(), std::string(c.arg) == "'rendered'" ? SizesMode::rendered : SizesMode::zero);
        } else {
            ASSERT_TRUE(msg);
            EXPECT_THAT(*msg, HasSubstr("bad argument #1 to "));
            EXPECT_THAT(*msg, HasSubstr(c.error));
            EXPECT_EQ(fs.site().sizes(), before);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SetSizes, ::testing::ValuesIn(kArgCases),
                         [](const ::testing::TestParamInfo<ArgCase>& i) { return std::string(i.param.name); });

TEST(SizesMode, SwitchedInTheSkarnFileAndInEvalCode) {
    TempTree t;
    TestFs fs(t, "sk.setSizes('rendered')");
    ASSERT_TRUE(fs.ok());
    EXPECT_EQ(fs.site().sizes(), SizesMode::rendered);
    ASSERT_TRUE(fs.site().eval("sk.setSizes('zero')"));
    EXPECT_EQ(fs.site().sizes(), SizesMode::zero);
    CaptureStderr cap;
    EXPECT_FALSE(fs.site().eval("sk.setSizes('big')"));
    EXPECT_THAT(cap.finish(), HasSubstr("E: unable to run eval code: [string \"<skfs-eval>\"]:1: bad argument #1"));
    EXPECT_EQ(fs.site().sizes(), SizesMode::zero);
}

struct AttrCase {
    const char* name;
    const char* declare;  // declares "t"
    sk::FileMeta zero;
    sk::FileMeta rendered;
};
void PrintTo(const AttrCase& c, std::ostream* os) { *os << c.declare; }

const AttrCase kAttrCases[] = {
    {"template_text", "sk.addString('t', 'a<% 6 * 7 %>b\\n')", {0, 0444}, {5, 0444}},
    {"template_mode", "sk.addString('t', '<! tmpl:setMode(\"755\") !>run')", {0, 0555}, {3, 0555}},
    {"template_file", "sk.addFile('page.skt', 't')", {0, 0444}, {11, 0444}},
    {"post_processed",
     "sk.addString('t', '<! tmpl:setPostProcessor(function(s) return s .. s end) !>ab')",
     {0, 0444},
     {4, 0444}},
    {"empty_template", "sk.addString('t', '')", {0, 0444}, {0, 0444}},
    {"copy", "sk.addFile('data.txt', 't')", {9, 0440}, {9, 0440}},
};

class Attributes : public ::testing::TestWithParam<AttrCase> {};

// The rendered mode reports the length of what an open gets, and that
// rendering's mode; the zero mode what it always did.
TEST_P(Attributes, ZeroAndRenderedSizes) {
    const AttrCase& c = GetParam();
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "rendered" : "zero");
        TempTree t;
        t.write("page.skt", "page <% 1 %> end\n", 0600);
        t.write("data.txt", "nine byte", 0640);
        TestFs fs(t, std::string(on ? "sk.setSizes('rendered')\n" : "") + c.declare);
        ASSERT_TRUE(fs.ok());
        CaptureStderr cap;
        auto meta = fs.site().attributes("t");
        auto gen = fs.site().produce("t");
        cap.finish();
        ASSERT_TRUE(meta && gen);
        const sk::FileMeta want = on ? c.rendered : c.zero;
        EXPECT_EQ(meta->size, want.size);
        EXPECT_EQ(meta->mode, want.mode);
        if (on) {
            EXPECT_EQ(gen->content.size(), meta->size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Attributes, ::testing::ValuesIn(kAttrCases),
                         [](const ::testing::TestParamInfo<AttrCase>& i) { return std::string(i.param.name); });

// A copy reports its source as it is now in the rendered mode, the size seen
// first in the zero mode.
TEST(Attributes, CopiedSourceThatChanges) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "rendered" : "zero");
        TempTree t;
        t.write("data.txt", "short", 0644);
        TestFs fs(t, std::string(on ? "sk.setSizes('rendered')\n" : "") + "sk.addFile('data.txt')");
        ASSERT_TRUE(fs.ok());
        ASSERT_EQ(fs.site().attributes("data.txt")->size, 5u);
        t.write("data.txt", "a longer text", 0755);
        auto meta = fs.site().attributes("data.txt");
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->size, on ? 13u : 5u);
        EXPECT_EQ(meta->mode, on ? 0555u : 0444u);
    }
}

// The template counts its renders and its output grows with each, so every
// extra render shows in the size, in the content and in the log.
constexpr const char* kGrowing =
    "sk.setSizes('rendered')\n"
    "sk.addString('g', '<! _G.renders = (renders or 0) + 1 !><% string.rep(\"x\", renders) %>')";

TEST(KeptRendering, OneRenderPerStateSharedByStatAndOpen) {
    TempTree t;
    TestFs fs(t, kGrowing);
    ASSERT_TRUE(fs.ok());
    sk::Site& site = fs.site();
    CaptureStderr cap;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(site.attributes("g")->size, 1u);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(site.produce("g")->content, "x");
    ASSERT_TRUE(site.eval(""));  // an empty eval is a change of state
    EXPECT_EQ(site.produce("g")->content, "xx");
    EXPECT_EQ(site.attributes("g")->size, 2u);
    // A failing eval counts too: it may have changed state before it failed.
    EXPECT_FALSE(site.eval("sk.opt.x = 1; error('late')"));
    EXPECT_EQ(site.attributes("g")->size, 3u);
    // Switching the mode off and on again drops it as well.
    ASSERT_FALSE(fs.lua("sk.setSizes('zero'); sk.setSizes('rendered')"));
    EXPECT_EQ(site.attributes("g")->size, 4u);
    const std::string log = cap.finish();
    EXPECT_EQ(count(log, "I: generating g\n"), 4) << log;
}

// The zero mode renders at every open as it always did, and keeps nothing.
TEST(KeptRendering, ZeroModeKeepsNothing) {
    TempTree t;
    TestFs fs(t, "sk.addString('g', '<! _G.renders = (renders or 0) + 1 !><% string.rep(\"x\", renders) %>')");
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    EXPECT_EQ(fs.site().attributes("g")->size, 0u);
    EXPECT_EQ(fs.site().produce("g")->content, "xx");
    EXPECT_EQ(fs.site().produce("g")->content, "xxx");
    EXPECT_EQ(count(cap.finish(), "I: generating g\n"), 3);
    EXPECT_EQ(fs.site().keptBytes(), 0u);
}

// A template file's kept rendering lasts while its source is unchanged.
TEST(KeptRendering, EditedTemplateFileIsRenderedAgain) {
    TempTree t;
    t.write("page.skt", "one <% 1 %>\n");
    touchAt(t.path("page.skt"), 1000);
    TestFs fs(t, "sk.setSizes('rendered'); sk.addFile('page.skt')");
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    EXPECT_EQ(fs.site().attributes("page")->size, 6u);
    // The same length, another time stamp.
    t.write("page.skt", "two <% 2 %>\n");
    touchAt(t.path("page.skt"), 2000);
    EXPECT_EQ(fs.site().produce("page")->content, "two 2\n");
    // Another length.
    t.write("page.skt", "three <% 3 %>\n");
    EXPECT_EQ(fs.site().attributes("page")->size, 8u);
    EXPECT_EQ(fs.site().produce("page")->content, "three 3\n");
    EXPECT_EQ(count(cap.finish(), "I: generating page\n"), 3);
}

// A rendering larger than kKeptMax keeps only its size: an open renders.
TEST(KeptRendering, LargeRenderingKeepsItsSizeOnly) {
    TempTree t;
    const std::size_t big = sk::Site::kKeptMax + 1;
    TestFs fs(t, "sk.setSizes('rendered'); sk.addString('big', '<% string.rep(\"b\", " + std::to_string(big) +
                     ") %>'); sk.addString('edge', '<% string.rep(\"e\", " + std::to_string(sk::Site::kKeptMax) +
                     ") %>')");
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    EXPECT_EQ(fs.site().attributes("big")->size, big);
    EXPECT_EQ(fs.site().attributes("edge")->size, sk::Site::kKeptMax);
    EXPECT_EQ(fs.site().keptBytes(), sk::Site::kKeptMax);
    EXPECT_EQ(fs.site().produce("big")->content.size(), big);
    EXPECT_EQ(fs.site().produce("edge")->content.size(), sk::Site::kKeptMax);
    const std::string log = cap.finish();
    EXPECT_EQ(count(log, "I: generating big\n"), 2);
    EXPECT_EQ(count(log, "I: generating edge\n"), 1);
}

// All kept renderings together stay within kKeptTotal; past it, templates
// keep their sizes only.
TEST(KeptRendering, TotalIsBounded) {
    TempTree t;
    const std::size_t each = sk::Site::kKeptMax;
    const std::size_t fit = sk::Site::kKeptTotal / each;
    TestFs fs(t, "sk.setSizes('rendered'); for i = 1, " + std::to_string(fit + 2) +
                     " do sk.addString('t' .. i, '<% string.rep(\"z\", " + std::to_string(each) + ") %>') end");
    ASSERT_TRUE(fs.ok());
    CaptureStderr cap;
    for (std::size_t i = 1; i <= fit + 2; ++i) ASSERT_TRUE(fs.site().attributes("t" + std::to_string(i)));
    EXPECT_EQ(fs.site().keptBytes(), sk::Site::kKeptTotal);
    ASSERT_TRUE(fs.site().produce("t1"));
    ASSERT_TRUE(fs.site().produce("t" + std::to_string(fit + 2)));
    const std::string log = cap.finish();
    EXPECT_EQ(count(log, "I: generating t1\n"), 1);
    EXPECT_EQ(count(log, "I: generating t" + std::to_string(fit + 2) + "\n"), 2);
    // An eval gives all of it back.
    ASSERT_TRUE(fs.site().eval(""));
    EXPECT_EQ(fs.site().keptBytes(), 0u);
}

// The epoch moves at every eval (a failing one too), every declaration and
// every change of the mode, and at nothing else; asking it drops nothing,
// and the change that moves it drops what was kept as it happens.
TEST(SizesMode, EpochMovesAtEveryChange) {
    TempTree t;
    TestFs fs(t, "sk.addString('a', 'x')");
    ASSERT_TRUE(fs.ok());
    sk::Site& site = fs.site();
    CaptureStderr cap;
    const auto e0 = site.epoch();
    ASSERT_TRUE(site.attributes("a"));
    ASSERT_TRUE(site.produce("a"));
    EXPECT_EQ(site.epoch(), e0) << "a lookup and an open of a template that changes nothing";
    ASSERT_TRUE(site.eval("sk.opt.n = 1"));
    EXPECT_EQ(site.epoch(), e0 + 1);
    ASSERT_FALSE(fs.lua("sk.addString('b', 'y')"));
    EXPECT_EQ(site.epoch(), e0 + 2) << "a declaration outside an eval";
    ASSERT_FALSE(fs.lua("sk.setSizes('rendered')"));
    EXPECT_EQ(site.epoch(), e0 + 3);
    EXPECT_EQ(site.now().sizes, sk::SizesMode::rendered);
    ASSERT_FALSE(fs.lua("sk.setSizes('rendered')"));
    EXPECT_EQ(site.epoch(), e0 + 3) << "no switch";
    ASSERT_TRUE(site.attributes("a"));
    const std::size_t kept = site.keptBytes();
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(site.epoch(), e0 + 3);
    EXPECT_EQ(site.keptBytes(), kept) << "asking drops nothing";
    EXPECT_FALSE(site.eval("error('x')"));
    EXPECT_EQ(site.epoch(), e0 + 4);
    EXPECT_EQ(site.keptBytes(), 0u);
    ASSERT_TRUE(site.attributes("a"));
    ASSERT_FALSE(fs.lua("sk.setSizes('zero')"));
    EXPECT_EQ(site.epoch(), e0 + 5);
    EXPECT_EQ(site.keptBytes(), 0u) << "a switch drops what was kept at once";
    cap.finish();
}

// A template that fails fails the same way in both modes, with the same log.
TEST(SizesMode, FailingTemplateGivesTheSameErrors) {
    const std::vector<std::string> declarations = {
        "sk.addString('t', '<! error(\"boom\") !>')",
        "sk.addString('t', 'a <% b')",
        "sk.addString('t', '<! if !>')",
        "sk.addFile('missing.skt', 't')",
    };
    for (const auto& declare : declarations) {
        SCOPED_TRACE(declare);
        std::string logs[2];
        Error errors[2][2];
        for (int on = 0; on < 2; ++on) {
            TempTree t;
            TestFs fs(t, std::string(on ? "sk.setSizes('rendered')\n" : "") + declare);
            ASSERT_TRUE(fs.ok());
            CaptureStderr cap;
            auto meta = fs.site().attributes("t");
            auto gen = fs.site().produce("t");
            logs[on] = cap.finish();
            ASSERT_FALSE(meta);
            ASSERT_FALSE(gen);
            errors[on][0] = meta.error();
            errors[on][1] = gen.error();
        }
        EXPECT_EQ(logs[1], logs[0]);
        EXPECT_EQ(errors[1][0], errors[0][0]);
        EXPECT_EQ(errors[1][1], errors[0][1]);
    }
}

}  // namespace
