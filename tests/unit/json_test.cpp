#include "sk/json.hpp"
#include "sk/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/script_state.hpp"

namespace {

// A fresh interpreter with the sk API; Lua snippets run as the skarn file's
// code would, in protected mode.
class Json : public ::testing::Test {
protected:
    void SetUp() override {
        auto l = sk::initLuaState(state_);
        ASSERT_TRUE(l.has_value());
        lua_ = std::move(*l);
    }

    lua_State* L() const { return lua_.get(); }

    struct Outcome {
        bool ok;
        std::string text;  // the JSON, or the error value
    };

    // Runs `code` (which returns one string) and checks that it leaves the
    // stack as it found it.
    Outcome run(const std::string& code) {
        const int top = lua_gettop(L());
        Outcome out{false, ""};
        if (luaL_loadstring(L(), code.c_str()) != 0) {
            out.text = "load: " + std::string(lua_tostring(L(), -1));
        } else if (lua_pcall(L(), 0, 1, 0) != 0) {
            std::size_t n = 0;
            const char* s = lua_tolstring(L(), -1, &n);
            out.text = s ? std::string(s, n) : "(non-string error)";
        } else {
            std::size_t n = 0;
            const char* s = lua_tolstring(L(), -1, &n);
            out.ok = s != nullptr;
            out.text = s ? std::string(s, n) : "(not a string)";
        }
        lua_settop(L(), top);
        return out;
    }

    Outcome toJSON(const std::string& expr, bool pretty = false) {
        return run("return sk.toJSON(" + expr + (pretty ? ", true)" : ")"));
    }

    sk::SkState state_{sk::heapAllocator(), "."};
    sk::LuaPtr lua_;
};

struct Case {
    const char* lua;                    // an expression
    std::vector<std::string> expected;  // any of these (traversal order is free)
};

// Compact output of single values.
const Case kCompact[] = {
    // Values JSON has, and the ones it has not.
    {"nil", {"null"}},
    {"true", {"true"}},
    {"false", {"false"}},
    {"print", {"null"}},
    {"coroutine.create(function() end)", {"null"}},
    {"io.stdout", {"null"}},
    {"{print, io.stdout}", {"[null,null]"}},

    // Integral numbers.
    {"42", {"42"}},
    {"-3", {"-3"}},
    {"0", {"0"}},
    {"1/(-1/0)", {"0"}},  // negative zero
    {"2147483647", {"2147483647"}},
    {"-2147483648", {"-2147483648"}},
    {"2^31", {"2147483648"}},
    {"-2^31 - 1", {"-2147483649"}},
    {"2^32 + 1", {"4294967297"}},
    {"-1e15", {"-1000000000000000"}},
    {"2^53 - 1", {"9007199254740991"}},
    {"-(2^53 - 1)", {"-9007199254740991"}},
    // Beyond 2^53 the shortest scientific form, which reads back exactly.
    {"2^53", {"9.007199254740992e15"}},
    {"-2^63", {"-9.223372036854776e18"}},
    {"1e300", {"1e300"}},
    {"1.7976931348623157e308", {"1.7976931348623157e308"}},
    {"1/0", {"\"inf\""}},
    {"-1/0", {"\"-inf\""}},

    // Other numbers: shortest round-trip digits, scientific.
    {"2.5", {"2.5e0"}},
    {"0.1", {"1e-1"}},
    {"0.5", {"5e-1"}},
    {"1.5", {"1.5e0"}},
    {"123.25", {"1.2325e2"}},
    {"-0.001", {"-1e-3"}},
    {"1/3", {"3.333333333333333e-1"}},
    {"-2/3", {"-6.666666666666666e-1"}},
    {"123456.789", {"1.23456789e5"}},
    {"1.5e-10", {"1.5e-10"}},
    {"5e-324", {"5e-324"}},
    {"2^51 + 0.5", {"2.2517998136852485e15"}},

    // Strings and their escapes.
    {"''", {"\"\""}},
    {"'a\\tb\"c\\1'", {"\"a\\tb\\\"c\\u0001\""}},
    {"'\\\\'", {"\"\\\\\""}},
    {"'\\b\\f\\n\\r\\t'", {"\"\\b\\f\\n\\r\\t\""}},
    {"'\\0\\27\\31 '", {"\"\\u0000\\u001b\\u001f \""}},
    {"'/\\127~'", {"\"/\x7f~\""}},
    {"'42'", {"\"42\""}},
    // Well-formed UTF-8 is copied, including the edges of each length.
    {"'caf\\195\\169'", {"\"caf\xc3\xa9\""}},
    {"'\\194\\128'", {"\"\xc2\x80\""}},                    // U+0080
    {"'\\237\\159\\191'", {"\"\xed\x9f\xbf\""}},           // U+D7FF
    {"'\\238\\128\\128'", {"\"\xee\x80\x80\""}},           // U+E000
    {"'\\239\\191\\191'", {"\"\xef\xbf\xbf\""}},           // U+FFFF
    {"'\\240\\144\\128\\128'", {"\"\xf0\x90\x80\x80\""}},  // U+10000
    {"'\\244\\143\\191\\191'", {"\"\xf4\x8f\xbf\xbf\""}},  // U+10FFFF
    {"'abcdefgh\\195\\169ij'", {"\"abcdefgh\xc3\xa9ij\""}},
    // Ill-formed UTF-8 gives the bytes.
    {"'\\233'", {"[233]"}},
    {"'\\255A'", {"[255,65]"}},
    {"'\\128'", {"[128]"}},                             // stray continuation
    {"'\\192\\128'", {"[192,128]"}},                    // overlong NUL
    {"'\\224\\159\\191'", {"[224,159,191]"}},           // overlong U+07FF
    {"'\\240\\143\\191\\191'", {"[240,143,191,191]"}},  // overlong U+FFFF
    {"'\\237\\160\\128'", {"[237,160,128]"}},           // surrogate U+D800
    {"'\\244\\144\\128\\128'", {"[244,144,128,128]"}},  // U+110000
    {"'\\245\\128\\128\\128'", {"[245,128,128,128]"}},
    {"'\\226\\130'", {"[226,130]"}},  // truncated
    {"'\\226\\130A'", {"[226,130,65]"}},
    {"'abcdefgh\\255'", {"[97,98,99,100,101,102,103,104,255]"}},

    // Tables: number keys of any kind make an array.
    {"{10, 20, 30}", {"[10,20,30]"}},
    {"{[1] = 1, [2.5] = 2}", {"[1,2]", "[2,1]"}},
    {"{[-1] = 'a'}", {"[\"a\"]"}},
    {"{[0] = 7}", {"[7]"}},
    {"{'\\255'}", {"[[255]]"}},
    // Any other key makes an object.
    {"{7, s = 1}", {"{\"1\":7,\"s\":1}"}},
    {"{[1.5] = 1, x = 2}", {"{\"1.5\":1,\"x\":2}", "{\"x\":2,\"1.5\":1}"}},
    {"{[true] = 1}", {"{\"\":1}"}},
    {"{[{}] = 1}", {"{\"\":1}"}},
    {"{[print] = false}", {"{\"\":false}"}},
    {"{['a\"b\\n'] = 1}", {"{\"a\\\"b\\n\":1}"}},
    // A key cannot fall back to an array of bytes, and copying ill-formed
    // bytes would make the text invalid JSON: each byte that starts no
    // well-formed sequence is written as \u00XX, the rest as usual.
    {"{['\\255'] = 1}", {"{\"\\u00ff\":1}"}},
    {"{['caf\\233'] = 1}", {"{\"caf\\u00e9\":1}"}},
    {"{['\\195\\169\\255\\226\\152\\131'] = 1}", {"{\"\xc3\xa9\\u00ff\xe2\x98\x83\":1}"}},  // é, 0xFF, ☃
    {"{['\\192\\175'] = 1}", {"{\"\\u00c0\\u00af\":1}"}},                                   // overlong '/'
    {"{['\\237\\160\\128'] = 1}", {"{\"\\u00ed\\u00a0\\u0080\":1}"}},                       // surrogate U+D800
    {"{['\\226\\152'] = 1}", {"{\"\\u00e2\\u0098\":1}"}},                                   // truncated
    {"{['\\1\"\\128'] = 1}", {"{\"\\u0001\\\"\\u0080\":1}"}},
    {"{['\\255'] = 1, ['\\254'] = 2}", {"{\"\\u00ff\":1,\"\\u00fe\":2}", "{\"\\u00fe\":2,\"\\u00ff\":1}"}},
    {"{['caf\\195\\169'] = 1}", {"{\"caf\xc3\xa9\":1}"}},  // well-formed keys are copied
    {"{f = print}", {"{\"f\":null}"}},
    {"{a = {1, 2}}", {"{\"a\":[1,2]}"}},
    // Empty containers.
    {"{}", {"{}"}},
    {"{{}}", {"[{}]"}},
    {"{{{}}, {}}", {"[[{}],{}]"}},
    {"{x = {}}", {"{\"x\":{}}"}},
};

TEST_F(Json, CompactOutput) {
    for (const Case& c : kCompact) {
        const Outcome out = toJSON(c.lua);
        ASSERT_TRUE(out.ok) << c.lua << ": " << out.text;
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), out.text), c.expected.end())
            << c.lua << " gave " << out.text;
    }
}

// Indented output, line by line.
const Case kIndented[] = {
    {"{a = {1, 2}}",
     {"{\n"
      "  \"a\": [\n"
      "    1,\n"
      "    2\n"
      "  ]\n"
      "}"}},
    {"{}", {"{}"}},
    {"5", {"5"}},
    {"'x'", {"\"x\""}},
    {"{{}}", {"[\n  {}\n]"}},
    {"{x = {}}", {"{\n  \"x\": {}\n}"}},
    {"{{1}, {}}", {"[\n  [\n    1\n  ],\n  {}\n]"}},
    {"'\\255A'", {"[\n  255,\n  65\n]"}},
    {"{k = '\\255'}", {"{\n  \"k\": [\n    255\n  ]\n}"}},
};

TEST_F(Json, IndentedOutput) {
    for (const Case& c : kIndented) {
        const Outcome out = toJSON(c.lua, true);
        ASSERT_TRUE(out.ok) << c.lua << ": " << out.text;
        EXPECT_EQ(out.text, c.expected[0]) << c.lua;
    }
}

TEST_F(Json, LayoutFollowsTheTruthOfTheSecondArgument) {
    EXPECT_EQ(run("return sk.toJSON({1}, nil)").text, "[1]");
    EXPECT_EQ(run("return sk.toJSON({1}, false)").text, "[1]");
    EXPECT_EQ(run("return sk.toJSON({1}, 0)").text, "[\n  1\n]");
    EXPECT_EQ(run("return sk.toJSON({1}, '')").text, "[\n  1\n]");
}

TEST_F(Json, NanIsAStringCarryingItsSign) {
    // Read the NaN back with its sign bit as Lua produced it, next to its JSON.
    for (const char* expr : {"0/0", "-(0/0)"}) {
        const std::string code = std::string("local n = ") + expr + " return n, sk.toJSON(n)";
        ASSERT_EQ(luaL_loadstring(L(), code.c_str()), 0);
        ASSERT_EQ(lua_pcall(L(), 0, 2, 0), 0) << lua_tostring(L(), -1);
        const double n = lua_tonumber(L(), -2);
        ASSERT_TRUE(std::isnan(n));
        EXPECT_EQ(std::string(lua_tostring(L(), -1)), std::signbit(n) ? "\"-nan\"" : "\"nan\"") << expr;
        lua_pop(L(), 2);
    }
}

TEST_F(Json, MissingArgumentIsTheStandardArgumentError) {
    const Outcome out = run("return sk.toJSON()");
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.text.rfind("bad argument #1 to ", 0), 0u) << out.text;
    EXPECT_NE(out.text.find("(value expected)"), std::string::npos) << out.text;
}

// Documents of each shape sized to exactly fill the buffer succeed, one byte
// more fails. The fill is a string of k bytes; the size for k = 0 is measured
// first, so the case holds for any layout.
TEST_F(Json, ExactlyFullBufferSucceedsOneMoreByteFails) {
    struct Shape {
        const char* wrap;  // Lua expression around S
        bool pretty;
    };
    const Shape shapes[] = {
        {"S", false},
        {"{{{{S}}}}", false},
        {"{{{{S}}}}", true},
        {"{a = {b = {S, {}}}}", true},
        {"{1, {2, {3, S}}}", false},
    };
    for (const Shape& s : shapes) {
        const auto with = [&](std::size_t k) {
            std::string expr = s.wrap;
            expr.replace(expr.find('S'), 1, "string.rep('a', " + std::to_string(k) + ")");
            return toJSON(expr, s.pretty);
        };
        const Outcome empty = with(0);
        ASSERT_TRUE(empty.ok) << s.wrap;
        const std::size_t k = sk::kJsonBufferSize - empty.text.size();

        const Outcome full = with(k);
        ASSERT_TRUE(full.ok) << s.wrap << ": " << full.text;
        EXPECT_EQ(full.text.size(), sk::kJsonBufferSize) << s.wrap;

        const Outcome over = with(k + 1);
        EXPECT_FALSE(over.ok) << s.wrap;
        EXPECT_EQ(over.text, "Host Error: NoSpaceLeft") << s.wrap;
    }
}

// 8192 nested arrays are exactly 16384 bytes: the deepest document that can
// fit. It needs more Lua stack slots than one C function may hold.
TEST_F(Json, DeepestNestingThatFitsIsWritten) {
    const Outcome out = run("local t = {} for i = 2, 8192 do t = {t} end return sk.toJSON(t)");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, std::string(8191, '[') + "{}" + std::string(8191, ']'));

    const Outcome deeper = run("local t = {} for i = 2, 8193 do t = {t} end return sk.toJSON(t)");
    EXPECT_EQ(deeper.text, "Host Error: NoSpaceLeft");
}

TEST_F(Json, SelfContainingTableFailsAndLeavesTheInterpreterUsable) {
    const char* cycles[] = {
        "local t = {} t[1] = t return sk.toJSON(t)",
        "local t = {} t.self = t return sk.toJSON(t)",
        "local t = {} t.self = t return sk.toJSON(t, true)",
        "local a, b = {}, {} a[1] = b b.a = a return sk.toJSON({x = a})",
    };
    for (const char* code : cycles) {
        const Outcome out = run(code);
        EXPECT_FALSE(out.ok) << code;
        EXPECT_EQ(out.text, "Host Error: NoSpaceLeft") << code;
        // The error is an ordinary Lua error: pcall sees it and the state
        // goes on working, including a full collection.
        EXPECT_EQ(
            run(std::string("local ok, e = pcall(function() ") + code + " end) return tostring(ok) .. ' ' .. e").text,
            "false Host Error: NoSpaceLeft");
        EXPECT_EQ(run("collectgarbage() return sk.toJSON({1, {2}, s = 'x'}) ~= nil and 'alive'").text, "alive");
        EXPECT_EQ(toJSON("{1, {2, 3}}").text, "[1,[2,3]]");
    }
}

// luaToJSON pops its value on every path and leaves what lies below alone.
TEST_F(Json, LuaToJsonRestoresTheStack) {
    struct StackCase {
        const char* lua;
        std::size_t capacity;
        bool ok;
    };
    const StackCase cases[] = {
        {"return {1, {2, {3}}, k = 'v'}", 64, true},
        {"return {1, {2, {3}}, k = 'v'}", 5, false},
        {"return {a = {b = {c = 'long enough to overflow'}}}", 16, false},
        {"local t = {} for i = 2, 6000 do t = {t} end return t", 4 * 6000, true},  // through the spill table
        {"local t = {} for i = 2, 6000 do t = {t} end return t", 8000, false},
        {"return 'plain'", 3, false},
    };
    for (const StackCase& c : cases) {
        lua_pushliteral(L(), "below");
        ASSERT_EQ(luaL_dostring(L(), c.lua), 0) << lua_tostring(L(), -1);
        std::vector<char> buf(c.capacity);
        sk::JsonWriter w(buf.data(), buf.size(), sk::JsonWriter::Layout::compact);
        const sk::Status st = luaToJSON(L(), w);
        EXPECT_EQ(st.has_value(), c.ok) << c.lua;
        if (!c.ok) {
            EXPECT_EQ(st.error(), sk::Error::NoSpaceLeft) << c.lua;
        }
        ASSERT_EQ(lua_gettop(L()), 1) << c.lua;
        EXPECT_STREQ(lua_tostring(L(), 1), "below");
        lua_settop(L(), 0);
    }
}

}  // namespace
