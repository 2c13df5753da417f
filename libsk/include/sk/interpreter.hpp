// The one Lua interpreter of a mount, in which the skarn file, every
// template and all eval code run.
#pragma once

#include <memory>

#include "sk/error.hpp"
#include "sk/script_state.hpp"

// Only pointers to the interpreter pass through this header.
struct lua_State;

namespace sk {

struct LuaClose {
    void operator()(lua_State* L) const noexcept;
};
using LuaPtr = std::unique_ptr<lua_State, LuaClose>;

// Creates the interpreter bound to `state`: standard libraries, package.path
// extended with "<rootpath>/?.lua;", the global `sk` with `opt` and the API
// functions, the registry entries and the template metatable, and the
// standard functions that take a path wrapped by state.guard when it is set.
Result<LuaPtr> initLuaState(SkState& state);

// Loads and runs the skarn file at `path` (NUL-terminated). Logs Lua's
// message and fails with RootfileExec when it does not load or run.
Status loadSKFile(lua_State* L, const char* path);

}  // namespace sk
