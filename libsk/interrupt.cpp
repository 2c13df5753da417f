#include "sk/interrupt.hpp"

#include <atomic>
#include <csignal>

#include <lua.hpp>

namespace sk::interrupt {

namespace {

// The state a signal handler reads and writes. Everything runs on the one
// thread, so a handler only ever interrupts the code below between two of
// its steps; the order of the steps is what keeps it consistent.
std::atomic<lua_State*> g_current{nullptr};  // the state of the innermost open scope
std::atomic<int> g_depth{0};                 // open scopes
volatile std::sig_atomic_t g_signal = 0;     // first requested signal, 0 for none
std::atomic<int> g_expired{0};               // the running chunk passed its time limit
std::atomic<long long> g_expiredLimitMs{0};  // that limit

static_assert(std::atomic<lua_State*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

void raiseInterrupt(lua_State* L, lua_Debug* ar) {
    if (g_depth.load() == 0) {
        // No user code is running under a protected call: raising here could
        // reach no handler. Nothing more to interrupt.
        lua_sethook(L, nullptr, 0, 0);
        return;
    }
    // Not at the call of a C function (an error handler among them, which
    // would turn the error into "error in error handling"): the next Lua
    // instruction raises.
    if (ar && ar->event == LUA_HOOKCALL && lua_getinfo(L, "S", ar) && ar->what && ar->what[0] == 'C') return;
    if (g_signal != 0) luaL_error(L, "interrupted by signal %d", static_cast<int>(g_signal));
    if (g_expired.load()) {
        // Where the code was running when its time ran out.
        luaL_where(L, 0);
        lua_pushfstring(L, "the code ran longer than %f s (the time limit; see sk.setTimeLimit)",
                        static_cast<lua_Number>(g_expiredLimitMs.load()) / 1000);
        lua_concat(L, 2);
        lua_error(L);
    }
    lua_sethook(L, nullptr, 0, 0);  // nothing is pending any more
}

// lua_sethook only stores the hook in the global state and switches the
// interpreter's dispatch table: safe from a signal handler (LuaJIT's own
// command-line interpreter does the same on SIGINT).
void armHook(lua_State* L) noexcept { lua_sethook(L, raiseInterrupt, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1); }

}  // namespace

Scope::Scope(lua_State* L) noexcept : prev_(g_current.load()) {
    g_depth.fetch_add(1);
    g_current.store(L);
    // A request that came before this scope opened (e.g. while the code was
    // being loaded) found nothing to interrupt; the code must still not run
    // for ever.
    if (g_signal != 0 || g_expired.load()) armHook(L);
}

Scope::~Scope() {
    lua_State* L = g_current.load();
    // Unpublish before touching the hook, so that a handler running from
    // here on leaves the state alone.
    g_current.store(prev_);
    g_depth.fetch_sub(1);
    if (!prev_ && (g_signal != 0 || g_expired.load())) {
        // A time limit belongs to the outermost chunk, and ends with it.
        g_expired.store(0);
        lua_sethook(L, nullptr, 0, 0);
    }
}

void request(int sig) noexcept {
    if (g_signal == 0) g_signal = sig;
    if (lua_State* L = g_current.load(); L && g_depth.load() > 0) armHook(L);
}

void expire(double limitSeconds) noexcept {
    g_expiredLimitMs.store(static_cast<long long>(limitSeconds * 1000 + 0.5));
    g_expired.store(1);
    if (lua_State* L = g_current.load(); L && g_depth.load() > 0) armHook(L);
}

int pendingSignal() noexcept { return static_cast<int>(g_signal); }

}  // namespace sk::interrupt
