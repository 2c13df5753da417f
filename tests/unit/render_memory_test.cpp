// What a render leaves in memory once it is over: its output is released
// whatever the outcome, and large Lua garbage does not wait for the
// collector's own pace.
#include "sk/collect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "capture_stderr.hpp"
#include "lua_fixture.hpp"
#include "sk/lua_access.hpp"
#include "sk/template_object.hpp"

namespace {

using sk::Error;

class RenderMemory : public sk::test::LuaStateTest {};

TEST_F(RenderMemory, OutputOfAKeptObjectIsReleasedWhateverTheOutcome) {
    // Each template keeps its `tmpl` in a global and writes 1 MB before it
    // ends as the case says.
    struct Case {
        const char* end;
        std::optional<Error> err;
    } cases[] = {
        {"", std::nullopt},
        {"<! tmpl:setPostProcessor(function(s) return s:sub(1, 3) end) !>", std::nullopt},
        {"<! error('late') !>", Error::RunTemplate},
        {"<! tmpl:setPostProcessor(function(s) error('pp') end) !>", Error::PostProcessor},
        {"<! tmpl:setPostProcessor(function(s) return {} end) !>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        const std::string text =
            std::string("<! _G.kept = tmpl for i = 1, 1000 do tmpl:pushValue(string.rep('x', 1000)) end !>") + c.end;
        sk::test::CaptureStderr cap;
        auto r = compileAndGenerate(text, "t");
        cap.finish();
        if (c.err) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.err);
        } else {
            ASSERT_TRUE(r) << sk::errorName(r.error());
        }
        lua_getglobal(L, "kept");
        auto* kept = static_cast<sk::LTemplate*>(luaL_checkudata(L, -1, sk::kTemplateMeta));
        lua_pop(L, 1);
        EXPECT_TRUE(kept->output.empty());
        EXPECT_EQ(kept->output.capacity(), sk::Bytes().capacity());
    }
}

TEST_F(RenderMemory, LargeLuaGarbageIsCollectedWhenTheRenderEnds) {
    ASSERT_EQ(run("collectgarbage()"), "nil");
    struct Case {
        const char* text;
        std::optional<Error> err;
    } cases[] = {
        // Strings built and dropped, on success and on failure.
        {"<! local parts = {} for i = 1, 64 do parts[i] = string.rep('y', 512 * 1024) end !>ok", std::nullopt},
        {"<! local s = string.rep('z', 40 * 1024 * 1024) error('late') !>", Error::RunTemplate},
        // The strings handed to and returned by a post-processor.
        {"<! tmpl:setPostProcessor(function(s) return s:upper() end)"
         " for i = 1, 40 do tmpl:pushValue(string.rep('w', 1024 * 1024)) end !>",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t before = sk::luaHeapBytes(L);
        sk::test::CaptureStderr cap;
        auto r = compileAndGenerate(c.text, "t");
        cap.finish();
        EXPECT_EQ(r.has_value(), !c.err);
        r = sk::fail(Error::Unexpected);  // drops the content, if any
        EXPECT_LT(sk::luaHeapBytes(L), before + sk::kLargeGarbage / 4);
    }
    // A little garbage is left to the collector's pace: a full collection
    // would cost more than it gives back.
    const std::size_t before = sk::luaHeapBytes(L);
    EXPECT_FALSE(sk::collectLargeGarbage(L, before));
    ASSERT_EQ(run("junk = string.rep('j', 1024 * 1024) junk = nil"), "nil");
    EXPECT_FALSE(sk::collectLargeGarbage(L, before));
    EXPECT_GT(sk::luaHeapBytes(L), before + 1000 * 1000);
}

}  // namespace
