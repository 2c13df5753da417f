/*
 * Starts interpreters bound to a script state and checks what a script finds in them, how running
 * a skarn file succeeds or fails, and how native functions turn their failures into Lua errors.
 * `Host` builds the state from the skarn file's path and then the interpreter on that state, and
 * its `eval` looks inside from Lua. Log output is captured from stderr around the call under test
 * and compared with tables of expected text. The luaFunc tests need no script state: they call
 * wrapped functions in a bare interpreter.
 */
#include "sk/script_state.hpp"
#include "failing_allocator.hpp"
#include "sk/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <new>
#include <ostream>
#include <string>
#include <string_view>

#include "capture_stderr.hpp"
#include "fs_fixture.hpp"
#include "sk/lua_access.hpp"
#include "sk/paths.hpp"

namespace {

using sk::Error;
using sk::test::CaptureStderr;
using sk::test::TempTree;

// An interpreter bound to a script state whose root path comes from
// `skarnfile`, the way the filesystem start-up makes it.
struct Host {
    // The member order matters. The state is built from this path and the interpreter from the
    // state, and destruction runs backwards, so the interpreter closes while the state it points
    // to still exists.
    std::string skarnfile;
    sk::SkState state;
    sk::LuaPtr L;

    explicit Host(std::string path, sk::Allocator a = sk::heapAllocator())
            : skarnfile(std::move(path)), state(a, sk::rootPathOf(skarnfile)) {
        auto l = sk::initLuaState(state);
        // A failed start leaves `L` null instead of throwing, which lets a test assert on it.
        if (l) L = std::move(*l);
    }

    // Runs `code`; returns its single result as a string, or "error: <msg>".
    std::string eval(std::string_view code) const {
        const int top = lua_gettop(L.get());
        std::string out;
        // The "=" makes Lua use the name as it stands, without the [string "..."] form. One result
        // is asked for, so code that returns nothing yields nil.
        if (luaL_loadbuffer(L.get(), code.data(), code.size(), "=test") != 0 || lua_pcall(L.get(), 0, 1, 0) != 0)
            out = "error: " + std::string(sk::luaToString(L.get(), -1));
        else out = std::string(sk::luaToString(L.get(), -1));
        // The text is already copied into `out`; Lua may free a string once nothing on its stack
        // holds it.
        lua_settop(L.get(), top);
        return out;
    }
};

struct SearchPathCase {
    const char* skarnfile;
    const char* prefix;
};

// The pattern is the skarn file's directory followed by "/?.lua;". A bare file name counts as
// being in ".", and a file in the root directory gives "/" plus "/?.lua;", hence the two slashes.
const SearchPathCase kSearchPaths[] = {
    {"site.lua", "./?.lua;"},
    {"conf/site.lua", "conf/?.lua;"},
    {"/site.lua", "//?.lua;"},
    {"/etc/skarn/site.lua", "/etc/skarn/?.lua;"},
};

TEST(InitLuaState, PackagePathBeginsWithTheSkarnFilesDirectory) {
    for (const auto& c : kSearchPaths) {
        SCOPED_TRACE(c.skarnfile);
        Host h(c.skarnfile);
        ASSERT_TRUE(h.L);
        const std::string path = h.eval("return package.path");
        EXPECT_EQ(path.substr(0, std::string_view(c.prefix).size()), c.prefix);
        // The interpreter's own search path follows the new pattern.
        lua_State* raw = luaL_newstate();
        // Without the standard libraries there would be no `package` table to read.
        luaL_openlibs(raw);
        lua_getglobal(raw, "package");
        lua_getfield(raw, -1, "path");
        // The default path is taken from a live interpreter and not written out here, because it
        // depends on how Lua was built and on the LUA_PATH variable.
        EXPECT_EQ(path, std::string(c.prefix) + lua_tostring(raw, -1));
        lua_close(raw);
    }
}

TEST(InitLuaState, ApiTableRegistryAndTemplateMetatable) {
    Host h("conf/site.lua");
    ASSERT_TRUE(h.L);
    lua_State* L = h.L.get();
    EXPECT_EQ(lua_gettop(L), 0) << "initLuaState leaves the stack as it found it";

    EXPECT_EQ(h.eval("return type(sk.opt)"), "table");
    EXPECT_EQ(h.eval("return tostring(next(sk.opt))"), "nil") << "sk.opt starts empty";
    for (const char* fn : {"addString", "addPath", "addFile", "doTemplate", "onDone", "toJSON"})
        EXPECT_EQ(h.eval(std::string("return type(sk.") + fn + ")"), "function") << fn;

    lua_getfield(L, LUA_REGISTRYINDEX, "sk_state");
    EXPECT_EQ(lua_type(L, -1), LUA_TLIGHTUSERDATA);
    // The registry holds the state's address and not a copy, so a state must not move while its
    // interpreter is open.
    EXPECT_EQ(lua_touserdata(L, -1), &h.state);
    lua_pop(L, 1);
    EXPECT_EQ(&sk::getState(L), &h.state);
    EXPECT_EQ(lua_gettop(L), 0) << "getState pops what it fetched";

    lua_getfield(L, LUA_REGISTRYINDEX, "on_done_callbacks");
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    lua_pushnil(L);
    // lua_next takes the nil key off the stack and, on an empty table, pushes nothing. That leaves
    // just the table for the pop below.
    EXPECT_EQ(lua_next(L, -2), 0) << "on_done_callbacks starts empty";
    lua_pop(L, 1);

    lua_getfield(L, LUA_REGISTRYINDEX, "skarn_template");  // [mt]
    ASSERT_EQ(lua_type(L, -1), LUA_TTABLE);
    lua_getfield(L, -1, "__index");  // [mt, __index]
    // This is what lets `tmpl:setMode(...)` find its method: a missing key on the object is looked
    // up in the metatable.
    EXPECT_TRUE(lua_rawequal(L, -1, -2)) << "__index is the metatable itself";
    lua_pop(L, 1);
    for (const char* m : {"__gc", "pushLitIdx", "pushValue", "setPostProcessor", "setMode"}) {
        lua_getfield(L, -1, m);
        EXPECT_TRUE(lua_iscfunction(L, -1)) << m;
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), 0);
}

// The search path is built in the interpreter's own heap: an allocator
// that refuses everything neither stops the start nor holds anything.
TEST(InitLuaState, SearchPathTakesNothingFromTheAllocator) {
    // Declared before the Host, so that the allocator is still there when the state is destroyed.
    sk::FailingAllocator fa;
    fa.failAfter(0);
    {
        Host h("a-directory-name-long-enough-for-the-heap/site.lua", &fa);
        ASSERT_TRUE(h.L);
        // The directory name has 41 characters and "/?.lua;" has 7, so the first 48 characters are
        // the whole new pattern.
        EXPECT_EQ(h.eval("return package.path:sub(1, 48)"), "a-directory-name-long-enough-for-the-heap/?.lua;");
    }
    // Read after the Host is gone, so the count covers closing as well as starting.
    EXPECT_EQ(fa.allocations(), 0);
}

// ---- loadSKFile ---------------------------------------------------------------

struct LoadCase {
    const char* name;
    const char* script;  // nullptr: no file
    // The log, "%s" standing for the path and "%r" for its directory; ""
    // for none. Without a final "\n", one line that Lua's message may go on.
    const char* line;
    // Whether the load succeeds; if so, the log must be empty.
    bool ok;
};
// Test names and failure messages show the case by its name.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

const LoadCase kLoads[] = {
    {"runs", "sk.opt.greeting = 'hi'\n", "", true},
    {"missing", nullptr, "E: loading skarn file: cannot open %s", false},
    {"syntax_error", "x = = 1\n", "E: loading skarn file: %s:1: unexpected symbol near '='\n", false},
    {"unclosed", "if true then\n",
     "E: loading skarn file: %s:2: 'end' expected (to close 'if' at line 1) near '<eof>'\n", false},
    {"raises", "local a = 1\nerror('x')\n", "E: running skarn file: %s:2: x\n", false},
    {"raises_without_position", "error('x', 0)\n", "E: running skarn file: x\n", false},
    {"raises_number", "error(42)\n", "E: running skarn file: %s:1: 42\n", false},
    // Not a string or number: told by its type, as Lua's own interpreter does.
    {"raises_table", "error({})\n", "E: running skarn file: (error object is a table value)\n", false},
    {"raises_nil", "error()\n", "E: running skarn file: (error object is a nil value)\n", false},
    {"raises_tostring", "error(setmetatable({}, {__tostring = function() return 'told ' .. 'so' end}))\n",
     "E: running skarn file: told so\n", false},
    {"argument_error", "sk.addString()\n", "E: running skarn file: %s:1: bad argument #1 to 'addString'", false},
    // A failing sk function raises the bare "Host Error: ..." text, after a
    // line that tells where it was called, with what, and what failed.
    {"host_error", "\nsk.addPath('no-such-dir')\n",
     "E: %s:2: sk.addPath('no-such-dir') failed: error.FileNotFound at %r/no-such-dir\n"
     "E: running skarn file: Host Error: FileNotFound\n",
     false},
};

// Runs the same steps on every row of `kLoads`, each with a directory and interpreter of its own.
class LoadSkFile : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSkFile, LogsLuasMessageAndFailsWithRootfileExec) {
    const LoadCase& c = GetParam();
    TempTree tree;
    // The "missing" case writes nothing, so Lua fails to open the file.
    if (c.script) tree.write("site.lua", c.script);
    Host h(tree.path("site.lua"));
    ASSERT_TRUE(h.L);

    // Capture starts only after the Host is up, so the log holds what loading wrote and nothing
    // else.
    CaptureStderr cap;
    const sk::Status st = sk::loadSKFile(h.L.get(), h.skarnfile.c_str());
    const std::string log = cap.finish();

    std::string line = c.line;
    // The temporary directory is known only at run time, so the expected text gets its paths here.
    for (auto at = line.find("%s"); at != std::string::npos; at = line.find("%s")) line.replace(at, 2, h.skarnfile);
    for (auto at = line.find("%r"); at != std::string::npos; at = line.find("%r")) line.replace(at, 2, tree.root());
    if (c.ok) {
        EXPECT_TRUE(st);
        EXPECT_EQ(log, "");
        EXPECT_EQ(h.eval("return sk.opt.greeting"), "hi") << "what the script left stays";
        return;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::RootfileExec);
    // Where the table gives no "\n", Lua's message may go on to the end of
    // its line.
    EXPECT_EQ(log.substr(0, line.size()), line) << log;
    const auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
    // Checks that no further lines follow. "missing" has no newline in the table but must still
    // log one line, hence the lower bound of 1, while "host_error" expects 2. The explicit type is
    // needed because the literal 1 and the count differ in type.
    EXPECT_EQ(count(log), std::max<std::ptrdiff_t>(1, count(line))) << log;
    EXPECT_EQ(log.back(), '\n') << log;
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LoadSkFile, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

TEST(LoadSkFileEffects, DeclarationsBeforeAnErrorStay) {
    TempTree tree;
    tree.write("site.lua", "sk.addString('early', 'x')\nerror('late')\n");
    Host h(tree.path("site.lua"));
    CaptureStderr cap;
    EXPECT_FALSE(sk::loadSKFile(h.L.get(), h.skarnfile.c_str()));
    cap.finish();
    // A failed load does not roll the state back: what the script declared before the error is
    // still there.
    EXPECT_EQ(h.state.files.count("early"), 1u);
}

TEST(LoadSkFileEffects, RequireFindsAModuleBesideTheSkarnFile) {
    // The test's working directory is elsewhere; the skarn file is named
    // with its directory.
    TempTree tree;
    tree.write("conf/util.lua", "return { value = 'from util' }\n");
    // `require` gets only a bare module name, so it can succeed only through the search path
    // derived from the skarn file's directory.
    tree.write("conf/site.lua", "local u = require('util')\nsk.opt.v = u.value\n");
    Host h(tree.path("conf/site.lua"));
    CaptureStderr cap;
    const sk::Status st = sk::loadSKFile(h.L.get(), h.skarnfile.c_str());
    const std::string log = cap.finish();
    ASSERT_TRUE(st) << log;
    EXPECT_EQ(h.eval("return sk.opt.v"), "from util");
}

// ---- luaFunc --------------------------------------------------------------------

sk::Result<int> lFailOom(lua_State*) { return sk::fail(Error::OutOfMemory); }
sk::Result<int> lFailNotFound(lua_State*) { return sk::fail(Error::FileNotFound); }
// A C++ exception must not travel through Lua's own frames. The wrapper catches this one and
// raises the same text as for a returned OutOfMemory.
sk::Result<int> lThrowBadAlloc(lua_State*) { throw std::bad_alloc(); }
// On success the value is the number of results left on the stack, as for any Lua C function.
sk::Result<int> lTwoResults(lua_State* L) {
    lua_pushinteger(L, 1);
    lua_pushstring(L, "two");
    return 2;
}

struct NativeCase {
    const char* name;
    lua_CFunction fn;
    const char* expected;  // what `pcall(f)` gives, joined
};
void PrintTo(const NativeCase& c, std::ostream* os) { *os << c.name; }

// The function is a template argument of luaFunc, so each wrapper is a plain function pointer that
// Lua can take without an upvalue.
const NativeCase kNatives[] = {
    {"fails_out_of_memory", sk::luaFunc<lFailOom>, "false|Host Error: OutOfMemory"},
    {"throws_bad_alloc", sk::luaFunc<lThrowBadAlloc>, "false|Host Error: OutOfMemory"},
    {"fails_file_not_found", sk::luaFunc<lFailNotFound>, "false|Host Error: FileNotFound"},
    {"returns_two_values", sk::luaFunc<lTwoResults>, "true|1|two"},
};

class LuaFunc : public ::testing::TestWithParam<NativeCase> {};

TEST_P(LuaFunc, ErrorsBecomeCatchableHostErrors) {
    const NativeCase& c = GetParam();
    // A bare interpreter with no script state registered: the wrapper does not depend on one.
    sk::LuaPtr L(luaL_newstate());
    luaL_openlibs(L.get());
    lua_pushcfunction(L.get(), c.fn);
    lua_setglobal(L.get(), "f");
    // pcall's results are turned to text one by one, as table.concat refuses booleans. Returning 1
    // and "two" thus gives "true|1|two".
    const char* code =
        "local r = { pcall(f) }\n"
        "for i = 1, #r do r[i] = tostring(r[i]) end\n"
        "return table.concat(r, '|')\n";
    ASSERT_EQ(luaL_dostring(L.get(), code), 0) << lua_tostring(L.get(), -1);
    // The raised value is the bare text, with no position prefix.
    EXPECT_STREQ(lua_tostring(L.get(), -1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Natives, LuaFunc, ::testing::ValuesIn(kNatives),
                         [](const ::testing::TestParamInfo<NativeCase>& p) { return std::string(p.param.name); });

// Calls the wrapper straight from C++, with no Lua code in between and no libraries open.
TEST(LuaFuncUnprotected, ErrorReachesTheProtectedCallerAsAString) {
    sk::LuaPtr L(luaL_newstate());
    lua_pushcfunction(L.get(), sk::luaFunc<lFailOom>);
    ASSERT_NE(lua_pcall(L.get(), 0, 0, 0), 0);
    // The type is checked first because lua_tostring would also accept a number.
    EXPECT_EQ(lua_type(L.get(), -1), LUA_TSTRING);
    EXPECT_STREQ(lua_tostring(L.get(), -1), "Host Error: OutOfMemory");
}

}  // namespace
