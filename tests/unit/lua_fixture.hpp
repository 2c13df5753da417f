// A fixture with a real interpreter set up as a mount has it, for tests that
// drive templates and the sk API from Lua.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "failing_allocator.hpp"
#include "sk/alloc.hpp"
#include "sk/compiler.hpp"
#include "sk/interpreter.hpp"
#include "sk/lua_access.hpp"
#include "sk/parser.hpp"
#include "sk/produced.hpp"
#include "sk/render.hpp"
#include "sk/script_state.hpp"

namespace sk::test {

// Runs `code` (chunk name `name`) in protected mode on `L` and returns
// tostring of its first result, or "error: <message>". The stack ends as it
// began.
inline std::string runToString(lua_State* L, const std::string& code, const char* name) {
    const int top = lua_gettop(L);
    std::string out;
    if (luaL_loadbuffer(L, code.data(), code.size(), name) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
        out = "error: " + std::string(sk::luaToString(L, -1));
    } else {
        lua_getglobal(L, "tostring");
        lua_insert(L, -2);
        lua_call(L, 1, 1);
        out = std::string(sk::luaToString(L, -1));
    }
    lua_settop(L, top);
    return out;
}

class LuaStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = sk::initLuaState(state);
        ASSERT_TRUE(r);
        lua = std::move(*r);
        L = lua.get();
    }

    // Runs `code` in protected mode and returns tostring of its first result,
    // or "error: <message>".
    std::string run(const std::string& code) { return runToString(L, code, "test"); }

    // Compiles `text` under the chunk name `name` and renders it with generate.
    sk::Result<sk::ProducedFile> compileAndGenerate(std::string_view text, std::string_view name) {
        sk::Parser p{text};
        auto code = sk::compileTemplate(sk::heapAllocator(), p, name);
        if (!code) return sk::fail(code.error());
        return sk::runTemplate(L, *code);
    }

    sk::SkState state{sk::heapAllocator(), "."};
    // For objects whose output must be counted; outlives the interpreter,
    // whose closing may still run their __gc.
    sk::FailingAllocator fa;
    sk::LuaPtr lua;
    lua_State* L = nullptr;
};

}  // namespace sk::test
