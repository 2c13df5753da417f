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
// sk.fromJSON (json.cpp) and sk.keepOptions (keep_options.cpp) raise
// errors with their own messages (a place in the text, a file name), so they
// are plain lua_CFunctions.
int lFromJSON(lua_State* L);
int lKeepOptions(lua_State* L);
// sk.setSizes (sizes.cpp)
Result<int> lSetSizes(lua_State* L);

// sk.spawn, sk.onEval, and print (which writes a log line)
Result<int> lSpawn(lua_State* L);
Result<int> lOnEval(lua_State* L);
Result<int> lPrint(lua_State* L);

// After eval code ran without error: calls the function that sk.onEval
// registered, if any. Fails with InvalidEvalCode after logging "running
// the onEval hook: MESSAGE" when it raises an error.
Status runOnEvalHook(lua_State* L) noexcept;

// Template object methods (metatable "skarn_template").
Result<int> lGC(lua_State* L);
Result<int> lPushLitIdx(lua_State* L);
Result<int> lPushValue(lua_State* L);
Result<int> lSetPostProcessor(lua_State* L);
Result<int> lSetMode(lua_State* L);

}  // namespace sk
