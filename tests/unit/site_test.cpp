// The site without FUSE: what a path is, its attributes, its content, the
// listings and eval, on one small skarn file; and the order in which a site
// releases what it owns.
#include "sk/site.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "failing_allocator.hpp"
#include "fs_fixture.hpp"

namespace {

using sk::Error;
using sk::NodeKind;
using sk::test::CaptureStderr;
using sk::test::TempTree;

// addFile takes the source first and the path in the site second. The `.skt` source is rendered
// while `motd.txt` is copied. `missing.txt` is never written, and `bad` indexes a nil value, but
// both fail only when asked for, so the site itself starts. The raw string hands `\n` to Lua as
// two characters, and Lua makes the newline.
constexpr const char* kScript = R"(
sk.opt.who = 'world'
sk.addString('greeting', 'hello <% opt.who %>\n')
sk.addString('conf/private', '<! tmpl:setMode("600") !>secret')
sk.addFile('motd.txt', 'etc/motd')
sk.addFile('page.skt', 'www/index.html')
sk.addFile('missing.txt', 'gone')
sk.addString('bad', '<% nosuch.field %>')
)";

class SiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree.write("motd.txt", "be kind\n", 0640);
        tree.write("page.skt", "<h1><% opt.who %></h1>");
        tree.write("site.lua", kScript);
        // Keeps the start-up log off the test output and shows it only if creating the site fails.
        CaptureStderr quiet;
        auto made = sk::Site::create(sk::heapAllocator(), tree.path("site.lua"));
        // A fatal failure in SetUp skips the test body, so the tests can use `site` without
        // checking it for null.
        ASSERT_TRUE(made) << quiet.finish();
        site = std::move(*made);
    }

    // Folds both outcomes into one string, the content or "error.<name>", so a test can compare
    // either in one line.
    std::string produced(std::string_view path) {
        CaptureStderr quiet;
        auto r = site->produce(path);
        if (!r) return "error." + std::string(sk::errorName(r.error()));
        return std::string(r->content);
    }

    // Declared before `site`, so the source files are removed only after the site is gone.
    TempTree tree;
    sk::SitePtr site;
};

TEST_F(SiteTest, KindOfEveryPath) {
    // Directories exist because a declared path runs through them. Paths carry no leading slash,
    // which makes "/etc" unknown, and nothing lies below a file. "gone" is a file although its
    // source is missing: the kind follows from the declaration alone.
    const std::pair<const char*, NodeKind> cases[] = {
        {"", NodeKind::directory},      {"_skfs", NodeKind::directory},   {"_skfs/eval", NodeKind::eval},
        {"conf", NodeKind::directory},  {"etc", NodeKind::directory},     {"etc/motd", NodeKind::file},
        {"greeting", NodeKind::file},   {"conf/private", NodeKind::file}, {"nope", NodeKind::none},
        {"etc/motd/x", NodeKind::none}, {"/etc", NodeKind::none},         {"gone", NodeKind::file},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(site->kind(path), kind) << "'" << path << "'";
}

TEST_F(SiteTest, AttributesOfCopiesAndTemplates) {
    CaptureStderr quiet;
    auto copy = site->attributes("etc/motd");
    ASSERT_TRUE(copy);
    // "be kind\n" is 8 bytes, and 0640 without its write bits is 0440.
    EXPECT_EQ(copy->size, 8u);
    EXPECT_EQ(copy->mode, 0440u) << "the source's bits, write bits masked";
    auto tmpl = site->attributes("conf/private");
    ASSERT_TRUE(tmpl);
    // A template reports size 0 and not the 6 bytes of "secret".
    EXPECT_EQ(tmpl->size, 0u);
    EXPECT_EQ(tmpl->mode, 0400u) << "the template's own mode, masked";
    auto missing = site->attributes("gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::FileNotFound);
    EXPECT_EQ(site->attributes("nope").error(), Error::FileNotFound);
    // Asking for the attributes runs the template, since only a run can tell its mode, so a broken
    // template fails here too.
    EXPECT_EQ(site->attributes("bad").error(), Error::RunTemplate);
}

TEST_F(SiteTest, ProduceRendersWithTheCurrentOptionsEveryTime) {
    EXPECT_EQ(produced("greeting"), "hello world\n");
    EXPECT_EQ(produced("www/index.html"), "<h1>world</h1>");
    EXPECT_EQ(produced("etc/motd"), "be kind\n");
    {
        // The inner scope ends this capture before `produced` starts one of its own.
        CaptureStderr quiet;
        ASSERT_TRUE(site->eval("sk.opt.who = 'alice'"));
    }
    EXPECT_EQ(produced("greeting"), "hello alice\n");
    tree.write("page.skt", "<p><% opt.who %></p>");
    EXPECT_EQ(produced("www/index.html"), "<p>alice</p>") << "the source is read at every produce";
    EXPECT_EQ(produced("nope"), "error.FileNotFound");
    EXPECT_EQ(produced("gone"), "error.FileNotFound") << "a source that is not there";
    EXPECT_EQ(produced("bad"), "error.RunTemplate");
}

TEST_F(SiteTest, ListingsAndEval) {
    const auto names = [&](std::string_view dir) {
        auto l = site->list(dir);
        EXPECT_TRUE(l) << dir;
        std::vector<std::string> out;
        // EXPECT_TRUE does not stop the lambda, so a failed listing must not be read further.
        if (!l) return out;
        for (const char* n : l->directories) out.emplace_back(std::string("d:") + n);
        for (const char* n : l->files) out.emplace_back(n);
        return out;
    };
    const std::vector<std::string> root = names("");
    // Each name must appear exactly once; their order in the root is not checked.
    for (const char* want : {"d:_skfs", "d:conf", "d:etc", "d:www", "greeting", "bad", "gone"})
        EXPECT_EQ(std::count(root.begin(), root.end(), want), 1) << want;
    EXPECT_EQ(names("_skfs"), (std::vector<std::string>{"eval", "log"}));
    EXPECT_EQ(names("etc"), (std::vector<std::string>{"motd"}));
    // An unknown directory gives an empty listing and no error, as `names` also expects the call
    // to succeed.
    EXPECT_TRUE(names("nope").empty());

    CaptureStderr cap;
    EXPECT_TRUE(site->eval("sk.addString('etc/late', 'x')"));
    const auto bad = site->eval("this is not lua");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error::InvalidEvalCode);
    const auto raising = site->eval("error('no')");
    ASSERT_FALSE(raising);
    // Code that does not load and code that raises return the same error; only the log tells them
    // apart.
    EXPECT_EQ(raising.error(), Error::InvalidEvalCode);
    const std::string log = cap.finish();
    EXPECT_NE(log.find("E: unable to load eval code: [string \"<skfs-eval>\"]:1:"), std::string::npos) << log;
    EXPECT_NE(log.find("E: unable to run eval code: [string \"<skfs-eval>\"]:1: no\n"), std::string::npos) << log;
    // The new file comes after "motd", so the listing is not sorted by name.
    EXPECT_EQ(names("etc"), (std::vector<std::string>{"motd", "late"}));
    EXPECT_EQ(lua_gettop(site->lua()), 0);
}

// A finaliser that still runs when the interpreter closes may call the sk
// functions, which write into the script state: the state must outlive the
// interpreter. Under AddressSanitizer a wrong order is a use after free.
TEST(SiteRelease, FinalisersRunWhileTheScriptStateIsAlive) {
    // `newproxy(true)` makes a userdata with a metatable of its own, which can carry `__gc`. The
    // global `keep` holds it, so the finaliser cannot run before the interpreter closes.
    TempTree tree;
    tree.write("site.lua", R"(
local p = newproxy(true)
getmetatable(p).__gc = function()
  sk.addString('late', 'x')
  sk.addString('late/deeper/path/beyond/small/strings', ('y'):rep(100))
  sk.opt.gone = sk.doTemplate('<% 1 + 1 %>')
end
keep = p
)");
    // Outlives the site, so its count can be read after everything is released.
    sk::FailingAllocator fa;
    {
        // Declared before `site` and so destroyed after it: whatever the finaliser logs during the
        // close is captured too.
        CaptureStderr quiet;
        auto site = sk::Site::create(&fa, tree.path("site.lua"));
        ASSERT_TRUE(site) << quiet.finish();
        // Shows that the finaliser has not run yet; its declarations are made during the release
        // that follows.
        EXPECT_EQ(site->get()->state().files.size(), 0u);
    }
    EXPECT_EQ(fa.outstanding(), 0) << "what the finaliser declared was released with the state";
}

}  // namespace
