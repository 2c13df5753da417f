// Rendering: generate (declared files) and sk.doTemplate / sk.onDone.
#include "sk/interpreter.hpp"
#include "sk/render.hpp"

#include <gtest/gtest.h>

#include <string>

#include "capture_stderr.hpp"
#include "lua_fixture.hpp"
#include "sk/compiler.hpp"
#include "sk/lua_access.hpp"
#include "sk/script_state.hpp"

namespace {

using sk::Error;

// Adds a checked `render` to the base fixture, whose interpreter `L` is shared by the renders and
// `run` calls within a test. Globals and options set by one call are therefore seen by the next.
class Render : public sk::test::LuaStateTest {
protected:
    // Renders `text` with generate, checking that the stack height is
    // unchanged whatever the outcome.
    sk::Result<sk::ProducedFile> render(std::string_view text, std::string_view name = "out/file") {
        lua_pushinteger(L, 12345);  // something below, to see that it is left alone
        const int top = lua_gettop(L);
        auto r = compileAndGenerate(text, name);
        // Height and value are both checked: a render that popped one slot too many and then
        // pushed one would keep the height but lose the 12345.
        EXPECT_EQ(lua_gettop(L), top);
        EXPECT_EQ(lua_tointeger(L, -1), 12345);
        // Takes the marker off again, so tests that call `render` in a loop do not pile up slots.
        lua_pop(L, 1);
        return r;
    }
};

TEST_F(Render, LoopExampleAndDefaultMode) {
    // Text around the blocks is kept to the byte, including the newline right after `!>`. Each
    // pass writes "\nline N\n" and the newline after `end` is written once, hence the double
    // newline at the end.
    auto r = render("<! for i = 1, 3 do !>\nline <% i %>\n<! end !>\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "\nline 1\n\nline 2\n\nline 3\n\n");
    // The mode a template gets when it never calls setMode.
    EXPECT_EQ(r->mode, 0644u);
}

TEST_F(Render, SeesCurrentOptions) {
    ASSERT_EQ(run("sk.opt.port = 8080"), "nil");
    EXPECT_EQ(render("port <% opt.port %>")->content, "port 8080");
    ASSERT_EQ(run("sk.opt.port = 9090"), "nil");
    EXPECT_EQ(render("port <% opt.port %>")->content, "port 9090");
    // This replaces the whole table, where the steps above changed a field. A render that held on
    // to the table found earlier would still print 9090.
    ASSERT_EQ(run("sk.opt = {port = 'other'}"), "nil");
    EXPECT_EQ(render("port <% opt.port %>")->content, "port other");
    ASSERT_EQ(run("sk.opt = nil"), "nil");
    // A nil `sk.opt` is no error in itself: the template just sees `opt` as nil. tostring is
    // needed because pushValue rejects nil.
    EXPECT_EQ(render("<% tostring(opt) %>")->content, "nil");
}

TEST_F(Render, GlobalsReadableAssignmentsStayInEnvironment) {
    // The plain assignment lands in the template's environment, where the later `<% fresh %>`
    // reads it back as 5. The write through `_G` reaches the real global table, so `run` sees 6
    // afterwards but no `fresh`.
    auto r = render("<% string.upper('x') %><! fresh = 5; _G.shared = 6 !><% fresh %><% type(tmpl) %>");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "X5userdata");
    EXPECT_EQ(run("return tostring(fresh) .. ',' .. tostring(shared)"), "nil,6");
}

TEST_F(Render, SameTemplateTwiceGivesEqualBytes) {
    ASSERT_EQ(run("sk.opt.items = {'a', 'b', 'c'}"), "nil");
    // setMode reads its string as octal digits, so '600' gives 0600.
    const char* text = "<! for i, v in ipairs(opt.items) do !><% i %>=<% v %>;<! end !><! tmpl:setMode('600') !>";
    auto a = render(text);
    auto b = render(text);
    // Output and mode belong to one run. Had the second render appended to the first one's output,
    // it would hold the three items twice.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->content, "1=a;2=b;3=c;");
    EXPECT_EQ(a->content, b->content);
    EXPECT_EQ(a->mode, 0600u);
    EXPECT_EQ(b->mode, 0600u);
}

TEST_F(Render, FailuresAreLoggedAndNamed) {
    struct Case {
        const char* text;
        Error err;
        const char* log;  // the whole captured log
    } cases[] = {
        // Each Lua failure is followed by the template line it lies on.
        {"a<! error('bad') !>", Error::RunTemplate,
         "E: failed to run template: [string \"out/file\"]:2: bad\nE: out/file:1: a<! error('bad') !>\n"},
        {"<% x -- note %>", Error::LoadTemplate,
         "E: failed to load template: [string \"out/file\"]:2: ')' expected (to close '(' at line 1) near '<eof>'\n"
         "E: out/file:1: <% x -- note %>\n"},
        {"<% nil %>", Error::RunTemplate,
         "E: failed to run template: [string \"out/file\"]:1: bad argument #1 to 'pushValue' "
         "(string expected, got nil)\nE: out/file:1: <% nil %>\n"},
        {"<! tmpl:setPostProcessor(function() error('pp', 0) end) !>", Error::PostProcessor,
         "E: running post processor: pp\nE: out/file:1: <! tmpl:setPostProcessor(function() error('pp', 0) end) !>\n"},
        {"a %> b", Error::UnexpectedClose, ""},
        {"<% a", Error::UnclosedDelimeter, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sk::test::CaptureStderr cap;
        auto r = render(c.text);
        const std::string log = cap.finish();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.err);
        // The whole log is compared, so an extra line fails the test as much as a missing one.
        EXPECT_EQ(log, c.log);
    }
}

// The script may replace `sk`; generate runs outside any protected call, so
// every way of reading sk.opt must fail as a value, never panic.
TEST_F(Render, ReplacedSkFailsCleanly) {
    struct Case {
        const char* setup;
        const char* log;
    } cases[] = {
        {"sk = 5", "E: reading sk.opt: global 'sk' is a number value, not a table\n"},
        {"sk = nil", "E: reading sk.opt: global 'sk' is a nil value, not a table\n"},
        {"sk = 'str'", "E: reading sk.opt: global 'sk' is a string value, not a table\n"},
        {"sk = setmetatable({}, {__index = function() error('nope', 0) end})", "E: reading sk.opt: nope\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        // `saved_sk` takes the real table on the first pass only. On later passes `sk` is already
        // broken, and the `or` keeps the good one from being overwritten.
        ASSERT_EQ(run(std::string("saved_sk = saved_sk or sk; ").append(c.setup)), "nil");
        sk::test::CaptureStderr cap;
        auto r = render("never <% 1 %>");
        const std::string gen_log = cap.finish();
        ASSERT_FALSE(r);
        // The options are read before any template code runs, yet a failure there is still
        // reported as RunTemplate. The log has no second line naming a template line, since no
        // template line is at fault.
        EXPECT_EQ(r.error(), Error::RunTemplate);
        EXPECT_EQ(gen_log, c.log);

        // doTemplate without an opt option fails the same way; with one it
        // does not read sk at all.
        sk::test::CaptureStderr cap2;
        // The function is reached through `saved_sk`, since the global no longer leads to it.
        // `select(2, ...)` drops pcall's false and keeps the error text.
        EXPECT_EQ(run("return select(2, pcall(saved_sk.doTemplate, 'x'))"), "Host Error: RunTemplate");
        EXPECT_EQ(cap2.finish(), c.log);
        EXPECT_EQ(run("return saved_sk.doTemplate('<% opt %>', {opt = 'given'})"), "given");
    }
    // With the global put back the same interpreter renders again, so the failures left nothing
    // broken behind.
    ASSERT_EQ(run("sk = saved_sk"), "nil");
    EXPECT_EQ(render("ok")->content, "ok");
}

// A raising metamethod on the global table, met while building the
// environment, is caught as well.
TEST_F(Render, RaisingGlobalTableIsCaught) {
    // The raw removal of `_G` matters: `__index` is consulted only for absent keys, so while `_G`
    // was present, reading it would never raise.
    ASSERT_EQ(run("local g = _G rawset(g, '_G', nil)"
                  " setmetatable(g, {__index = function(_, k) error('strict: ' .. k, 0) end})"),
              "nil");
    sk::test::CaptureStderr cap;
    // The text has no blocks and reads no global itself, so the error can only come from setting
    // up the run.
    auto r = render("x");
    const std::string log = cap.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::RunTemplate);
    EXPECT_EQ(log, "E: failed to run template: strict: _G\n");
}

TEST_F(Render, OutOfMemoryLeavesNothingBehind) {
    // A second interpreter, whose script state draws on the failing allocator. The state is
    // declared before `made`, so it outlives the interpreter bound to it.
    sk::SkState oom_state{&fa, "."};
    auto made = sk::initLuaState(oom_state);
    ASSERT_TRUE(made);
    lua_State* l2 = made->get();
    const std::string text = "0123456789abcdefghij<! tmpl:setPostProcessor(function(s) return s .. s end) !>";
    sk::Parser p{text};
    // Compiled once and from the ordinary heap, so the failures injected below hit only the run.
    auto code = sk::compileTemplate(sk::heapAllocator(), p, "t");
    ASSERT_TRUE(code);

    // Learn how many allocations a good render makes, then fail each in turn.
    fa.neverFail();
    const long before = fa.allocations();
    ASSERT_TRUE(sk::runTemplate(l2, *code));
    const long needed = fa.allocations() - before;
    // One allocation would not do: the test wants failures both while the chunk writes its output
    // and while the post-processor's result is copied.
    ASSERT_GE(needed, 2);
    for (long n = 0; n < needed; ++n) {
        SCOPED_TRACE(n);
        // Lets n allocations through and refuses the next. The first pass refuses the very first
        // one, and the last pass has one fewer than a good run needs, so no pass can succeed.
        fa.failAfter(n);
        sk::test::CaptureStderr cap;
        const int top = lua_gettop(l2);
        auto r = sk::runTemplate(l2, *code);
        cap.finish();
        ASSERT_FALSE(r);
        // Inside the chunk an allocation failure aborts the run; in the
        // post-processor's copy it is reported as such.
        EXPECT_TRUE(r.error() == Error::RunTemplate || r.error() == Error::OutOfMemory) << sk::errorName(r.error());
        EXPECT_EQ(lua_gettop(l2), top);
    }
    // The interpreter is closed with the allocator working again, so that only leftovers of the
    // failed runs could upset the count.
    fa.neverFail();
    made->reset();  // closing the interpreter runs every object's __gc
    // Zero also covers the objects of runs that stopped halfway, whose output is given back when
    // they are finalised.
    EXPECT_EQ(fa.outstanding(), 0);
}

TEST_F(Render, NestedRendering) {
    // The inner `%>` must not end the outer block, so the parser has to pair nested delimiters.
    // The inner template sees only the `opt` it was given, and the outer one still has its own,
    // without `v`: "(in)" and then "nil".
    auto ok = render("[<% sk.doTemplate('(<% opt.v %>)', {opt = {v = 'in'}}) %>|<% tostring(opt.v) %>]");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->content, "[(in)|nil]");
    // The middle template goes through `_G.sk` because the environment of doTemplate, unlike that
    // of generate, does not fall back to the globals.
    EXPECT_EQ(run("return sk.doTemplate([[a<% _G.sk.doTemplate('b<% 1 + 1 %>') %>c]])"), "ab2c");
}

// --- sk.doTemplate -------------------------------------------------------

TEST_F(Render, DoTemplateBasics) {
    // The cases fix what sets doTemplate apart from generate: `type` and `string` are reachable
    // only through `_G`, setMode leaves no trace in the result, and an explicit nil as second
    // argument is refused although leaving it out is fine. The argument errors first store the
    // result in a local, because `return f()` is a tail call and would cost Lua the frame that
    // gives the name and position.
    struct Case {
        const char* code;
        const char* result;
    } cases[] = {
        {"return sk.doTemplate('no blocks at all\\n')", "no blocks at all\n"},
        {"return sk.doTemplate(42)", "42"},
        {"sk.opt.x = 'global' return sk.doTemplate('x=<% opt.x %>')", "x=global"},
        {"return sk.doTemplate('x=<% opt.x %>', {opt = {x = 1}})", "x=1"},
        {"return sk.doTemplate('<% type(opt) %>', {opt = 5})", "error: Host Error: RunTemplate"},
        {"return sk.doTemplate('<% _G.type(opt) %>', {opt = 5})", "number"},
        {"return sk.doTemplate('<% opt %>', {opt = 7, name = 'n', other = 1})", "7"},
        {"return sk.doTemplate('<% string.upper(\"a\") %>')", "error: Host Error: RunTemplate"},
        {"return sk.doTemplate('<% _G.string.upper(\"a\") %>')", "A"},
        {"return sk.doTemplate('<! tmpl:setMode(\"700\") !>m')", "m"},
        {"return select('#', sk.doTemplate('x'))", "1"},
        {"return sk.doTemplate('a %> b')", "error: Host Error: UnexpectedClose"},
        {"return sk.doTemplate('<! x')", "error: Host Error: UnclosedDelimeter"},
        {"local r = sk.doTemplate('x', nil) return r",
         "error: [string \"test\"]:1: bad argument #2 to 'doTemplate' (table expected, got nil)"},
        {"local r = sk.doTemplate('x', 5) return r",
         "error: [string \"test\"]:1: bad argument #2 to 'doTemplate' (table expected, got number)"},
        {"local r = sk.doTemplate({}) return r",
         "error: [string \"test\"]:1: bad argument #1 to 'doTemplate' (string expected, got table)"},
        {"local r = sk.doTemplate() return r",
         "error: [string \"test\"]:1: bad argument #1 to 'doTemplate' (string expected, got no value)"},
        // Assignments land in the template's own environment.
        {"sk.doTemplate('<! y = 1 !>') return tostring(y)", "nil"},
        {"sk.doTemplate('<! _G.y = 2 !>') return y", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        sk::test::CaptureStderr cap;  // failing runs log; not checked here
        EXPECT_EQ(run(c.code), c.result);
    }
}

TEST_F(Render, DoTemplateBooleanValueIsAnError) {
    // `_G == _G._G` is a boolean: pushValue rejects it.
    sk::test::CaptureStderr cap;
    // The caller learns only that the run failed. The reason is in the log alone, so the log is
    // searched for it.
    EXPECT_EQ(run("return sk.doTemplate('<% _G == _G._G %>')"), "error: Host Error: RunTemplate");
    EXPECT_NE(cap.finish().find("bad argument #1 to 'pushValue' (string expected, got boolean)"), std::string::npos);
}

// Without a name the chunk is called `<dotemplate>`. A number is turned into text, 12 becoming
// "12", while a table is not refused but gives an empty name, which leaves the log line starting
// with ":1:".
TEST_F(Render, DoTemplateChunkNames) {
    struct Case {
        const char* options;
        const char* log;
    } cases[] = {
        {"",
         "E: failed to run template: [string \"<dotemplate>\"]:2: boom\nE: <dotemplate>:1: a<! _G.error(\"boom\") "
         "!>\n"},
        {", {name = 'greeting'}",
         "E: failed to run template: [string \"greeting\"]:2: boom\nE: greeting:1: a<! _G.error(\"boom\") !>\n"},
        {", {name = 12}", "E: failed to run template: [string \"12\"]:2: boom\nE: 12:1: a<! _G.error(\"boom\") !>\n"},
        {", {name = {}}", "E: failed to run template: [string \"\"]:2: boom\nE: :1: a<! _G.error(\"boom\") !>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        sk::test::CaptureStderr cap;
        std::string code = "return select(2, pcall(sk.doTemplate, 'a<! _G.error(\"boom\") !>'";
        // The options text begins with its own comma, so the empty case makes a call with no
        // second argument at all.
        code.append(c.options).append("))");
        EXPECT_EQ(run(code), "Host Error: RunTemplate");
        EXPECT_EQ(cap.finish(), c.log);
    }
    sk::test::CaptureStderr cap;
    // The Lua comment swallows the closing parenthesis the compiler puts after the expression, so
    // the chunk does not load. doTemplate logs this as "loading template", where generate writes
    // "failed to load template".
    EXPECT_EQ(run("return select(2, pcall(sk.doTemplate, '<% x -- c %>', {name = 'greeting'}))"),
              "Host Error: LoadTemplate");
    EXPECT_EQ(cap.finish(),
              "E: loading template: [string \"greeting\"]:2: ')' expected (to close '(' at line 1) near '<eof>'\n"
              "E: greeting:1: <% x -- c %>\n");
}

TEST_F(Render, DoTemplateLeavesCallerStackAlone) {
    // The locals live in the frame that makes the call, so a stray push or pop could damage them.
    // The last digit is the number of results, which is 1 even for an empty template.
    EXPECT_EQ(run(R"(
        local a, b = 1, 2
        local s = sk.doTemplate('<% opt.v %>', {opt = {v = 'v'}})
        return a .. b .. s .. select('#', sk.doTemplate(''))
    )"),
              "12v1");
}

// --- sk.onDone -----------------------------------------------------------

TEST_F(Render, OnDoneKeepsFunctionsInOrder) {
    // The two closures have equal bodies but are distinct values, so swapped entries would be
    // noticed. `called` stays false because registering a function does not run it, and `n` is 0
    // because onDone returns nothing.
    EXPECT_EQ(run(R"(
        called = false
        local f1 = function() called = true end
        local f2 = function() called = true end
        local f3 = print
        local n = select('#', sk.onDone(f1))
        sk.onDone(f2)
        sk.onDone(f3)
        local t = debug.getregistry().on_done_callbacks
        return table.concat({n, #t, tostring(t[1] == f1), tostring(t[2] == f2), tostring(t[3] == f3),
                             tostring(called)}, ",")
    )"),
              "0,3,true,true,true,false");
    // pcall calls the function directly, so Lua knows neither a name nor a position for it, hence
    // the '?'.
    EXPECT_EQ(run("return select(2, pcall(sk.onDone, 'f'))"), "bad argument #1 to '?' (function expected, got string)");
    // The refused argument was not stored: the count is still that of the three functions above.
    EXPECT_EQ(run("return #debug.getregistry().on_done_callbacks"), "3");
}

}  // namespace
