// The natives behind the Lua API: the `sk` functions and the template
// object's methods. Each is installed through luaFunc.
#pragma once

#include <lua.hpp>

#include "sk/error.hpp"

namespace sk {

// sk.addString, sk.addPath, sk.addFile (declare.cpp)
Result<int> lAddString(lua_State* L);
Result<int> lAddPath(lua_State* L);
Result<int> lAddFile(lua_State* L);
// sk.doTemplate (render.cpp), sk.onDone (interpreter.cpp)
Result<int> lDoTemplate(lua_State* L);
Result<int> lOnDone(lua_State* L);
// sk.toJSON (json.cpp)
Result<int> lToJSON(lua_State* L);
// sk.setSizes (sizes.cpp)
Result<int> lSetSizes(lua_State* L);

// Template object methods (metatable "skarn_template").
Result<int> lGC(lua_State* L);
Result<int> lPushLitIdx(lua_State* L);
Result<int> lPushValue(lua_State* L);
Result<int> lSetPostProcessor(lua_State* L);
Result<int> lSetMode(lua_State* L);

}  // namespace sk
