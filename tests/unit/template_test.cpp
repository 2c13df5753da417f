// The template object `tmpl`, driven from Lua through sk.doTemplate and
// through generate, plus getOutput called directly.
#include "sk/template_object.hpp"

#include <gtest/gtest.h>

#include <string>

#include "capture_stderr.hpp"
#include "lua_fixture.hpp"
#include "sk/compiler.hpp"
#include "sk/lua_access.hpp"
#include "sk/render.hpp"
#include "sk/script_state.hpp"

namespace {

using sk::Error;

class TemplateObject : public sk::test::LuaStateTest {
protected:
    // Compiles and renders `text` through generate.
    sk::Result<sk::ProducedFile> render(std::string_view text, std::string_view name = "t") {
        return compileAndGenerate(text, name);
    }
};

constexpr const char* kModeMessage = "must be either number or string interpretable as 3 octal digits!";

TEST_F(TemplateObject, SetModeValues) {
    struct Case {
        const char* args;  // what follows `tmpl` in the call
        long mode;         // expected mode, or -1 for the argument error
    } cases[] = {
        {", '644'", 0644},  {", 420", 0644},   {", 493", 0755}, {", 644", 644},   {", 420.0", 0644},
        {", '600'", 0600},  {", '777'", 0777}, {", '000'", 0},  {", 0", 0},       {", 16777215", 16777215},
        {", '+64'", 064},   {", '6_4'", 064},  {", '-00'", 0},  {", '0644'", -1}, {", '64'", -1},
        {", '648'", -1},    {", '64_'", -1},   {", 6.5", -1},   {", -1", -1},     {", true", -1},
        {", 16777216", -1}, {", ''", -1},      {", '-01'", -1}, {", '+6_'", -1},  {", '_64'", -1},
        {", '+-0'", -1},    {", ' 64'", -1},   {", '1e2'", -1}, {", 0/0", -1},    {", math.huge", -1},
        {", {}", -1},       {", nil", -1},     {", print", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Start from 0755 (493), which no case produces, so "unchanged" is
        // visible.
        std::string text = "<! tmpl:setMode(493) local ok, e = pcall(tmpl.setMode, tmpl";
        text.append(c.args).append(") !><% ok and 'ok' or e %>");
        auto r = render(text);
        ASSERT_TRUE(r) << sk::errorName(r.error());
        if (c.mode >= 0) {
            EXPECT_EQ(r->content, "ok");
            EXPECT_EQ(r->mode, static_cast<std::uint32_t>(c.mode));
        } else {
            EXPECT_NE(r->content.find("bad argument #2"), std::string::npos) << r->content;
            EXPECT_NE(r->content.find(kModeMessage), std::string::npos) << r->content;
            EXPECT_EQ(r->mode, 0755u);
        }
    }
}

TEST_F(TemplateObject, SetModeWithoutArgument) {
    auto r = render("<! local ok, e = pcall(tmpl.setMode, tmpl) !><% e %>");
    ASSERT_TRUE(r);
    EXPECT_NE(r->content.find("bad argument #2"), std::string::npos) << r->content;
    EXPECT_EQ(r->content.find(kModeMessage), std::string::npos) << r->content;
    EXPECT_EQ(r->mode, 0644u);
}

TEST_F(TemplateObject, PushLitIdx) {
    // Literal 0 is "A", literal 1 is "B"; the chunk itself pushes the first
    // "A" and the "B" after the code block. The results of the failing calls
    // are written out at the end.
    auto r = render(R"(A<!
        tmpl:pushLitIdx(0)
        tmpl:pushLitIdx("1")
        tmpl:pushLitIdx(4294967296)  -- low 32 bits: 0
        local res = {}
        for _, i in ipairs({2, -1, 4294967295, "x"}) do
            local ok, e = pcall(tmpl.pushLitIdx, tmpl, i)
            res[#res + 1] = tostring(ok) .. ":" .. e
        end
    !>B<% "|" .. table.concat(res, ";") %>)");
    ASSERT_TRUE(r) << sk::errorName(r.error());
    EXPECT_EQ(r->content,
              "AABAB|false:Host Error: InvalidIndex;false:Host Error: InvalidIndex;false:Host Error: InvalidIndex;"
              "false:bad argument #2 to '?' (number expected, got string)");
}

TEST_F(TemplateObject, PushValue) {
    auto r = render(R"(<!
        tmpl:pushValue(3) tmpl:pushValue("") tmpl:pushValue(1.5) tmpl:pushValue("a\0b")
        local bad = {}
        local tostr = setmetatable({}, {__tostring = function() return "T" end})
        for _, v in ipairs({{nil}, {true}, {{}}, {tostr}, {}}) do
            local ok, e = pcall(tmpl.pushValue, tmpl, unpack(v, 1, v[1] == nil and 0 or 1))
            bad[#bad + 1] = (not ok and e:match("^bad argument #2")) and "argerr" or tostring(e)
        end
        local ok, e = pcall(tmpl.pushValue, tmpl, nil)
        bad[#bad + 1] = (not ok and e:match("^bad argument #2")) and "argerr" or tostring(e)
        tmpl:pushValue(table.concat(bad, ","))
    !>)");
    ASSERT_TRUE(r) << sk::errorName(r.error());
    EXPECT_EQ(std::string_view(r->content), std::string_view("31.5a\0bargerr,argerr,argerr,argerr,argerr,argerr", 48));
}

TEST_F(TemplateObject, MethodsRejectOtherSelf) {
    EXPECT_EQ(run(R"(
        local mt = debug.getregistry().skarn_template
        local ok, e = pcall(mt.pushValue, {}, "x")
        return e
    )"),
              "bad argument #1 to '?' (skarn_template expected, got table)");
}

TEST_F(TemplateObject, PostProcessors) {
    struct Case {
        const char* pp;
        const char* result;
    } cases[] = {
        {"function(s) return s end", "text 1 more"},
        {"_G.string.upper", "TEXT 1 MORE"},
        {"function(s) end", ""},
        {"function(s) return 42 end", "42"},
        {"function(s) return {} end", ""},
        {"function(s) return #s end", "11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pp);
        std::string code = "return sk.doTemplate('text <% 1 %> more<! tmpl:setPostProcessor(";
        code.append(c.pp).append(") !>')");
        EXPECT_EQ(run(code), c.result);
    }
    // Only the second post-processor applies.
    EXPECT_EQ(run("return sk.doTemplate([[x<! tmpl:setPostProcessor(function() return 'first' end)"
                  " tmpl:setPostProcessor(function(s) return s .. s end) !>]])"),
              "xx");
    {
        sk::test::CaptureStderr cap;
        EXPECT_EQ(run("return select(2, pcall(sk.doTemplate, '<! tmpl:setPostProcessor(nil) !>'))"),
                  "Host Error: RunTemplate");
        EXPECT_EQ(cap.finish(),
                  "E: failed to run template: [string \"<dotemplate>\"]:1: bad argument #1 to "
                  "'setPostProcessor' (function expected, got nil)\n"
                  "E: <dotemplate>:1: <! tmpl:setPostProcessor(nil) !>\n");
    }
    EXPECT_EQ(run("return sk.doTemplate([[<! local ok, e = _G.pcall(tmpl.setPostProcessor, tmpl, nil) !><% e %>]])"),
              "bad argument #2 to '?' (function expected, got nil)");
}

TEST_F(TemplateObject, FailingPostProcessorIsLogged) {
    sk::test::CaptureStderr cap;
    const std::string r1 =
        run("return select(2, pcall(sk.doTemplate, [[x<! tmpl:setPostProcessor("
            "function() _G.error('boom') end) !>]]))");
    const std::string r2 =
        run("return select(2, pcall(sk.doTemplate, [[x<! tmpl:setPostProcessor("
            "function() _G.error({}) end) !>]]))");
    const std::string log = cap.finish();
    EXPECT_EQ(r1, "Host Error: PostProcessor");
    EXPECT_EQ(r2, "Host Error: PostProcessor");
    EXPECT_EQ(log,
              "E: running post processor: [string \"<dotemplate>\"]:2: boom\n"
              "E: <dotemplate>:1: x<! tmpl:setPostProcessor(function() _G.error('boom') end) !>\n"
              "E: running post processor: (error object is a table value)\n"
              "E: <dotemplate>:1: x<! tmpl:setPostProcessor(function() _G.error({}) end) !>\n");
}

// getOutput called directly: the output is handed over without a
// post-processor and kept with one; the stack is left as found.
TEST_F(TemplateObject, GetOutputHandsOverOrReleases) {
    const std::string text = "LIT";
    sk::Parser p{text};
    auto code = sk::compileTemplate(sk::heapAllocator(), p, "t");
    ASSERT_TRUE(code);

    sk::LTemplate* t = sk::LTemplate::init(*code, sk::heapAllocator()).push(L);
    EXPECT_EQ(t->mode, 0644u);
    EXPECT_TRUE(t->output.empty());
    lua_setglobal(L, "t");
    const int top = lua_gettop(L);

    ASSERT_EQ(run("t:pushValue('ab') t:pushLitIdx(0) t:pushValue(7)"), "nil");
    auto plain = t->getOutput(L);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "abLIT7");
    EXPECT_TRUE(t->output.empty());
    EXPECT_EQ(lua_gettop(L), top);

    ASSERT_EQ(run("t:pushValue('xy') t:setPostProcessor(function(s) return s:upper() end)"), "nil");
    auto pp = t->getOutput(L);
    ASSERT_TRUE(pp);
    EXPECT_EQ(*pp, "XY");
    // Handed to the post-processor as a Lua string, the bytes are released.
    EXPECT_TRUE(t->output.empty());
    EXPECT_EQ(t->output.capacity(), sk::Bytes().capacity());
    EXPECT_EQ(lua_gettop(L), top);

    {
        sk::test::CaptureStderr cap;
        ASSERT_EQ(run("t:pushValue('zw') t:setPostProcessor(function(s) error(s, 0) end)"), "nil");
        auto bad = t->getOutput(L);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), Error::PostProcessor);
        // Set by code outside the template, failing without a position:
        // no line of the template to show.
        EXPECT_EQ(cap.finish(), "E: running post processor: zw\nE: t: (no line of the template is involved)\n");
    }
    // Released too when the post-processor fails.
    EXPECT_TRUE(t->output.empty());
    EXPECT_EQ(lua_gettop(L), top);

    t->finish();
    ASSERT_EQ(run("t = nil collectgarbage() collectgarbage()"), "nil");
}

TEST_F(TemplateObject, OutOfMemoryInPostProcessorCopy) {
    const std::string text = "some literal text";
    sk::Parser p{text};
    auto code = sk::compileTemplate(sk::heapAllocator(), p, "t");
    ASSERT_TRUE(code);
    sk::LTemplate* t = sk::LTemplate::init(*code, &fa).push(L);
    lua_setglobal(L, "t");
    ASSERT_EQ(run("t:pushLitIdx(0) t:setPostProcessor(function(s) return s .. s end)"), "nil");
    const int top = lua_gettop(L);
    fa.failAfter(0);
    auto r = t->getOutput(L);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_EQ(lua_gettop(L), top);
    fa.neverFail();
    t->finish();
    ASSERT_EQ(run("t = nil collectgarbage() collectgarbage()"), "nil");
    EXPECT_EQ(fa.outstanding(), 0);  // __gc released the output
}

// A `tmpl` kept past its render must not reach the released compiled template.
TEST_F(TemplateObject, KeptObjectIsCutOffFromReleasedCode) {
    ASSERT_EQ(run("return sk.doTemplate([[kept <! _G.k1 = tmpl !>literal]])"), "kept literal");
    {
        auto r = render("gen <! k2 = tmpl; _G.k2 = tmpl !>literal");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->content, "gen literal");
    }  // the compiled template is gone here
    EXPECT_EQ(run(R"(
        local res = {}
        for _, k in ipairs({k1, k2}) do
            local ok, e = pcall(k.pushLitIdx, k, 0)
            res[#res + 1] = e
            k:pushValue("still fine")
            k:setMode("700")
            k:setPostProcessor(print)
        end
        return table.concat(res, ";")
    )"),
              "Host Error: InvalidIndex;Host Error: InvalidIndex");
    ASSERT_EQ(run("k1, k2 = nil collectgarbage() collectgarbage()"), "nil");
}

// Explicit __gc, then more use, then the collector's own __gc, then (inside
// the render) getOutput without a registry table: nothing is released twice.
TEST_F(TemplateObject, ExplicitGcThenCollection) {
    EXPECT_EQ(run(R"(
        return sk.doTemplate([[<!
            tmpl:setPostProcessor(_G.string.upper)
            tmpl:pushValue("dropped")
            tmpl:__gc()
            tmpl:__gc()
        !>kept]])
    )"),
              "kept");  // output released, post-processor dropped, render went on

    EXPECT_EQ(run(R"(
        return sk.doTemplate([[a<! tmpl:__gc() tmpl:setPostProcessor(_G.string.upper) !>b]])
    )"),
              "B");  // a post-processor set after __gc applies again

    EXPECT_EQ(run(R"(
        sk.doTemplate([[<! _G.k = tmpl !>x]])
        k:pushValue(string.rep("y", 1000))
        k:__gc()
        k:__gc()
        k = nil
        collectgarbage() collectgarbage()
        return "done"
    )"),
              "done");

    auto r = render("<! tmpl:pushValue('zz') tmpl:__gc() !>end");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "end");
    ASSERT_EQ(run("collectgarbage() collectgarbage()"), "nil");
}

// The collector may run inside the post-processor; the object whose output
// is being taken must survive it.
TEST_F(TemplateObject, CollectionDuringPostProcessor) {
    auto r = render(
        "<% string.rep('q', 100) %><! tmpl:setMode('600') tmpl:setPostProcessor(function(s)"
        " for i = 1, 3 do collectgarbage() end return s:sub(1, 3) end) !>");
    ASSERT_TRUE(r) << sk::errorName(r.error());
    EXPECT_EQ(r->content, "qqq");
    EXPECT_EQ(r->mode, 0600u);
}

}  // namespace

// A post-processor written in the template closes over the template's
// environment, and so over `tmpl` itself. Once the render is over nothing may
// keep that cycle alive: the registry must not hold the post-processor, and
// a finished object kept by a closure of its own must be collectable too.
TEST_F(TemplateObject, ObjectWithPostProcessorIsCollected) {
    ASSERT_EQ(run("seen = setmetatable({}, {__mode = 'k'})"), "nil");
    EXPECT_EQ(run(R"(return sk.doTemplate([[<! _G.seen[tmpl] = 1
        tmpl:setPostProcessor(function(s) return tmpl and s:upper() end) !>a]]))"),
              "A");
    {
        sk::test::CaptureStderr cap;
        EXPECT_EQ(run(R"(return sk.doTemplate([[<! _G.seen[tmpl] = 1
            tmpl:setPostProcessor(function(s) error(tmpl) end) !>b]]))"),
                  "error: Host Error: PostProcessor");
        EXPECT_EQ(run(R"(return sk.doTemplate([[<! _G.seen[tmpl] = 1
            tmpl:setPostProcessor(function(s) return tmpl end) !><% nil %>]]))"),
                  "error: Host Error: RunTemplate");
        cap.finish();
    }
    auto r = render("<! seen[tmpl] = 1 tmpl:setPostProcessor(function(s) return tmpl and s end) !>c");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "c");
    EXPECT_EQ(run(R"(
        sk.doTemplate([[<! _G.kept = tmpl _G.seen[tmpl] = 1 !>d]])
        local t = kept
        kept = nil
        t:setPostProcessor(function(s) return t end)
        t = nil
        collectgarbage() collectgarbage()
        local left = 0
        for _ in pairs(seen) do left = left + 1 end
        return left
    )"),
              "0");
}
