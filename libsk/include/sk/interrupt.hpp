// Interrupting user Lua code from a signal handler.
//
// The filesystem runs templates, eval code and the skarn file on its one
// thread; code that never returns keeps the FUSE loop from ever seeing the
// exit flag that its signal handlers set. `request` (called from a signal
// handler) sets a Lua hook that raises "interrupted by signal N" at the next
// instruction, call or return the interpreter runs, so the user code fails
// in its protected call like any failing code and the request completes.
//
// The hook only raises while a `Scope` is open, i.e. inside a protected call
// that runs user code; outside one it removes itself. Once requested, the
// interrupt stays pending: every later instruction inside a scope raises
// again, so user code cannot swallow it with its own pcall and carry on.
// The process is on its way out at that point, so nothing ever clears it.
//
// Compiled LuaJIT traces never look at hooks: a loop running inside a trace
// is not reached this way (every chunk, and every function it defines, runs
// with the JIT off for that reason; functions of modules and of code loaded
// at run time keep it).
//
// `expire` (the time limit of sk/watchdog.hpp) raises the same way, with
// "the code ran longer than N s", but only until the outermost scope
// closes: the next chunk has its own time.
#pragma once

// Only a pointer to the interpreter passes through here; the program layer
// includes this header without the Lua headers.
struct lua_State;

namespace sk::interrupt {

// Marks user Lua code running on `L` for as long as it lives. Open it
// around the lua_pcall/lua_cpcall that runs the code; scopes nest.
class Scope {
public:
    explicit Scope(lua_State* L) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    lua_State* prev_;
};

// Asks the running user code, if any, to fail with "interrupted by signal
// `sig`". Async-signal-safe; only the first request's number is kept.
void request(int sig) noexcept;

// Asks the running user code to fail with "the code ran longer than N s",
// N being `limitSeconds`: until the outermost scope closes (the chunk the
// limit belongs to), then it is forgotten. Async-signal-safe.
void expire(double limitSeconds) noexcept;

// The signal of the first request, or 0.
int pendingSignal() noexcept;

}  // namespace sk::interrupt
