// The cache of compiled templates: a render that loads its chunk from the
// cache is the render a fresh compile gives, and the cache keeps to its
// limits.
#include "sk/template_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture_stderr.hpp"
#include "failing_allocator.hpp"
#include "fs_fixture.hpp"
#include "lua_fixture.hpp"
#include "sk/compiler.hpp"
#include "sk/interpreter.hpp"
#include "sk/lua_access.hpp"
#include "sk/parser.hpp"
#include "sk/render.hpp"
#include "sk/script_state.hpp"

namespace {

using sk::Error;
using namespace std::string_literals;

// An interpreter set up as a mount has it.
struct Interp {
    sk::SkState state{sk::heapAllocator(), "."};
    sk::LuaPtr lua;
    lua_State* L = nullptr;

    Interp() {
        auto r = sk::initLuaState(state);
        if (r) lua = std::move(*r);
        L = lua.get();
    }

    // Runs `code`; returns tostring of its first result or "error: MSG".
    std::string run(const std::string& code) { return sk::test::runToString(L, code, "=probe"); }
};

// Everything a render shows: its bytes, mode or error, and its log lines.
struct Outcome {
    std::string content;
    std::uint32_t mode = 0;
    std::optional<Error> error;
    std::string log;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{content \"" << o.content << "\", mode " << std::oct << o.mode << std::dec << ", error "
        << (o.error ? std::string(sk::errorName(*o.error)) : "none") << ", log \"" << o.log << "\"}";
}

Outcome renderOnce(Interp& in, std::string_view text, std::string_view name, sk::TemplateCache* cache) {
    Outcome o;
    sk::test::CaptureStderr cap;
    const int top = lua_gettop(in.L);
    auto r = sk::renderTemplate(in.L, text, name, cache);
    EXPECT_EQ(lua_gettop(in.L), top);
    o.log = cap.finish();
    if (r) {
        o.content = std::string(r->content);
        o.mode = r->mode;
    } else {
        o.error = r.error();
    }
    return o;
}

struct Case {
    const char* what;
    std::string text;
    std::string setup = "";    // run before the first render
    std::string between = "";  // run between the two renders
    std::string probe = "";    // run after both; its result is compared too
    std::string name = "t";    // the chunk name
};

// Templates from every corner of the engine: the shapes of the tokenizer,
// the template object's methods, post-processors, failures at each stage,
// environments, and what only a shared or stale chunk would give away
// (functions kept across renders, debug information, chunk names).
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"loop", "<! for i = 1, 3 do !>\nline <% i %>\n<! end !>\n"},
        {"options", "port <% opt.port %>", "sk.opt.port = 8080", "sk.opt.port = 9090"},
        {"replaced options", "<% type(opt) %>", "sk.opt = nil", "sk.opt = {}"},
        {"globals and environment",
         "<% string.upper('x') %><! fresh = 5; _G.shared = (_G.shared or 0) + 1 !><% fresh %>", "", "",
         "return tostring(fresh) .. ',' .. tostring(shared)"},
        {"set mode", "<! for i, v in ipairs(opt.items) do !><% i %>=<% v %>;<! end !><! tmpl:setMode('600') !>",
         "sk.opt.items = {'a', 'b', 'c'}"},
        {"set mode values",
         "<! local r = {} for _, m in ipairs({'644', 420, 493, '+64', '6_4', '-00', '0644', 6.5, -1, {}, 16777216}) do"
         " local ok, e = pcall(tmpl.setMode, tmpl, m) r[#r + 1] = tostring(ok) .. (ok and '' or e) end !>"
         "<% table.concat(r, '|') %><! tmpl:setMode('750') !>"},
        {"literal indices",
         "A<! tmpl:pushLitIdx(0) tmpl:pushLitIdx('1') tmpl:pushLitIdx(4294967296)"
         " local res = {} for _, i in ipairs({2, -1, 4294967295, 'x'}) do"
         " local ok, e = pcall(tmpl.pushLitIdx, tmpl, i) res[#res + 1] = tostring(ok) .. ':' .. e end"
         " !>B<% '|' .. table.concat(res, ';') %>"},
        {"push value",
         "<! tmpl:pushValue(3) tmpl:pushValue('') tmpl:pushValue(1.5) tmpl:pushValue('a\\0b')"
         " local ok, e = pcall(tmpl.pushValue, tmpl, nil) tmpl:pushValue(e) !>"},
        {"post-processor", "text <% 1 %> more<! tmpl:setPostProcessor(function(s) return s .. s end) !>"},
        {"post-processor from globals", "up<! tmpl:setPostProcessor(string.upper) !>"},
        {"post-processor without result", "gone<! tmpl:setPostProcessor(function() end) !>"},
        {"failing post-processor", "<! tmpl:setPostProcessor(function() error('pp', 0) end) !>"},
        {"run error", "a<! error('bad') !>"},
        {"run error, local name", "one\n<! local t = nil !>\ntwo <% t.x %>"},
        {"run error, upvalue name", "<! local u = nil local function f() return u.x end !><% f() %>"},
        {"run error, global name", "<% missing_function() %>"},
        {"nil value", "<% nil %>"},
        {"boolean value", "<% _G == _G._G %>"},
        {"load error", "<% x -- note %>"},
        {"load error, later line", "a\n<! if true then !>\nb\n"},
        {"source starting with ESC", "<!\x1b!>"},
        {"unexpected close", "a %> b"},
        {"unclosed", "<% a"},
        {"empty", ""},
        {"text only", "no blocks at all\n"},
        {"empty blocks", "a<!!>b<%   %>c"s},
        {"NUL bytes", "a\0b<% '\\0' %>\0"s},
        {"high bytes", "\xff<! local s = '\xfe' !><% s %>\xfd"},
        {"nested delimiters", "<% ('<!x!>') .. '<%y%>' %>|<! s = '<% z %>' !><% s %>"},
        {"closing delimiter decides", "<% 'v' !><! 'w' %>"},
        {"early return", "a<! do return end !>b"},
        {"goto", "<! goto skip !>hidden<! ::skip:: !>shown"},
        {"varargs of the main chunk", "<% select('#', ...) %>"},
        {"64-bit integer literal", "<% tostring(1099511627776LL) %> <% tostring(0x10ULL) %>"},
        {"numbers", "<% 1/3 %> <% 2^53 %> <% -0.0 %> <% 1e300 * 10 %>"},
        {"nested sk.doTemplate", "[<% sk.doTemplate('(<% opt.v %>)', {opt = {v = 'in'}}) %>|<% tostring(opt.v) %>]"},
        {"replaced sk", "never <% 1 %>", "saved_sk = sk; sk = 5",
         "sk = setmetatable({}, {__index = function() "
         "error('nope', 0) end})"},
        {"raising global table", "x",
         "local g = _G rawset(g, '_G', nil) setmetatable(g, {__index = function(_, k) "
         "error('strict: ' .. k, 0) end})"},
        {"kept template object", "x<! _G.kept = tmpl !>", "", "", "return select(2, pcall(kept.pushLitIdx, kept, 0))"},
        // A function made by the first render keeps that render's
        // environment, whatever later renders do.
        {"kept closures keep their environment",
         "<! mark = opt.mark _G.first = _G.first or function() return mark end"
         " _G.latest = function() return mark end !><% first() %>,<% latest() %>",
         "sk.opt.mark = 'one'", "sk.opt.mark = 'two'", "return first() .. ',' .. latest()"},
        // Each render runs a function of its own: a shared one would be
        // equal to the first and carry the latest environment.
        {"each render has its own chunk",
         "<! mark = opt.mark _G.chunks = _G.chunks or {} _G.chunks[#_G.chunks + 1] = debug.getinfo(1, 'f').func !>",
         "sk.opt.mark = 'one'", "sk.opt.mark = 'two'",
         "return tostring(chunks[1] == chunks[2]) .. getfenv(chunks[1]).mark .. getfenv(chunks[2]).mark"},
        {"environment replaced by the template",
         "<! local saved = tmpl setfenv(1, setmetatable({tmpl = saved, x = opt.x}, {__index = _G})) !><% x %>",
         "sk.opt.x = 'a'", "sk.opt.x = 'b'"},
        {"debug information",
         "<% debug.getinfo(1, 'S').source %> <% debug.getinfo(1, 'S').what %> "
         "<% debug.getinfo(1, 'l').currentline %>\n<% debug.traceback('tb', 1) %>"},
        {"nested function dump", "<% #string.dump(function(a, b) local c = a + b return c end) %>"},
        {"hot loop in a nested function",
         "<! local function sum(n) local s = 0 for i = 1, n do s = s + i end return s end"
         " local t = 0 for k = 1, 300 do t = t + sum(k) end !><% t %>"},
        {"chunk name with '='", "<% error('named') %>", "", "", "", "=raw name"},
        {"chunk name with '@'", "<% error('named') %>", "", "", "", "@file.lua"},
        {"long chunk name", "<! error('long') !>", "", "", "", std::string(300, 'n')},
        {"chunk name with a NUL byte", "<! error('cut') !>", "", "", "", "before\0after"s},
    };
    return table;
}

// The proof that a hit is a fresh compile: every case is rendered twice in
// one interpreter without a cache, and twice in another through a cache
// that takes every chunk (the first render stores it, the second loads it
// from the cache). Bytes, modes, errors, log lines and what the renders
// left behind must be equal.
TEST(TemplateCache, HitsRenderExactlyAsFreshCompiles) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Interp plain, cached;
        ASSERT_TRUE(plain.L && cached.L);
        sk::TemplateCache cache(sk::heapAllocator(), {64, 1 << 20, 0, 0});
        std::vector<Outcome> want, got;
        for (auto [in, cp, out] :
             {std::tuple{&plain, static_cast<sk::TemplateCache*>(nullptr), &want}, std::tuple{&cached, &cache, &got}}) {
            if (!c.setup.empty()) {
                ASSERT_EQ(in->run(c.setup), "nil");
            }
            out->push_back(renderOnce(*in, c.text, c.name, cp));
            if (!c.between.empty()) {
                ASSERT_EQ(in->run(c.between), "nil");
            }
            out->push_back(renderOnce(*in, c.text, c.name, cp));
        }
        EXPECT_EQ(got, want);
        if (!c.probe.empty()) {
            EXPECT_EQ(cached.run(c.probe), plain.run(c.probe));
        }

        // The second render was a hit exactly when the chunk loaded.
        const bool loads =
            !want[0].error || (*want[0].error != Error::LoadTemplate && *want[0].error != Error::UnexpectedClose &&
                               *want[0].error != Error::UnclosedDelimeter);
        EXPECT_EQ(cache.hits(), loads ? 1u : 0u);
        EXPECT_EQ(cache.size(), loads ? 1u : 0u);
    }
}

// The key is the chunk, not the text: templates that differ only in their
// literal text share an entry, and each render writes its own literals.
TEST(TemplateCache, LiteralsComeFromTheCurrentText) {
    Interp in;
    sk::TemplateCache cache(sk::heapAllocator(), {64, 1 << 20, 0, 0});
    EXPECT_EQ(renderOnce(in, "first <% 1 %> text", "t", &cache).content, "first 1 text");
    EXPECT_EQ(renderOnce(in, "second <% 1 %> other text, longer", "t", &cache).content, "second 1 other text, longer");
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.size(), 1u);
    // A different chunk name or one byte more of Lua is another chunk.
    EXPECT_EQ(renderOnce(in, "first <% 1 %> text", "u", &cache).content, "first 1 text");
    EXPECT_EQ(renderOnce(in, "first <% (1) %> text", "t", &cache).content, "first 1 text");
    EXPECT_EQ(renderOnce(in, "first <% 2 %> text", "t", &cache).content, "first 2 text");
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.size(), 4u);
}

// What the tests below store: a fake bytecode of `n` bytes. The cache never
// looks inside.
std::string blob(std::size_t n, char c) { return std::string(n, c); }

TEST(TemplateCache, LeastRecentlyUsedGoesFirst) {
    sk::TemplateCache cache(sk::heapAllocator(), {3, 1 << 20, 0});
    for (const char* k : {"a", "b", "c"}) cache.insert("t", k, blob(10, *k));
    ASSERT_NE(cache.find("t", "a"), nullptr);  // a is now the most recent
    cache.insert("t", "d", blob(10, 'd'));     // b goes
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find("t", "b"), nullptr);
    for (const char* k : {"a", "c", "d"}) {
        const sk::Bytes* b = cache.find("t", k);
        ASSERT_NE(b, nullptr) << k;
        EXPECT_EQ(std::string_view(*b), blob(10, *k));
    }
    EXPECT_EQ(cache.hits(), 4u);
    EXPECT_EQ(cache.misses(), 1u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.find("t", "a"), nullptr);
}

TEST(TemplateCache, StaysWithinItsBytes) {
    const std::size_t limit = 20000;
    sk::TemplateCache cache(sk::heapAllocator(), {1000, limit, 0});
    std::size_t counted = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string code = "chunk " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 300, 'x');
        const std::string bytecode = blob(500 + static_cast<std::size_t>(i % 5) * 400, 'b');
        cache.insert("t", code, bytecode);
        ASSERT_LE(cache.bytes(), limit) << i;
        // The newest entry is always kept, and costs at least its bytes.
        ASSERT_NE(cache.find("t", code), nullptr) << i;
        counted = cache.bytes();
        EXPECT_GE(counted, cache.size() * sk::TemplateCache::kEntryOverhead + code.size() + bytecode.size());
    }
    EXPECT_GT(counted, limit / 2);  // it filled up rather than dropping everything
    // An entry larger than the whole budget is not stored, and evicts
    // nothing.
    const std::size_t before = cache.size();
    cache.insert("t", "huge", blob(limit, 'h'));
    EXPECT_EQ(cache.find("t", "huge"), nullptr);
    EXPECT_EQ(cache.size(), before);
}

TEST(TemplateCache, SmallChunksAreNeitherLookedUpNorStored) {
    Interp in;
    sk::TemplateCache cache(sk::heapAllocator(), {64, 1 << 20, 200, 0});
    const std::string small = "<% 1 %>";
    std::string large;
    while (large.size() < 300) large += "<% 1 %>";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(renderOnce(in, small, "t", &cache).content, "1");
        EXPECT_EQ(renderOnce(in, large, "t", &cache).content, std::string(large.size() / 7, '1'));
    }
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.misses(), 1u);
    EXPECT_EQ(cache.hits(), 1u);
    // No entries at all: nothing is looked up.
    sk::TemplateCache none(sk::heapAllocator(), {0, 1 << 20, 0});
    EXPECT_FALSE(none.wants(10000));
    none.insert("t", large, "x");
    EXPECT_EQ(none.size(), 0u);
}

// A chunk is stored at its second miss: files opened once each store
// nothing, and push nothing out.
TEST(TemplateCache, StoresAChunkAtItsSecondMiss) {
    Interp in;
    sk::TemplateCache cache(sk::heapAllocator(), {64, 1 << 20, 0, 1024});
    const char* text = "a <% 1 + 1 %> b";
    EXPECT_EQ(renderOnce(in, text, "t", &cache).content, "a 2 b");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(renderOnce(in, text, "t", &cache).content, "a 2 b");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(renderOnce(in, text, "t", &cache).content, "a 2 b");
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.misses(), 2u);
    // Twice the window of other chunks, each once.
    for (int i = 0; i < 2048; ++i) {
        const std::string name = "once/" + std::to_string(i);
        ASSERT_EQ(renderOnce(in, text, name, &cache).content, "a 2 b");
    }
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_NE(cache.find("t", "tmpl:pushLitIdx(0)\ntmpl:pushValue(1 + 1)\ntmpl:pushLitIdx(1)\n"), nullptr);
}

// Memory running out while storing is no failure: the render goes on and
// the template is compiled again next time.
TEST(TemplateCache, OutOfMemoryStoresNothing) {
    Interp in;
    sk::FailingAllocator fa;
    {
        sk::TemplateCache cache(&fa, {64, 1 << 20, 0, 0});
        const char* text = "a <% 1 + 1 %> b";
        // Fail each allocation of the cache in turn, until one render
        // stores its chunk.
        long n = 0;
        for (;; ++n) {
            ASSERT_LT(n, 20);
            SCOPED_TRACE(n);
            fa.failAfter(n);
            const Outcome o = renderOnce(in, text, "t", &cache);
            fa.neverFail();
            EXPECT_EQ(o.content, "a 2 b");
            EXPECT_FALSE(o.error);
            if (cache.size() == 1) break;
            EXPECT_EQ(cache.bytes(), 0u);
            EXPECT_EQ(fa.outstanding(), 0);
        }
        EXPECT_GE(n, 3);  // key, bytecode and nodes each take one
        EXPECT_EQ(renderOnce(in, text, "t", &cache).content, "a 2 b");
        EXPECT_EQ(cache.hits(), 1u);
    }
    EXPECT_EQ(fa.outstanding(), 0);
}

// Declared files go through the site's cache: the first lookup renders once
// to learn the mode, the first open stores the chunk and the next loads it.
// Small templates stay out of it.
TEST(TemplateCache, SiteCachesLargeDeclaredTemplates) {
    sk::test::TempTree t;
    std::string big = "<! tmpl:setMode('640') !>";
    for (int i = 0; i < 60; ++i) big += "key" + std::to_string(i) + " = <% opt.v .. '" + std::to_string(i) + "' %>\n";
    t.write("big.conf.skt", big);
    sk::test::TestFs fs(t, "sk.opt.v = 'x'; sk.addFile('big.conf.skt'); sk.addString('small', 'v=<% opt.v %>')");
    ASSERT_TRUE(fs.ok());
    const sk::TemplateCache& cache = fs.site().templateCache();
    sk::test::CaptureStderr cap;
    auto meta = fs.site().attributes("big.conf");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->mode, 0440u);
    ASSERT_FALSE(fs.lua("sk.opt.v = 'y'"));
    ASSERT_TRUE(fs.site().produce("big.conf"));
    EXPECT_EQ(cache.size(), 1u);
    auto a = fs.site().produce("big.conf");
    auto b = fs.site().produce("small");
    auto c = fs.site().produce("small");
    cap.finish();
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a->content.find("key59 = y59\n"), std::string::npos);
    EXPECT_EQ(a->mode, 0640u);
    EXPECT_EQ(b->content, "v=y");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.misses(), 2u);
    EXPECT_LE(cache.bytes(), cache.limits().bytes);
}

}  // namespace
