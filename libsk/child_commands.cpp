#include "sk/child_commands.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sk/watchdog.hpp"

namespace sk {

namespace {

// Registry key of the table (weak keys) from a popen file to its command's
// process id.
constexpr const char* kPopenFiles = "sk_popen_files";

// The commands of popen files not yet reaped; touched only outside signal
// handlers.
struct Popen {
    pid_t pid = 0;
    int slot = -1;  // the watchdog's, -1 when it had none free
};
constexpr std::size_t kMaxPopen = 256;
Popen g_popen[kMaxPopen];

// SIGCHLD blocked meanwhile, as system() does, so that no handler of the
// program reaps our command before we do.
class ChildSignalBlocked {
public:
    ChildSignalBlocked() noexcept {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &s, &old_);
    }
    ~ChildSignalBlocked() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    ChildSignalBlocked(const ChildSignalBlocked&) = delete;
    ChildSignalBlocked& operator=(const ChildSignalBlocked&) = delete;

private:
    sigset_t old_;
};

// Forks /bin/sh -c `command` into a process group of its own. In the child,
// `childFd` (when >= 0) becomes descriptor `target` and `closeFd` is closed.
pid_t startShell(const char* command, int childFd, int target, int closeFd) noexcept {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);  // the loop ignores it; a shell pipeline needs it
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (closeFd >= 0) ::close(closeFd);
        if (childFd >= 0) {
            if (childFd != target) {
                ::dup2(childFd, target);
                ::close(childFd);
            } else {
                ::fcntl(target, F_SETFD, 0);
            }
        }
        ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Fails once the child has run exec; then it has done it itself.
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
}

// Keeps `pid` for reapEnded.
void reapLater(pid_t pid) noexcept {
    for (Popen& p : g_popen)
        if (p.pid == 0) {
            p = Popen{pid, -1};
            return;
        }
}

// Waits for `pid` (registered in the watchdog's `slot`); its wait status, or
// -1. A command the watchdog gave up is reaped later, and counts as killed.
int reap(pid_t pid, int slot) noexcept {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
        if (watchdog::abandoned(slot)) {
            reapLater(pid);
            return SIGKILL;
        }
    }
    return status;
}

// Reaps the commands of popen files that have ended (their files may have
// been collected without a close).
void reapEnded() noexcept {
    ChildSignalBlocked blocked;
    for (Popen& p : g_popen) {
        if (p.pid <= 0) continue;
        if (::waitpid(p.pid, nullptr, WNOHANG) == p.pid) {
            watchdog::removeChild(p.slot);
            p = Popen{};
        }
    }
}

int lExecute(lua_State* L) {
    if (lua_isnoneornil(L, 1)) {
        lua_pushinteger(L, 1);
        return 1;
    }
    const char* command = luaL_checkstring(L, 1);
    reapEnded();
    int status = -1;
    {
        ChildSignalBlocked blocked;
        const pid_t pid = startShell(command, -1, -1, -1);
        if (pid > 0) {
            const int slot = watchdog::addChild(pid, command);
            status = reap(pid, slot);
            watchdog::removeChild(slot);
        }
    }
    lua_pushinteger(L, status);
    return 1;
}

// Upvalue 1: io.open as the io library has it.
int lPopen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    const bool reading = mode[0] == 'r';
    if ((!reading && mode[0] != 'w') || (mode[1] != '\0' && std::strcmp(mode + 1, "e") != 0)) {
        errno = EINVAL;
        return luaL_fileresult(L, 0, command);
    }
    reapEnded();
    Popen* free = nullptr;
    for (Popen& p : g_popen)
        if (p.pid == 0) {
            free = &p;
            break;
        }
    if (!free) {
        errno = EMFILE;
        return luaL_fileresult(L, 0, command);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return luaL_fileresult(L, 0, command);
    const int ours = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    pid_t pid;
    {
        ChildSignalBlocked blocked;
        pid = startShell(command, theirs, reading ? 1 : 0, ours);
    }
    const int err = errno;
    ::close(theirs);
    if (pid < 0) {
        ::close(ours);
        errno = err;
        return luaL_fileresult(L, 0, command);
    }
    *free = Popen{pid, watchdog::addChild(pid, command)};
    // A Lua file of the io library on the same pipe.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", ours);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushstring(L, path);
    lua_pushstring(L, reading ? "r" : "w");
    lua_call(L, 2, 3);  // [file | nil, msg, errno]
    ::close(ours);
    if (lua_isnil(L, -3)) {
        // Without its file nobody waits for the command: it must not run on.
        ::kill(-pid, SIGKILL);
        {
            ChildSignalBlocked blocked;
            reap(pid, free->slot);
        }
        watchdog::removeChild(free->slot);
        if (free->pid == pid) *free = Popen{};
        return 3;
    }
    lua_pop(L, 2);
    lua_getfield(L, LUA_REGISTRYINDEX, kPopenFiles);
    lua_pushvalue(L, -2);
    lua_pushinteger(L, pid);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    return 1;
}

// file:close() and io.close(file) (upvalue 1: the original): then waits for
// the command of a popen file.
int lClose(lua_State* L) {
    const int n = lua_gettop(L);
    pid_t pid = 0;
    if (n >= 1 && lua_isuserdata(L, 1)) {
        lua_getfield(L, LUA_REGISTRYINDEX, kPopenFiles);
        lua_pushvalue(L, 1);
        lua_rawget(L, -2);
        pid = static_cast<pid_t>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        if (pid > 0) {
            lua_pushvalue(L, 1);
            lua_pushnil(L);
            lua_rawset(L, -3);
        }
        lua_pop(L, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    if (pid > 0) {
        for (Popen& p : g_popen) {
            if (p.pid != pid) continue;
            const int slot = p.slot;
            p = Popen{};
            {
                ChildSignalBlocked blocked;
                reap(pid, slot);
            }
            watchdog::removeChild(slot);
            break;
        }
    }
    return lua_gettop(L);
}

// Replaces table[field] (the table on top) by lClose around it.
void wrapClose(lua_State* L, const char* field) {
    lua_getfield(L, -1, field);
    lua_pushcclosure(L, lClose, 1);
    lua_setfield(L, -2, field);
}

}  // namespace

void installChildCommands(lua_State* L) {
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kPopenFiles);

    lua_getglobal(L, "os");
    lua_pushcfunction(L, lExecute);
    lua_setfield(L, -2, "execute");
    lua_pop(L, 1);

    lua_getglobal(L, "io");
    lua_getfield(L, -1, "open");
    lua_pushcclosure(L, lPopen, 1);
    lua_setfield(L, -2, "popen");
    wrapClose(L, "close");
    lua_pop(L, 1);

    luaL_getmetatable(L, LUA_FILEHANDLE);
    wrapClose(L, "close");
    lua_pop(L, 1);
}

}  // namespace sk
