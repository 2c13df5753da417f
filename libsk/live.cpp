// The natives of the live loop: sk.spawn, sk.onEval and print.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "sk/api.hpp"
#include "sk/interrupt.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/mount_guard.hpp"
#include "sk/script_state.hpp"
#include "sk/spawn.hpp"

namespace sk {

namespace {

// The registry slot shared by lOnEval, which fills or clears it, and runOnEvalHook, which reads
// it.
constexpr const char* kRegistryOnEval = "on_eval_hook";
constexpr std::size_t kMaxName = 64;

// What went wrong with sk.spawn's arguments: the argument and the message
// for luaL_argerror, raised once nothing is held any more.
struct ArgFault {
    int arg = 0;
    // Null means no fault, and that is what lSpawn tests. The messages are string literals, so the
    // pointer stays good after readLaunch returns.
    const char* message = nullptr;
};

// Numbers count as text because lua_tolstring converts them. An absent argument has type LUA_TNONE
// and is refused.
bool isText(lua_State* L, int idx) noexcept {
    const int t = lua_type(L, idx);
    return t == LUA_TSTRING || t == LUA_TNUMBER;
}

// Call it only where isText holds: for other types lua_tolstring gives null. The explicit length
// keeps embedded zero bytes.
std::string textAt(lua_State* L, int idx) {
    std::size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    return std::string(s, len);
}

// Reads sk.spawn's arguments into `launch`. Stack: [command, options?].
ArgFault readLaunch(lua_State* L, Commands::Launch& launch) {
    const int top = lua_gettop(L);
    if (isText(L, 1)) {
        const std::string command = textAt(L, 1);
        launch.argv = {"/bin/sh", "-c", command};
        const std::size_t start = command.find_first_not_of(" \t\n");
        // The name is the first word of the command: "  make -j4; ls" has start 2 and gives
        // "make". With no delimiter after the word, the huge count makes substr run to the end. A
        // blank command gives "sh".
        const std::string word = start == std::string::npos
                                     ? std::string("sh")
                                     : command.substr(start, command.find_first_of(" \t\n;&|", start) - start);
        launch.name = word;
    } else if (lua_istable(L, 1)) {
        const std::size_t n = lua_objlen(L, 1);
        if (n == 0) return {1, "the array of the program and its arguments is empty"};
        lua_checkstack(L, 2);
        for (std::size_t k = 1; k <= n; ++k) {
            lua_rawgeti(L, 1, static_cast<int>(k));
            const bool ok = isText(L, -1);
            // Copied before the pop, since the stack slot may be all that keeps a converted
            // number's string alive.
            if (ok) launch.argv.push_back(textAt(L, -1));
            lua_pop(L, 1);
            if (!ok) return {1, "every element of the array must be a string"};
        }
        launch.name = launch.argv[0];
    } else {
        return {1, "string or array of strings expected"};
    }
    // Keeps what follows the last slash: "/usr/bin/env" becomes "env", while "bin/" becomes empty
    // and falls back to "command" below.
    if (const auto slash = launch.name.rfind('/'); slash != std::string::npos) launch.name.erase(0, slash + 1);
    if (launch.name.empty()) launch.name = "command";

    const SkState& state = getState(L);
    if (!state.options.mountpoint.empty()) launch.env.push_back("SKARNFS_MOUNTPOINT=" + state.options.mountpoint);
    launch.cwd = std::string(state.rootpath);

    // The count is tested as well because lua_isnil is false for an absent argument.
    if (top < 2 || lua_isnil(L, 2)) return {};
    if (!lua_istable(L, 2)) return {2, "table of options expected"};
    lua_getfield(L, 2, "env");  // [.., env]
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {  // [.., env, key, value]
            // The key must be a real string: lua_tolstring would turn a number key into a string
            // in place, and lua_next could then no longer continue from it.
            const bool ok = lua_type(L, -2) == LUA_TSTRING && isText(L, -1);
            std::string key = ok ? textAt(L, -2) : std::string();
            if (ok && !key.empty() && key.find('=') == std::string::npos)
                launch.env.push_back(key + "=" + textAt(L, -1));
            // Drops the value and leaves the key, from which the next lua_next goes on.
            lua_pop(L, 1);
            if (!ok || key.empty() || key.find('=') != std::string::npos) {
                lua_pop(L, 2);
                return {2, "options.env must map names (without '=') to strings"};
            }
        }
    } else if (!lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return {2, "options.env must be a table"};
    }
    lua_pop(L, 1);
    lua_getfield(L, 2, "name");
    if (isText(L, -1)) {
        launch.name = textAt(L, -1);
        if (launch.name.size() > kMaxName) launch.name.resize(kMaxName);
    } else if (!lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return {2, "options.name must be a string"};
    }
    lua_pop(L, 1);
    lua_getfield(L, 2, "timeout");
    if (lua_type(L, -1) == LUA_TNUMBER) {
        const double t = lua_tonumber(L, -1);
        // Written as a negation so that NaN, which fails every comparison, is refused too.
        if (!(t >= 0)) {
            lua_pop(L, 1);
            return {2, "options.timeout must be 0 or more seconds"};
        }
        launch.timeout = t;
    } else if (!lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return {2, "options.timeout must be a number"};
    }
    lua_pop(L, 1);
    if (launch.name.size() > kMaxName) launch.name.resize(kMaxName);
    return {};
}

}  // namespace

// Returns the pid, or nil when offline; faults are raised as Lua errors. A raise may jump past C++
// destructors, so the inner block ends the life of `launch` first and only plain values leave it.
Result<int> lSpawn(lua_State* L) {
    ArgFault fault;
    pid_t pid = -1;
    int err = 0;
    bool offline = false;
    bool full = false;
    {
        Commands& commands = getState(L).commands;
        Commands::Launch launch;
        fault = readLaunch(L, launch);
        // The short circuit matters: reap() runs only for valid arguments and when not offline, so
        // the limit never applies offline.
        full = !fault.message && !commands.offline && commands.reap() >= Commands::kMaxRunning;
        if (!fault.message && !full) {
            offline = commands.offline;
            pid = commands.start(launch);
            // Saved at once, as destroying `launch` and later calls may change errno. It is used
            // only when pid is negative.
            err = errno;
        }
    }
    // Nothing is held from here on.
    if (fault.message) luaL_argerror(L, fault.arg, fault.message);
    if (full)
        return luaL_error(L, "sk.spawn: %d commands are running, the most that may run at once",
                          static_cast<int>(Commands::kMaxRunning));
    if (pid < 0) return luaL_error(L, "sk.spawn: cannot start the command: %s", std::strerror(err));
    if (offline) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(pid));
    return 1;
}

Result<int> lOnEval(lua_State* L) {
    if (!lua_isnoneornil(L, 1) && !lua_isfunction(L, 1)) luaL_typerror(L, 1, "function or nil");
    // lua_setfield stores the top of the stack, so extra arguments must go first; a missing
    // argument becomes nil here, which clears the hook.
    lua_settop(L, 1);
    if (lua_isnone(L, 1)) lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kRegistryOnEval);
    return 0;
}

Result<int> lPrint(lua_State* L) {
    // As Lua's own print: each argument through tostring, tab-separated.
    const int n = lua_gettop(L);
    // Enough for the worst case: with 3 arguments, the last call finds tostring, 2 texts and 2
    // tabs above them and adds the function and its argument, 7 slots of the 8 reserved.
    if (!lua_checkstack(L, 2 * n + 2)) return luaL_error(L, "too many arguments to print");
    // Looked up on each call, so a script that replaces the global tostring changes what print
    // shows.
    lua_getglobal(L, "tostring");  // [args.., tostring]
    const int fn = n + 1;
    for (int k = 1; k <= n; ++k) {
        if (k > 1) lua_pushliteral(L, "\t");
        lua_pushvalue(L, fn);
        lua_pushvalue(L, k);
        lua_call(L, 1, 1);
        if (!lua_isstring(L, -1)) return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
    }
    // Texts and the tabs between them: 3 arguments give 5 pieces.
    const int pieces = lua_gettop(L) - fn;
    if (pieces == 0) lua_pushliteral(L, "");
    else lua_concat(L, pieces);
    // The view points into the string on the stack, so it is logged before lua_settop drops it.
    log::info("{s}", luaToString(L, -1));
    lua_settop(L, n);
    return 0;
}

// Succeeds when no hook is set. A hook's error is logged here and the caller gets only
// InvalidEvalCode; the stack height is restored either way.
Status runOnEvalHook(lua_State* L) noexcept {
    const int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, kRegistryOnEval);  // [hook]
    if (!lua_isfunction(L, -1)) {
        lua_settop(L, top);
        return {};
    }
    int rc = 0;
    {
        // Covers just the hook's call; luaErrorText opens a scope of its own if it has to run a
        // __tostring.
        interrupt::Scope running(L);
        rc = lua_pcall(L, 0, 0, 0);
    }
    Status st;
    if (rc != 0) {
        // Backs the text when the error value yields no string, so it must outlive the log call.
        ErrorTextRoom room;
        log::err("running the onEval hook: {s}", luaErrorText(L, -1, room));
        st = fail(Error::InvalidEvalCode);
    }
    lua_settop(L, top);
    return st;
}

}  // namespace sk
