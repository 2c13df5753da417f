// What the Lua-side fuzz targets share: a check that aborts (so the fuzzer
// records the input) and one interpreter made the way a site makes it.
#pragma once

#include <cstdlib>

#include <lua.hpp>

#include "sk/alloc.hpp"
#include "sk/interpreter.hpp"
#include "sk/script_state.hpp"

namespace fuzzing {

[[noreturn]] inline void violated() { std::abort(); }
inline void require(bool ok) {
    if (!ok) violated();
}

struct LuaHarness {
    sk::SkState state{sk::heapAllocator(), "."};
    sk::LuaPtr lua;
    lua_State* L = nullptr;

    LuaHarness() {
        auto l = sk::initLuaState(state);
        require(l.has_value());
        lua = std::move(*l);
        L = lua.get();
    }
};

}  // namespace fuzzing
