// Thousands of failing evals and renders, run straight on a filesystem
// record: after each the Lua stack is back where it was, and after all of
// them every allocation has gone back to the allocator, every descriptor is
// closed and Lua's heap is the size it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "failing_allocator.hpp"
#include "fs_fixture.hpp"

namespace {

using sk::Error;
using sk::test::CaptureStderr;
using sk::test::TempTree;
using sk::test::TestFs;

constexpr int kRounds = 1000;

const char* kScript = R"lua(
sk.addString('run_error', '<! error(string.rep("r", 2000)) !>')
sk.addString('raises_table', '<! error({}) !>')
sk.addString('load_error', '<! if !>')
sk.addString('malformed', 'a <% b')
sk.addString('pp_error', '<! tmpl:setPostProcessor(function(s) error({s}) end) !>' .. string.rep('p', 2000))
sk.addString('bad_index', '<! tmpl:pushLitIdx(99) !>')
sk.addString('keeps_tmpl', '<! kept = kept or {} kept[#kept % 8 + 1] = tmpl error("kept") !>')
sk.addFile('missing.txt')
sk.addFile('adir')
sk.addString('uses_opt', '<% opt.x %>')
saved_sk = sk
)lua";

// The allocations outstanding and Lua's heap in bytes, after two full
// collections.
struct Usage {
    long blocks;
    int luaBytes;
};
Usage usage(const TestFs& fs, const sk::FailingAllocator& alloc) {
    lua_gc(fs.L(), LUA_GCCOLLECT, 0);
    lua_gc(fs.L(), LUA_GCCOLLECT, 0);
    return {alloc.outstanding(), lua_gc(fs.L(), LUA_GCCOUNT, 0) * 1024 + lua_gc(fs.L(), LUA_GCCOUNTB, 0)};
}

class RepeatedFailures : public ::testing::Test {
protected:
    void SetUp() override {
        tree.mkdir("adir");
        CaptureStderr cap;
        fs.emplace(tree, kScript, &alloc);
        cap.finish();
        ASSERT_TRUE(fs->ok()) << sk::errorName(fs->error());
    }

    // Runs `step` kRounds times after a warm-up; each must fail and leave the
    // stack as it found it; afterwards nothing may be left over.
    template <class Step>
    void failRepeatedly(const char* what, Step step) {
        SCOPED_TRACE(what);
        lua_State* L = fs->L();
        CaptureStderr cap;
        for (int i = 0; i < 20; ++i) ASSERT_FALSE(step(i));  // genbuf and Lua's caches reach their size
        const Usage before = usage(*fs, alloc);
        const int fds = sk::test::openFdCount();
        const int top = lua_gettop(L);
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_FALSE(step(i)) << "round " << i;
            ASSERT_EQ(lua_gettop(L), top) << "round " << i;
        }
        const Usage after = usage(*fs, alloc);
        const int fdsAfter = sk::test::openFdCount();
        cap.finish();
        EXPECT_EQ(after.blocks, before.blocks) << "allocations left over";
        EXPECT_EQ(fdsAfter, fds) << "descriptors left open";
        // A few interned strings may come and go; a leak per round would be
        // kRounds times larger than this.
        EXPECT_LT(after.luaBytes - before.luaBytes, 16 * 1024)
            << "Lua heap grew from " << before.luaBytes << " to " << after.luaBytes << " bytes";
    }

    sk::Result<sk::ProducedFile> generate(const std::string& name) {
        const sk::SkFile* f = fs->file(name);
        EXPECT_NE(f, nullptr) << name;
        if (!f) return sk::fail(Error::FileNotFound);
        return fs->site().produce(name);
    }

    TempTree tree;
    sk::FailingAllocator alloc;
    std::optional<TestFs> fs;
};

TEST_F(RepeatedFailures, Evals) {
    const std::vector<std::string> bad = {
        "x = = 1",
        "error(string.rep('e', 2000))",
        "error({})",
        "error(setmetatable({}, {__tostring = function() return 'never asked' end}))",
        "local t = {} for i = 1, 100 do t[i] = {i} end error(t)",
        "sk.addPath('no/such/dir')",
        "sk.addPath('site.lua')",
        "local s = string.rep('x', 100) .. nil",
    };
    failRepeatedly("eval", [&](int i) { return static_cast<bool>(fs->site().eval(bad[i % bad.size()])); });
}

TEST_F(RepeatedFailures, Renders) {
    struct Case {
        const char* name;
        Error error;
    } cases[] = {
        {"run_error", Error::RunTemplate},
        {"raises_table", Error::RunTemplate},
        {"load_error", Error::LoadTemplate},
        {"malformed", Error::UnclosedDelimeter},
        {"pp_error", Error::PostProcessor},
        {"bad_index", Error::RunTemplate},
        {"keeps_tmpl", Error::RunTemplate},
        {"missing.txt", Error::FileNotFound},
        {"adir", Error::IsDir},
    };
    for (const Case& c : cases) {
        failRepeatedly(c.name, [&](int) {
            auto r = generate(c.name);
            if (!r) {
                EXPECT_EQ(r.error(), c.error);
            }
            return static_cast<bool>(r);
        });
    }
}

// With `sk` or `sk.opt` replaced by odd values, every render fails or not as
// before, and leaves nothing behind.
TEST_F(RepeatedFailures, RendersWithReplacedApi) {
    for (const char* setup : {"sk = 5", "sk = nil", "sk = setmetatable({}, {__index = function() error({}) end})",
                              "sk.opt = setmetatable({}, {__index = function() error('opt') end})", "sk.opt = nil"}) {
        ASSERT_EQ(fs->lua(setup), std::nullopt);
        failRepeatedly(setup, [&](int) { return static_cast<bool>(generate("uses_opt")); });
        ASSERT_EQ(fs->lua("sk = saved_sk sk.opt = {x = 'back'}"), std::nullopt);
        CaptureStderr cap;
        auto ok = generate("uses_opt");
        cap.finish();
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->content, "back");
    }
}

// sk.doTemplate failing inside Lua code releases each compiled template.
TEST_F(RepeatedFailures, DoTemplateFromLua) {
    const char* bad[] = {"'<! error(\"x\") !>'",
                         "'<! if !>'",
                         "'a <% b'",
                         "'%> a'",
                         "'<! tmpl:setPostProcessor(function() error({}) end) !>'",
                         "'ok', 5"};
    for (const char* args : bad) {
        const std::string code = std::string("local ok = pcall(sk.doTemplate, ") + args + ") assert(not ok)";
        failRepeatedly(args, [&](int) {
            // Fails on purpose afterwards, so that the step counts as failing.
            return !fs->lua(code + " error('done')").value_or("").ends_with("done");
        });
    }
}

}  // namespace
