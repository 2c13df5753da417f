// sk.fromJSON: what each JSON text reads as, where a bad one is refused, and
// that what sk.toJSON writes reads back as the value it was written from.
#include "sk/json_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "sk/alloc.hpp"
#include "sk/interpreter.hpp"
#include "sk/script_state.hpp"

namespace {

// deq(a, b): deep equality that also tells -0 from 0 and matches NaN with
// NaN. show(v): a canonical text of v (keys sorted), for failure messages.
constexpr const char* kHelpers = R"lua(
function deq(a, b)
  -- Iterative: the values may nest deeper than Lua's stack allows calls.
  local work = {a, b}
  while #work > 0 do
    local y, x = table.remove(work), table.remove(work)
    if type(x) ~= type(y) then return false end
    if type(x) == "number" then
      if x ~= x then
        if y == y then return false end
      elseif x == 0 and y == 0 then
        if 1 / x ~= 1 / y then return false end
      elseif x ~= y then
        return false
      end
    elseif type(x) == "table" then
      for k, v in pairs(x) do work[#work + 1] = v work[#work + 1] = y[k] end
      for k in pairs(y) do if x[k] == nil then return false end end
    elseif x ~= y then
      return false
    end
  end
  return true
end
function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  if type(v) == "number" then return string.format("%.17g", v) end
  if v == sk.null then return "sk.null" end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(x, y) return tostring(x) < tostring(y) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = "[" .. show(k) .. "]=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
)lua";

// The tests share one way of working: a JSON text is put into the Lua global `text`, a short Lua
// chunk reads it and compares the result inside Lua with deq, and the chunk returns a string that
// C++ checks. Comparing in Lua keeps tables, sk.null and the sign of zero out of the C++ side.
class FromJson : public ::testing::Test {
protected:
    // The fatal assertions matter here: when one fails in SetUp, GoogleTest skips the test body,
    // so no test runs on an empty lua_ or without the helpers.
    void SetUp() override {
        auto l = sk::initLuaState(state_);
        ASSERT_TRUE(l.has_value());
        lua_ = std::move(*l);
        // Defines deq and show as globals, because each later chunk is compiled separately and can
        // reach them only by global name.
        ASSERT_EQ(luaL_dostring(L(), kHelpers), 0);
    }

    lua_State* L() const { return lua_.get(); }

    // Runs `code` and returns the string it returns, or "error: MESSAGE".
    // Checks that the stack ends as it began.
    std::string run(const std::string& code) {
        const int top = lua_gettop(L());
        std::string out;
        // A compile error short-circuits the call. Either way exactly one value is on top
        // afterwards: the error message, or the chunk's single result, which lua_pcall pads with
        // nil when the chunk returns nothing.
        if (luaL_loadbuffer(L(), code.data(), code.size(), "test") != 0 || lua_pcall(L(), 0, 1, 0) != 0) {
            out = "error: " + std::string(lua_tostring(L(), -1));
        } else {
            // The length is taken along so that a result with an embedded NUL is not cut.
            // lua_tolstring gives null for booleans, nil and tables, which is why chunks that test
            // a condition wrap it in tostring.
            std::size_t n = 0;
            const char* s = lua_tolstring(L(), -1, &n);
            out = s ? std::string(s, n) : "(not a string)";
        }
        // The result has been copied into `out` by now. Once its value is popped, Lua may collect
        // the string that the pointer refers to.
        lua_settop(L(), top);
        EXPECT_EQ(lua_gettop(L()), top);
        return out;
    }

    // Sets the global `text` to `json`, byte for byte.
    void setText(const std::string& json) {
        // The explicit length lets texts with a NUL byte reach the reader whole, and going through
        // a global avoids quoting the JSON as a Lua literal.
        lua_pushlstring(L(), json.data(), json.size());
        lua_setglobal(L(), "text");
    }

    // Declared before lua_ on purpose: members are destroyed in reverse order, so the interpreter
    // is closed while the state it was initialised with still exists.
    sk::SkState state_{sk::heapAllocator(), "."};
    sk::LuaPtr lua_;
};

struct Valid {
    const char* name;
    std::string json;
    // Evaluated in the same interpreter as the reader, so it can name sk.null and is compared as a
    // value, not as text.
    const char* expected;  // a Lua expression
};

TEST_F(FromJson, ValidDocumentsReadAsTheirExactValues) {
    const Valid cases[] = {
        {"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", "{a=1,b={true,false,sk.null},c={d='e'}}"},
        {"array from 1", "[10,20,30]", "{10,20,30}"},
        {"empty containers", R"({"o":{},"a":[]})", "{o={},a={}}"},
        {"scalars at the top", "\"x\"", "'x'"},
        {"null at the top", "null", "sk.null"},
        {"true at the top", "true", "true"},
        {"spaces everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n ", "{a={1,2}}"},
        {"a byte order mark", "\xEF\xBB\xBF[1]", "{1}"},
        {"the last of a duplicated key wins", R"({"a":1,"b":2,"a":3})", "{a=3,b=2}"},
        {"keys are strings, also digits", R"({"1":"x","":"y"})", "{['1']='x',['']='y'}"},
        // Numbers.
        {"zero", "0", "0"},
        {"negative zero", "-0", "-0.0"},
        {"negative zero as a float", "-0.0", "-0.0"},
        {"2^53 exactly", "9007199254740992", "2^53"},
        {"-(2^53 - 1)", "-9007199254740991", "-(2^53 - 1)"},
        {"2^53 + 1 rounds to even", "9007199254740993", "2^53"},
        {"2^53 + 3 rounds to even", "9007199254740995", "2^53 + 4"},
        {"2^64", "18446744073709551616", "2^64"},
        {"a 30-digit integer", "123456789012345678901234567890", "1.2345678901234568e29"},
        {"one tenth", "0.1", "0.1"},
        {"exponent forms", "[1e2,1E2,1e+2,100e-2,-2.5e-3]", "{100,100,100,1,-0.0025}"},
        {"the largest double", "1.7976931348623157e308", "1.7976931348623157e308"},
        {"the smallest normal", "2.2250738585072014e-308", "2.2250738585072014e-308"},
        {"the smallest subnormal", "4.9406564584124654e-324", "4.9406564584124654e-324"},
        {"a halfway case", "2.2250738585072011e-308", "2.225073858507201e-308"},
        {"underflow gives zero", "[1e-400,-1e-400]", "{0,-0.0}"},
        {"many digits", "0.30000000000000000000000000000000000001", "0.3"},
        // Strings.
        {"every short escape", R"("\"\\\/\b\f\n\r\t")", "'\"\\\\/\\b\\f\\n\\r\\t'"},
        {"a \\u escape", R"("\u00e9\u20AC")", "'\\195\\169\\226\\130\\172'"},
        {"a surrogate pair", R"("\ud83d\ude00")", "'\\240\\159\\152\\128'"},
        {"the highest code point", R"("\uDBFF\uDFFF")", "'\\244\\143\\191\\191'"},
        {"NUL", R"("a\u0000b")", "'a\\0b'"},
        {"raw UTF-8", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "'\\195\\169\\240\\159\\152\\128'"},
        {"an escape after raw UTF-8", "\"\xC3\xA9\\n\"", "'\\195\\169\\n'"},
        {"a key with escapes", R"({"a\tb":1})", "{['a\\tb']=1}"},
        {"0x7F is no control character", "\"\x7F\"", "'\\127'"},
    };
    for (const Valid& c : cases) {
        SCOPED_TRACE(c.name);
        setText(c.json);
        // The chunk yields 'same' or both values in canonical form, so a mismatch shows what was
        // read. If the reader raises, run returns "error: ..." instead, which fails the comparison
        // as well.
        const std::string code = std::string("local v = sk.fromJSON(text) local want = ") + c.expected +
                                 " if deq(v, want) then return 'same' end return show(v) .. ' ~= ' .. show(want)";
        EXPECT_EQ(run(code), "same");
    }
}

struct Invalid {
    const char* name;
    std::string json;
    int line, column;
    const char* message;
};

// The cases run one after another in one interpreter, so each refused text must also leave the
// reader able to handle the next.
TEST_F(FromJson, InvalidDocumentsFailWithLineAndColumn) {
    const Invalid cases[] = {
        {"empty text", "", 1, 1, "unexpected end of text, expected a value"},
        {"only spaces", "  \n ", 2, 2, "unexpected end of text, expected a value"},
        {"a trailing comma in an array", "[1,]", 1, 4, "unexpected character, expected a value"},
        {"a trailing comma in an object", R"({"a":1,})", 1, 8, "expected a string key"},
        {"a missing colon", R"({"a" 1})", 1, 6, "expected ':' after an object key"},
        {"a key that is no string", "{a:1}", 1, 2, "expected a string key"},
        {"a missing comma", "[1 2]", 1, 4, "expected ',' or ']'"},
        {"a missing comma in an object", R"({"a":1 "b":2})", 1, 8, "expected ',' or '}'"},
        {"an unclosed array", "[1,\n2", 2, 2, "unexpected end of text, expected ',' or ']'"},
        {"an unclosed object", R"({"a":1)", 1, 7, "unexpected end of text, expected ',' or '}'"},
        {"a wrong bracket", "[1}", 1, 3, "expected ',' or ']'"},
        {"text after the value", "[1] x", 1, 5, "unexpected text after the value"},
        {"two values", "1 2", 1, 3, "unexpected text after the value"},
        {"a misspelt literal on line 3", "\n\n  tru", 3, 3, "unexpected character, expected a value"},
        {"a capital literal", "True", 1, 1, "unexpected character, expected a value"},
        {"NaN", "NaN", 1, 1, "unexpected character, expected a value"},
        {"Infinity", "-Infinity", 1, 2, "expected a digit"},
        {"a leading zero", "01", 1, 2, "a number cannot have a leading zero"},
        {"a leading plus", "+1", 1, 1, "unexpected character, expected a value"},
        {"a leading point", ".5", 1, 1, "unexpected character, expected a value"},
        {"a bare minus", "-", 1, 2, "expected a digit"},
        {"a point without digits", "1.", 1, 3, "expected a digit after '.'"},
        {"an exponent without digits", "1e+", 1, 4, "expected a digit in the exponent"},
        {"a hexadecimal number", "0x10", 1, 2, "unexpected text after the value"},
        {"a number beyond the doubles", "[1e400]", 1, 2, "number out of the range of a double"},
        {"a negative one", "-2e308", 1, 1, "number out of the range of a double"},
        {"an unterminated string", "[\"abc", 1, 2, "unterminated string"},
        {"an unterminated escape", "\"\\", 1, 2, "unterminated string"},
        {"a raw tab in a string", "\"a\tb\"", 1, 3, "control character in a string (write it as an escape)"},
        {"a raw newline in a string", "\"a\nb\"", 1, 3, "control character in a string (write it as an escape)"},
        {"an unknown escape", R"("\x41")", 1, 2, "invalid escape"},
        {"a short \\u", R"("\u12")", 1, 2, "\\u needs four hexadecimal digits"},
        {"a \\u with no hex digit", R"("\u12g4")", 1, 2, "\\u needs four hexadecimal digits"},
        {"a lone high surrogate", R"("\ud800")", 1, 2, "unpaired surrogate escape (a high surrogate without a low one)"},
        {"a high surrogate then a letter", R"("\ud800\u0041")", 1, 2,
         "unpaired surrogate escape (a high surrogate without a low one)"},
        {"two high surrogates", R"("\ud800\ud800")", 1, 2,
         "unpaired surrogate escape (a high surrogate without a low one)"},
        {"a lone low surrogate", R"("ab\udc00")", 1, 4, "unpaired surrogate escape (a low surrogate first)"},
        {"a byte that starts no character", "\"a\xFF\"", 1, 3, "ill-formed UTF-8 in a string"},
        {"a truncated sequence", "\"\xC3\"", 1, 2, "ill-formed UTF-8 in a string"},
        {"an overlong form", "\"\xC0\xAF\"", 1, 2, "ill-formed UTF-8 in a string"},
        {"an encoded surrogate", "\"\xED\xA0\x80\"", 1, 2, "ill-formed UTF-8 in a string"},
        {"ill-formed UTF-8 after an escape", "\"\\n\xFF\"", 1, 4, "ill-formed UTF-8 in a string"},
        {"UTF-8 outside a string", "\xC3\xA9", 1, 1, "unexpected character, expected a value"},
        {"a byte order mark in the middle", "[\xEF\xBB\xBF]", 1, 2, "unexpected character, expected a value"},
        {"a comment", "[1] // no", 1, 5, "unexpected text after the value"},
        {"a single quote", "'a'", 1, 1, "unexpected character, expected a value"},
        {"columns count bytes, lines count line feeds", "{\"\xC3\xA9\":\r\n  [1,,]}", 2, 6,
         "unexpected character, expected a value"},
        {"a NUL byte after the value", std::string("1\0", 2), 1, 2, "unexpected text after the value"},
        {"nesting one level too deep", std::string(sk::kJsonMaxDepth + 1, '['), 1,
         static_cast<int>(sk::kJsonMaxDepth) + 1, "nesting deeper than 8192 levels"},
    };
    for (const Invalid& c : cases) {
        SCOPED_TRACE(c.name);
        setText(c.json);
        // Compared in full, so the message must start with "sk.fromJSON:" and carry no chunk name
        // or script line in front.
        const std::string want = "sk.fromJSON: line " + std::to_string(c.line) + ", column " +
                                 std::to_string(c.column) + ": " + c.message;
        // The pcall sits inside the chunk so that the message comes back without run's "error: "
        // prefix. A text that is wrongly accepted returns 'read: ' and its value, which tells more
        // than a plain mismatch.
        EXPECT_EQ(run("local ok, e = pcall(sk.fromJSON, text) if ok then return 'read: ' .. show(e) end return e"),
                  want);
    }
}

TEST_F(FromJson, AnythingButAStringIsAnArgumentError) {
    // pcall calls the function directly, so Lua has no name for it and writes '?'. select(2, ...)
    // drops pcall's false and leaves the message.
    EXPECT_EQ(run("return select(2, pcall(sk.fromJSON))"), "bad argument #1 to '?' (string expected, got no value)");
    EXPECT_EQ(run("return select(2, pcall(sk.fromJSON, {}))"), "bad argument #1 to '?' (string expected, got table)");
    // A number is its text, as for every string argument.
    EXPECT_EQ(run("return tostring(sk.fromJSON(12))"), "12");
}

TEST_F(FromJson, NestingUpToTheLimitReads) {
    // Arrays and objects, kJsonMaxDepth levels: past the Lua stack's limit
    // for one C function, so the parents go through the spill table and must
    // come back in order.
    const std::size_t depth = sk::kJsonMaxDepth;
    // The 7 is the innermost element. Arriving at it after `depth` steps shows that no level was
    // dropped or added.
    std::string arrays(depth, '[');
    arrays += "7";
    // Brackets close from the inside out, and every third one first adds a 1 to its array. With
    // four levels the text is [[[[7,1]]],1]. The extra element is stored after a nested array has
    // ended, so it lands in the right place only if the correct parent, with its next index, was
    // restored.
    for (std::size_t i = 0; i < depth; ++i) arrays += i % 3 == 0 ? ",1]" : "]";
    setText(arrays);
    // Here n is 0 for the outermost array, which the last bracket closes, so level n belongs to
    // bracket depth - 1 - n. The innermost one matches bracket 0 and must hold two elements, 7 and
    // 1.
    EXPECT_EQ(run(R"(
        local v, n = sk.fromJSON(text), 0
        while type(v) == "table" do
          -- Level n (from 1) is closed by the (depth - n)-th bracket written.
          local closed = )" + std::to_string(depth) + R"( - 1 - n
          n = n + 1
          local want = closed % 3 == 0 and 2 or 1
          if #v ~= want or (want == 2 and v[2] ~= 1) then return "level " .. n .. " has " .. #v .. " elements" end
          v = v[1]
        end
        return n .. " " .. tostring(v))"),
              std::to_string(depth) + " 7");

    std::string objects;
    // Each level has its own key, so a parent that comes back with another level's pending key is
    // noticed by the lookup of "k" .. n.
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k" + std::to_string(i) + "\":";
    objects += "true";
    // Every second closing brace first adds a member whose value is its own number. Two levels
    // give {"k0":{"k1":true,"s":0}}. Since the numbers differ, an "s" stored in the wrong parent
    // cannot pass for the right one.
    for (std::size_t i = 0; i < depth; ++i) objects += i % 2 == 0 ? ",\"s\":" + std::to_string(i) + "}" : "}";
    setText(objects);
    EXPECT_EQ(run(R"(
        local v, n = sk.fromJSON(text), 0
        while type(v) == "table" do
          local inner = v["k" .. n]
          if inner == nil then return "level " .. n .. " lost its key" end
          -- The closing brace of level n is the (depth - n)-th one written.
          local written = )" + std::to_string(depth) + R"( - 1 - n
          if written % 2 == 0 and v.s ~= written then return "level " .. n .. " has s = " .. tostring(v.s) end
          n = n + 1
          v = inner
        end
        return n .. " " .. tostring(v))"),
              std::to_string(depth) + " true");
}

// What sk.toJSON writes reads back as the value it was written from.
TEST_F(FromJson, WhatToJsonWritesReadsBack) {
    // Lua expressions whose values survive the round trip unchanged; those that do not are in
    // WhatToJsonCannotWriteExactly. An empty table may be written as an array or an object, since
    // both read back as an empty table. The last entry is a function called in place because the
    // value is spliced into the chunk as an expression.
    const char* values[] = {
        "{a = 1, b = {true, false, 'x'}, c = {d = {e = {f = 'deep'}}}}",
        "{1, 2.5, -3.25e-7, 1e300, 2^53 - 1, -(2^53), 2^60, 123.456}",
        "{name = 'caf\\195\\169 \\240\\159\\152\\128', ['key with \\0 and \\t'] = '\\0\\1\\31\\127\"\\\\/'}",
        "{{}, {{}}, {x = {}}}",
        "'only a string'",
        "42",
        "true",
        "sk.null",
        "{sk.null, 1, sk.null}",
        // Every byte below 0x80 in one string and as keys.
        "(function() local s, t = {}, {} for i = 0, 127 do s[#s + 1] = string.char(i) t[string.char(i)] = i end "
        "return {s = table.concat(s), t = t} end)()",
    };
    for (const char* v : values) {
        SCOPED_TRACE(v);
        // Passed as the second argument of sk.toJSON. Whichever layout it selects, the text must
        // read back as the same value.
        for (const char* pretty : {"false", "true"}) {
            const std::string code = std::string("local v = ") + v + " local j = sk.toJSON(v, " + pretty +
                                     ") local back = sk.fromJSON(j) if deq(back, v) then return 'same' end "
                                     "return show(back) .. ' from ' .. j";
            EXPECT_EQ(run(code), "same");
        }
    }
    // The deepest nesting sk.toJSON writes: 8192 levels fill its buffer.
    EXPECT_EQ(run("local v = {} for i = 2, 8192 do v = {v} end "
                  "local j = sk.toJSON(v) local back = sk.fromJSON(j) "
                  "return #j .. (deq(back, v) and ' same' or ' different')"),
              "16384 same");
}

// The generator has a fixed seed and the standard fixes its output, so a failing number turns up
// again on the next run.
TEST_F(FromJson, EveryFiniteDoubleReadsBackExactly) {
    // Random bit patterns cover every exponent; integral values below 2^53
    // take the integer form, the rest the shortest scientific one.
    std::mt19937_64 rng(20261221);
    lua_createtable(L(), 4096, 0);
    int n = 0;
    // n counts accepted numbers, not draws: a rejected pattern leaves it unchanged and another is
    // drawn for the same slot.
    while (n < 4096) {
        std::uint64_t bits = rng();
        // The mask keeps the sign and the 52 fraction bits and clears the exponent field, which is
        // then set to 1023..1086, a power of 0 to 63. With power 52, for example, every value is a
        // whole number from 2^52 to just below 2^53, which plain random patterns would seldom
        // give.
        if (n % 4 == 0) bits = (bits & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{rng() % 64 + 1023} << 52);  // 1..2^64
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // sk.toJSON writes NaN and the infinities as strings and -0 as 0, so these cannot come
        // back exactly; the table of changed values covers them.
        if (!std::isfinite(d) || d == 0) continue;
        lua_pushnumber(L(), d);
        // Pops the number and stores it in the table below it. The increment comes first, so the
        // Lua array starts at 1.
        lua_rawseti(L(), -2, ++n);
    }
    lua_setglobal(L(), "numbers");
    // The numbers go through in 16 slices of 256 because unpack puts its results on the Lua stack,
    // which is limited; the last slice starts at 3841. Plain ~= is enough here, since neither NaN
    // nor zero is among them. The final count shows that no slice came back short.
    EXPECT_EQ(run(R"(
        local n = 0
        for first = 1, #numbers, 256 do
          local part = {unpack(numbers, first, first + 255)}
          local back = sk.fromJSON(sk.toJSON(part))
          for i, d in ipairs(part) do
            if back[i] ~= d then return string.format("%.17g read back as %.17g", d, back[i]) end
            n = n + 1
          end
        end
        return n .. " same")"),
              "4096 same");
}

struct Changed {
    const char* what;
    const char* value;  // a Lua expression
    const char* reads;  // what its sk.toJSON text reads back as
};

// The values sk.toJSON cannot write exactly, and what they come back as.
TEST_F(FromJson, WhatToJsonCannotWriteExactly) {
    // In the byte cases, 'A' is 65, so '\255A' reads back as {255, 65}, while as a key the byte
    // 255 turns into U+00FF, whose UTF-8 form is \195\191.
    const Changed cases[] = {
        {"number keys of a mixed table become strings", "{[1] = 'a', b = 2}", "{['1'] = 'a', b = 2}"},
        {"a sparse array closes up", "(function() local t = {'a', 'b', 'c'} t[2] = nil return t end)()", "{'a', 'c'}"},
        {"fractional keys are lost", "{[1.5] = 'x'}", "{'x'}"},
        {"nil-like values become sk.null", "{print, coroutine.create(print)}", "{sk.null, sk.null}"},
        {"nil itself", "nil", "sk.null"},
        {"-0 becomes 0", "-0.0", "0"},
        {"infinities become strings", "{1/0, -1/0}", "{'inf', '-inf'}"},
        {"ill-formed UTF-8 becomes the array of its bytes", "'\\255A'", "{255, 65}"},
        {"a key with ill-formed UTF-8 gets U+00XX", "{['\\255'] = 1}", "{['\\195\\191'] = 1}"},
        {"boolean keys become the empty string", "{[true] = 1}", "{[''] = 1}"},
    };
    for (const Changed& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string code = std::string("local back = sk.fromJSON(sk.toJSON(") + c.value + ")) local want = " +
                                 c.reads + " if deq(back, want) then return 'as documented' end return show(back)";
        EXPECT_EQ(run(code), "as documented");
    }
    // Kept out of the table because the sign of 0/0 differs between platforms, so both "nan" and
    // "-nan" are accepted. If the check fails the chunk returns false or nil, which run reports as
    // "(not a string)".
    EXPECT_EQ(run("local v = sk.fromJSON(sk.toJSON(0/0)) return type(v) == 'string' and v:match('^%-?nan$') and 'ok'"),
              "ok");
}

TEST_F(FromJson, NullIsOneValueThatToJsonWritesAsNull) {
    // Equality here is identity: scripts can test a read value with == sk.null, at the top level
    // as well as inside a table.
    EXPECT_EQ(run("return tostring(sk.fromJSON('null') == sk.null and type(sk.null) == 'userdata')"), "true");
    EXPECT_EQ(run("return sk.toJSON({a = sk.null})"), R"({"a":null})");
    EXPECT_EQ(run("return sk.toJSON({sk.null, 1, {sk.null}})"), "[null,1,[null]]");
    EXPECT_EQ(run("return tostring(sk.fromJSON('[null]')[1] == sk.null)"), "true");
}

// The C++ entry point leaves the stack as it found it on failure and pushes
// exactly one value on success.
TEST_F(FromJson, LuaFromJsonKeepsTheStackBalanced) {
    lua_State* const l = L();
    // A marker below the calls, so that the stack is not empty at the start and the checks measure
    // against a base other than zero.
    lua_pushinteger(l, 1);
    const int top = lua_gettop(l);
    sk::JsonReadError err;
    // 6000 levels stay below the nesting limit, so the failure comes from the 'x', while many
    // parents are still open and have to be cleared away.
    const std::string deep = std::string(6000, '[') + "x";  // fails beyond the spill threshold
    // The second text breaks off with an object inside an array inside an object still open and
    // the key "b" waiting for its value.
    for (const std::string& bad : {std::string("[1,2"), std::string("{\"a\":[{\"b\":}]}"), deep}) {
        EXPECT_FALSE(sk::luaFromJSON(l, bad, err)) << bad;
        EXPECT_EQ(lua_gettop(l), top);
    }
    // Uses the same error object and interpreter as the failures before it, so nothing left over
    // from them may disturb a valid read.
    ASSERT_TRUE(sk::luaFromJSON(l, R"({"a":[1,{"b":2}]})", err));
    EXPECT_EQ(lua_gettop(l), top + 1);
    EXPECT_TRUE(lua_istable(l, -1));
    lua_settop(l, 0);
}

}  // namespace
