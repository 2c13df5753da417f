// The Lua that `skarn etcd` sends, run in a bare LuaJIT state: literals that
// no value can break out of, and evals that bring sk.opt from one etcd state
// to the next exactly, whatever happened before.
#include <gtest/gtest.h>

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "lua_literal.hpp"
#include "mapping.hpp"
#include "mount.hpp"

namespace {

using skarn::etcd::Mapping;
using skarn::etcd::OptionValue;
using nlohmann::json;
using namespace std::string_literals;

struct LuaCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

class Lua {
public:
    Lua() : L_(luaL_newstate()) {
        luaL_openlibs(L_.get());
        EXPECT_EQ(run("sk = {opt = {}}"), "");
    }
    lua_State* get() const { return L_.get(); }
    // Runs a chunk; its error message, or "" when it ran.
    std::string run(const std::string& code) const {
        lua_State* L = L_.get();
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 0, 0) != 0) {
            std::string m = lua_tostring(L, -1);
            lua_pop(L, 1);
            return m.empty() ? "(error)" : m;
        }
        return "";
    }
    // The value of an expression as JSON: a table with the keys 1..n is an
    // array, any other table an object.
    json eval(const std::string& expr) const {
        lua_State* L = L_.get();
        const std::string code = "return " + expr;
        if (luaL_loadbuffer(L, code.data(), code.size(), "=expr") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            ADD_FAILURE() << lua_tostring(L, -1);
            lua_pop(L, 1);
            return json();
        }
        json j = toJson(-1);
        lua_pop(L, 1);
        return j;
    }

private:
    json toJson(int idx) const {
        lua_State* L = L_.get();
        idx = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
        switch (lua_type(L, idx)) {
        case LUA_TNIL: return json();
        case LUA_TBOOLEAN: return json(lua_toboolean(L, idx) != 0);
        case LUA_TNUMBER: {
            const double d = lua_tonumber(L, idx);
            if (d == static_cast<double>(static_cast<long long>(d))) return json(static_cast<long long>(d));
            return json(d);
        }
        case LUA_TSTRING: {
            size_t n = 0;
            const char* s = lua_tolstring(L, idx, &n);
            return json(std::string(s, n));
        }
        case LUA_TTABLE: {
            json obj = json::object();
            bool sequence = true;
            std::size_t count = 0;
            lua_pushnil(L);
            while (lua_next(L, idx) != 0) {
                ++count;
                std::string key;
                if (lua_type(L, -2) == LUA_TNUMBER) {
                    key = std::to_string(static_cast<long long>(lua_tonumber(L, -2)));
                } else {
                    sequence = false;
                    size_t n = 0;
                    const char* s = lua_tolstring(L, -2, &n);
                    key.assign(s, n);
                }
                obj[key] = toJson(-1);
                lua_pop(L, 1);
            }
            if (count > 0 && sequence) {
                json arr = json::array();
                for (std::size_t i = 1; i <= count; ++i) {
                    auto it = obj.find(std::to_string(i));
                    if (it == obj.end()) return obj;  // holes: keep the keys
                    arr.push_back(*it);
                }
                return arr;
            }
            return obj;
        }
        default: return json(std::string("<") + lua_typename(L, lua_type(L, idx)) + ">");
        }
    }
    std::unique_ptr<lua_State, LuaCloser> L_;
};

TEST(LuaLiteral, EveryByteSequenceReadsBackAsItself) {
    const std::vector<std::string> cases = {
        "",
        "plain",
        "quote \" inside",
        "back\\slash at the end\\",
        "line\nbreak\r\n",
        "nul\0byte and \x01\x1f\x7f"s,
        "\\0001",  // a backslash escape followed by digits
        "]]--[[ long brackets ]=]",
        "\"); os.exit(3) --",
        "\xff\xfe\x80 not UTF-8, and UTF-8: \xc3\xa9",
        std::string(1000, '\\'),
    };
    Lua lua;
    for (const auto& s : cases) {
        SCOPED_TRACE(testing::PrintToString(s));
        std::string lit;
        skarn::etcd::appendLuaString(lit, s);
        // One line of printable bytes, whatever the value held.
        for (char c : lit) ASSERT_FALSE(static_cast<unsigned char>(c) < 32 || c == 127);
        ASSERT_EQ(lua.run("v = " + lit), "");
        EXPECT_EQ(lua.eval("v"), json(s));
    }
}

TEST(LuaLiteral, StoredValuesBecomeOptions) {
    struct Case {
        const char* stored;
        const char* check;  // a Lua condition on v
    };
    const Case cases[] = {
        {"8080", "v == 8080"},
        {" 12 ", "v == 12"},
        {"-0.5", "v == -0.5"},
        {"1e400", "v == '1e400'"},  // no double holds it: kept as written
        {"18446744073709551615", "v == 18446744073709551615"},
        {"true", "v == true"},
        {"false", "v == false"},
        {"\"x\"", "v == 'x'"},
        {"x", "v == 'x'"},
        {"", "v == ''"},
        {"8080 8081", "v == '8080 8081'"},
        {"{\"a\": 1, \"b\": {\"c\": [true]}}", "v.a == 1 and v.b.c[1] == true"},
        {"[1, \"two\", null, 4]", "v[1] == 1 and v[2] == 'two' and v[3] == nil and v[4] == 4"},
        {"{\"a\": null, \"]]\": \"\\\"); os.exit(3) --\"}", "v.a == nil and v[']]'] == '\"); os.exit(3) --'"},
        {"{\"a\": 1", "v == '{\"a\": 1'"},
    };
    Lua lua;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const OptionValue v = skarn::etcd::optionValue(c.stored);
        ASSERT_EQ(v.kind, OptionValue::Kind::value);
        ASSERT_EQ(lua.run("v = " + v.lua), "") << v.lua;
        EXPECT_EQ(lua.eval(c.check), json(true)) << v.lua;
    }
    EXPECT_EQ(skarn::etcd::optionValue("null").kind, OptionValue::Kind::remove);
    EXPECT_EQ(skarn::etcd::optionValue(" null\n").kind, OptionValue::Kind::remove);
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(skarn::etcd::optionValue(deep).kind, OptionValue::Kind::tooDeep);
    const std::string fits = std::string(40, '[') + std::string(40, ']');
    EXPECT_EQ(skarn::etcd::optionValue(fits).kind, OptionValue::Kind::value);
}

TEST(PrefixRange, EndsAfterEveryKeyOfThePrefix) {
    EXPECT_EQ(skarn::etcd::prefixRangeEnd("/cfg/"), "/cfg0");
    EXPECT_EQ(skarn::etcd::prefixRangeEnd("a\xff"), "b");
    EXPECT_EQ(skarn::etcd::prefixRangeEnd("\xff\xff"), std::string(1, '\0'));
    EXPECT_EQ(skarn::etcd::prefixRangeEnd(""), std::string(1, '\0'));
    Mapping m({"/cfg/host/b/", "/cfg/common/"});
    EXPECT_EQ(m.rangeBegin(), "/cfg/common/");
    EXPECT_EQ(m.rangeEnd(), "/cfg/host/b0");
    EXPECT_TRUE(m.covers("/cfg/common/x"));
    EXPECT_FALSE(m.covers("/cfg/host/a/x"));  // inside the range, under no prefix
}

// A mount in a bare Lua state: each change of the keys is sent as the eval
// that `skarn etcd` would send.
class MountedMapping {
public:
    MountedMapping(std::vector<std::string> prefixes, std::string into, const std::string& site)
        : mapping_(std::move(prefixes)), into_(std::move(into)) {
        EXPECT_EQ(lua_.run(site), "");
    }
    void put(const std::string& k, const std::string& v) {
        mapping_.put(k, v);
        send();
    }
    void del(const std::string& k) {
        mapping_.remove(k);
        send();
    }
    // The eval of a fresh start: every prefix read again.
    std::string replace() {
        mounted_ = mapping_.options();
        return lua_.run(skarn::etcd::replaceCode("id", into_, mounted_));
    }
    json opt() const { return lua_.eval("sk.opt"); }
    Mapping& mapping() { return mapping_; }
    const Lua& lua() const { return lua_; }
    std::string lastError;

private:
    void send() {
        const auto after = mapping_.options();
        lastError = lua_.run(skarn::etcd::changeCode("id", into_, mounted_, after));
        if (lastError.empty()) mounted_ = after;
    }
    Lua lua_;
    Mapping mapping_;
    std::string into_;
    skarn::etcd::Options mounted_;
};

TEST(Mapping, KeysBecomeOptionsAndALaterPrefixWins) {
    struct Step {
        const char* op;  // "put" or "del"
        const char* key;
        const char* value;
        const char* opt;  // sk.opt afterwards, as JSON
    };
    const Step steps[] = {
        {"put", "/c/port", "8080", R"({"keep":"mine","port":8080})"},
        {"put", "/c/db/host", "a", R"({"keep":"mine","port":8080,"db":{"host":"a"}})"},
        {"put", "/h/db/host", "b", R"({"keep":"mine","port":8080,"db":{"host":"b"}})"},
        {"put", "/h/port", "9090", R"({"keep":"mine","port":9090,"db":{"host":"b"}})"},
        {"del", "/h/port", "", R"({"keep":"mine","port":8080,"db":{"host":"b"}})"},
        {"del", "/h/db/host", "", R"({"keep":"mine","port":8080,"db":{"host":"a"}})"},
        // The table made on the way goes with its last option.
        {"del", "/c/db/host", "", R"({"keep":"mine","port":8080})"},
        // A value and a table at one option in one prefix: the value stays.
        {"put", "/c/a", "5", R"({"keep":"mine","port":8080,"a":5})"},
        {"put", "/c/a/b", "1", R"({"keep":"mine","port":8080,"a":5})"},
        {"del", "/c/a", "", R"({"keep":"mine","port":8080,"a":{"b":1}})"},
        // A later prefix replaces a table of an earlier one, and gives it back.
        {"put", "/h/a", "[7]", R"({"keep":"mine","port":8080,"a":[7]})"},
        {"del", "/h/a", "", R"({"keep":"mine","port":8080,"a":{"b":1}})"},
        {"put", "/h/a/b/c", "2", R"({"keep":"mine","port":8080,"a":{"b":{"c":2}}})"},
        {"del", "/h/a/b/c", "", R"({"keep":"mine","port":8080,"a":{"b":1}})"},
        {"put", "/c/x", "null", R"({"keep":"mine","port":8080,"a":{"b":1}})"},
        {"put", "/c/a/b", "null", R"({"keep":"mine","port":8080})"},
        // An option of the skarn file is replaced, and a delete removes it.
        {"put", "/c/keep", "\"theirs\"", R"({"keep":"theirs","port":8080})"},
        {"del", "/c/keep", "", R"({"port":8080})"},
        {"put", "/c/bad//path", "1", R"({"port":8080})"},
        {"put", "/elsewhere/x", "1", R"({"port":8080})"},
    };
    MountedMapping m({"/c/", "/h/"}, "", "sk.opt.keep = 'mine'");
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.op) + " " + s.key + " " + s.value);
        if (std::string(s.op) == "put") {
            m.put(s.key, s.value);
        } else {
            m.del(s.key);
        }
        ASSERT_EQ(m.lastError, "");
        EXPECT_EQ(m.opt(), json::parse(s.opt));
    }
}

TEST(Mapping, ProblemsAreReportedOnceWhileTheyLast) {
    Mapping m({"/c/"});
    m.put("/c/a", "5");
    m.put("/c/a/b", "1");
    m.put("/c/x//y", "1");
    (void)m.options();
    auto p = m.problems();
    ASSERT_EQ(p.size(), 2u) << testing::PrintToString(p);
    EXPECT_NE(p[0].find("'/c/x//y' is not an option"), std::string::npos) << p[0];
    EXPECT_NE(p[1].find("'/c/a/b' is skipped: the option a is a value set by the key '/c/a'"), std::string::npos)
        << p[1];
    (void)m.options();
    EXPECT_TRUE(m.problems().empty());
    m.remove("/c/a");
    (void)m.options();
    EXPECT_TRUE(m.problems().empty());
    m.put("/c/a", "6");
    (void)m.options();
    EXPECT_EQ(m.problems().size(), 1u);
}

TEST(Mapping, AFreshStartRemovesWhatAnEarlierRunSetAndEtcdNoLongerHolds) {
    // The first run sets three options; the next one (a new process: a new
    // Mapping) finds two keys gone and one changed.
    Lua shared;
    {
        Mapping first({"/c/"});
        first.put("/c/a/b", "1");
        first.put("/c/c", "2");
        first.put("/c/d", "3");
        ASSERT_EQ(shared.run("sk.opt.keep = 1"), "");
        ASSERT_EQ(shared.run(skarn::etcd::replaceCode("id", "", first.options())), "");
        EXPECT_EQ(shared.eval("sk.opt"), json::parse(R"({"keep":1,"a":{"b":1},"c":2,"d":3})"));
    }
    Mapping second({"/c/"});
    second.put("/c/d", "4");
    ASSERT_EQ(shared.run(skarn::etcd::replaceCode("id", "", second.options())), "");
    EXPECT_EQ(shared.eval("sk.opt"), json::parse(R"({"keep":1,"d":4})"));
    // Another mapping (other prefixes) keeps its own record.
    ASSERT_EQ(shared.run(skarn::etcd::replaceCode("other", "", {})), "");
    EXPECT_EQ(shared.eval("sk.opt"), json::parse(R"({"keep":1,"d":4})"));
}

TEST(Mapping, IntoATableAndRefusalsThatLeaveTheOptionsAlone) {
    MountedMapping into({"/i/"}, "cfg", "sk.opt.keep = 1");
    into.put("/i/a/b", "1");
    EXPECT_EQ(into.opt(), json::parse(R"({"keep":1,"cfg":{"a":{"b":1}}})"));
    into.del("/i/a/b");
    EXPECT_EQ(into.opt(), json::parse(R"({"keep":1,"cfg":{}})"));

    // The option table to map into is a value: the eval fails before any change.
    MountedMapping blocked({"/i/"}, "cfg", "sk.opt.cfg = 3");
    blocked.put("/i/x", "1");
    EXPECT_NE(blocked.lastError.find("skarn etcd: sk.opt.cfg is a number, not a table"), std::string::npos)
        << blocked.lastError;
    EXPECT_EQ(blocked.opt(), json::parse(R"({"cfg":3})"));

    // A value of the skarn file where etcd needs a table: that option is
    // skipped, the rest applies.
    MountedMapping partly({"/c/"}, "", "sk.opt.db = 'a string'");
    partly.put("/c/db/host", "h");
    EXPECT_EQ(partly.lastError, "");
    partly.put("/c/port", "1");
    EXPECT_EQ(partly.opt(), json::parse(R"({"db":"a string","port":1})"));
}

TEST(Mapping, KeysThatLookLikeCodeStayKeys) {
    MountedMapping m({"/c/"}, "", "");
    m.put("/c/\"]=1 os.exit(3) --/x", "\"]] os.exit(3) --[[");
    m.put("/c/with\nnewline", "v");
    ASSERT_EQ(m.lastError, "");
    EXPECT_EQ(m.opt(), json::parse(R"({"\"]=1 os.exit(3) --":{"x":"\"]] os.exit(3) --[["},"with\nnewline":"v"})"));
}

// The reason for a refused eval: what the mount's log gained meanwhile,
// whether the log grows or keeps a window of its latest lines.
TEST(MountLog, TheLinesAnEvalAdded) {
    struct Case {
        const char* name;
        std::string before, after;
        std::vector<std::string> added;
    };
    const Case cases[] = {
        {"grown", "I: a\nE: x\n", "I: a\nE: x\nE: y\nE: z\n", {"E: y", "E: z"}},
        {"the same failure again", "E: x\n", "E: x\nE: x\n", {"E: x"}},
        {"empty before", "", "E: y\n", {"E: y"}},
        {"nothing added", "I: a\n", "I: a\n", {}},
        {"a window that moved on", "1\n2\n3\n", "2\n3\nE: y\n", {"E: y"}},
        {"a window with repeats", "E: x\nE: x\nI: b\n", "E: x\nI: b\nE: x\n", {"E: x"}},
        {"a window that lost all", "1\n2\n", "E: y\nE: z\n", {"E: y", "E: z"}},
        {"no final line break", "I: a\n", "I: a\nE: y", {"E: y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(skarn::etcd::linesAdded(c.before, c.after), c.added);
    }
}

}  // namespace
