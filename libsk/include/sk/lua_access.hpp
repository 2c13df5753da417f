// The layer through which native functions are exposed to Lua, and the
// accessors they use on the Lua stack.
#pragma once

#include <cstdio>
#include <new>
#include <string_view>

#include <lua.hpp>

#include "sk/error.hpp"

namespace sk {

struct SkState;

// A native function callable from Lua: returns the number of results it left
// on the stack, or an error.
using NativeFn = Result<int> (*)(lua_State*);

namespace detail {
// Raises "Host Error: <name>" as a Lua error. The text is built in a buffer
// in this frame; every error name fits.
[[noreturn]] void raiseHostError(lua_State* L, Error e);
}  // namespace detail

// Wraps a native function as a lua_CFunction with no upvalues. A failure
// (including std::bad_alloc escaping from the native) becomes the Lua error
// "Host Error: <name>". The native has returned, and released what it held,
// before the error is raised.
template <NativeFn F>
int luaFunc(lua_State* L) {
    Result<int> r = fail(Error::OutOfMemory);
    try {
        r = F(L);
    } catch (const std::bad_alloc&) {
        r = fail(Error::OutOfMemory);
    }
    if (!r) detail::raiseHostError(L, r.error());
    // LuaJIT's x86-64 interpreter uses all of RAX as the result count, while
    // the ABI leaves the upper half of an int return undefined. Returned
    // straight from the Result (one register: value plus "has value" flag),
    // the count carries the flag up there and LuaJIT reads garbage. Reading
    // it through a volatile forces a 32-bit load, which clears the upper half.
    volatile int n = *r;
    return n;
}

// The SkState stored in the registry under "sk_state".
SkState& getState(lua_State* L);

// The argument at `idx` as bytes; raises the standard argument error unless it
// is a string or a number (a number is converted in place). The view lives as
// long as the value stays on the stack.
std::string_view luaCheckString(lua_State* L, int idx);

// The value at `idx` as lua_tolstring gives it; never raises. Values that are
// neither strings nor numbers give an empty view (null data).
std::string_view luaToString(lua_State* L, int idx) noexcept;

// Room for the text that luaErrorText makes for an error value that is no
// string.
struct ErrorTextRoom {
    char text[48];
};

// The error value at `idx` as Lua's stand-alone interpreter reports it: a
// string or a number as its text; a value whose metatable has __tostring as
// the string that metamethod returns (run in a protected call; the string
// replaces the value at `idx`); any other value, or a metamethod that fails
// or returns no string, as "(error object is a TYPE value)", written into
// `room`. Never raises.
std::string_view luaErrorText(lua_State* L, int idx, ErrorTextRoom& room) noexcept;

// Pushes a new full userdata sized for T with the named metatable attached and
// returns its (uninitialised) block.
template <class T>
T* luaPushUdata(lua_State* L, const char* metatable) {
    void* p = lua_newuserdata(L, sizeof(T));
    luaL_getmetatable(L, metatable);
    lua_setmetatable(L, -2);
    return static_cast<T*>(p);
}

// The record inside the userdata at `idx`; raises the standard argument error
// when the value is not a userdata with the named metatable.
template <class T>
T* luaGetUdata(lua_State* L, int idx, const char* metatable) {
    return static_cast<T*>(luaL_checkudata(L, idx, metatable));
}

// Registry and metatable names shared by the script host.
inline constexpr const char* kRegistryState = "sk_state";
inline constexpr const char* kRegistryOnDone = "on_done_callbacks";
inline constexpr const char* kTemplateMeta = "skarn_template";

}  // namespace sk
