#include "sk/mount_guard.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sk {

namespace {

// As many symbolic links as the system follows in one resolution.
constexpr int kMaxLinks = 40;

// `path` is `dir` or lies below it; both are canonical absolute paths.
bool equalOrBelow(std::string_view path, std::string_view dir) noexcept {
    if (dir == "/") return !path.empty() && path.front() == '/';
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

void toParent(std::string& abs) {
    const std::size_t slash = abs.rfind('/');
    abs.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

std::optional<std::string> readLink(int at, const char* path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at, path, target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

const MountGuard* g_processGuard = nullptr;

}  // namespace

MountGuard::MountGuard(std::string mountpoint, std::optional<std::string> cwd)
        : mountpoint_(std::move(mountpoint)), cwd_(std::move(cwd)) {
    cwdFd_ = ::open(cwd_ ? cwd_->c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

MountGuard::~MountGuard() {
    if (cwdFd_ >= 0) ::close(cwdFd_);
}

MountGuard::MountGuard(MountGuard&& other) noexcept
        : mountpoint_(std::move(other.mountpoint_)),
          cwd_(std::move(other.cwd_)),
          cwdFd_(std::exchange(other.cwdFd_, -1)) {}

MountGuard& MountGuard::operator=(MountGuard&& other) noexcept {
    if (this != &other) {
        if (cwdFd_ >= 0) ::close(cwdFd_);
        mountpoint_ = std::move(other.mountpoint_);
        cwd_ = std::move(other.cwd_);
        cwdFd_ = std::exchange(other.cwdFd_, -1);
    }
    return *this;
}

Result<MountGuard> MountGuard::forMountpoint(const char* mountpoint) {
    char* real = ::realpath(mountpoint, nullptr);
    if (!real) return fail(errorFromOpenErrno(errno));
    std::string mp(real);
    std::free(real);
    std::optional<std::string> cwd;
    if (char* here = ::getcwd(nullptr, 0)) {
        cwd.emplace(here);
        std::free(here);
    }
    return MountGuard(std::move(mp), std::move(cwd));
}

bool MountGuard::entersMount(std::string_view path) const {
    path = path.substr(0, path.find('\0'));  // what the system reads of it
    if (path.empty()) return false;
    // The position reached so far: `abs` names it (while `anchored`), `rel`
    // leads there from the working directory's descriptor. Covered
    // positions are only ever looked at through `rel`.
    std::string abs, rel;
    bool anchored = true, covered = false;
    int depth = 0;  // components below the start, for an unnamed working directory
    if (path.front() == '/') {
        abs = "/";
    } else if (cwd_) {
        abs = *cwd_;
        covered = equalOrBelow(abs, mountpoint_);
    } else {
        anchored = false;
    }

    std::string pending(path);  // the components still to resolve, from `pos`
    std::size_t pos = 0;
    int links = 0;
    bool lexical = false;  // a component could not be looked at: no more system calls
    while (pos < pending.size()) {
        std::size_t end = pending.find('/', pos);
        if (end == std::string::npos) end = pending.size();
        const std::string name = pending.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;

        if (name == "..") {
            if (!anchored) {
                if (depth == 0) return true;  // above a directory without a name: cannot tell
                --depth;
                rel = join(rel, "..");
                continue;
            }
            toParent(abs);
            if (covered) rel = join(rel, "..");
            // Back on the mount point from below it, the system steps into
            // the mount; from there on everything is inside.
            if (abs == mountpoint_) return true;
            if (!equalOrBelow(abs, mountpoint_)) covered = false;
            continue;
        }

        std::string candidate;
        if (anchored) {
            candidate = join(abs, name);
            if (!covered && equalOrBelow(candidate, mountpoint_)) return true;
        }
        const bool viaRel = covered || !anchored;
        std::string relCandidate = viaRel ? join(rel, name) : std::string();
        const auto advance = [&] {
            if (anchored) abs = std::move(candidate);
            if (viaRel) rel = std::move(relCandidate);
            ++depth;
        };
        if (lexical) {
            advance();
            continue;
        }
        const int at = viaRel ? cwdFd_ : AT_FDCWD;
        const char* look = viaRel ? relCandidate.c_str() : candidate.c_str();
        struct stat st {};
        if (::fstatat(at, look, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            lexical = true;
            advance();
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            advance();
            continue;
        }
        if (++links > kMaxLinks) return false;  // the system fails it with ELOOP
        auto target = readLink(at, look);
        if (!target || target->empty()) {
            lexical = true;
            advance();
            continue;
        }
        // The target replaces the link's component; a relative one is
        // resolved from the link's directory, which is where we are.
        std::string rest = pos < pending.size() ? pending.substr(pos) : std::string();
        pending = std::move(*target);
        if (!rest.empty()) pending.append("/").append(rest);
        pos = 0;
        if (pending.front() == '/') {
            abs = "/";
            rel.clear();
            anchored = true;
            covered = false;
        }
    }
    return false;
}

void setProcessMountGuard(const MountGuard* guard) noexcept { g_processGuard = guard; }
const MountGuard* processMountGuard() noexcept { return g_processGuard; }

Status checkOutsideMount(std::string_view path) noexcept {
    if (!g_processGuard) return {};
    try {
        if (g_processGuard->entersMount(path)) return fail(Error::InsideMount);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return {};
}

// ---- The Lua side ------------------------------------------------------------------

namespace {

enum class Refusal : std::uint8_t {
    nilMessageErrno,  // nil, message, error number (like io.open)
    nilMessage,       // nil, message (like loadfile)
    nilMessageOpen,   // nil, message, "open" (like package.loadlib)
    raise,            // a Lua error with the message
};

struct Guarded {
    const char* table;  // a global table, or nullptr for a global function
    const char* field;
    int args[2];  // the arguments that name paths (0: none)
    Refusal refusal;
};

const Guarded kGuarded[] = {
    {"io", "open", {1, 0}, Refusal::nilMessageErrno},
    {"io", "lines", {1, 0}, Refusal::raise},
    {"io", "input", {1, 0}, Refusal::raise},
    {"io", "output", {1, 0}, Refusal::raise},
    {"os", "remove", {1, 0}, Refusal::nilMessageErrno},
    {"os", "rename", {1, 2}, Refusal::nilMessageErrno},
    {nullptr, "dofile", {1, 0}, Refusal::raise},
    {nullptr, "loadfile", {1, 0}, Refusal::nilMessage},
    {"package", "loadlib", {1, 0}, Refusal::nilMessageOpen},
};

// 1: inside the mount, 0: not, -1: out of memory.
int verdict(const MountGuard& guard, std::string_view path) noexcept {
    try {
        return guard.entersMount(path) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

const MountGuard& guardOf(lua_State* L) {
    return *static_cast<const MountGuard*>(lua_touserdata(L, lua_upvalueindex(2)));
}

// Upvalues: the original function, the guard, the index into kGuarded.
int guardedCall(lua_State* L) {
    const MountGuard& guard = guardOf(L);
    const Guarded& wrapped = kGuarded[lua_tointeger(L, lua_upvalueindex(3))];
    for (int arg : wrapped.args) {
        if (arg == 0 || (lua_type(L, arg) != LUA_TSTRING && lua_type(L, arg) != LUA_TNUMBER)) continue;
        std::size_t len = 0;
        const char* path = lua_tolstring(L, arg, &len);
        const int v = verdict(guard, std::string_view(path, len));
        if (v < 0) return luaL_error(L, "not enough memory");
        if (v == 0) continue;
        if (wrapped.refusal == Refusal::raise) return luaL_error(L, kInsideMountFormat, path);
        lua_pushnil(L);
        lua_pushfstring(L, kInsideMountFormat, path);
        if (wrapped.refusal == Refusal::nilMessage) return 2;
        if (wrapped.refusal == Refusal::nilMessageOpen) lua_pushliteral(L, "open");
        else lua_pushinteger(L, EDEADLK);
        return 3;
    }
    const int n = lua_gettop(L);
    luaL_checkstack(L, 1, "too many arguments");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, n, LUA_MULTRET);
    return lua_gettop(L);
}

// Whether `file` can be opened for reading, as the searchers test it.
bool readable(const char* file) noexcept {
    std::FILE* f = std::fopen(file, "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Upvalues: the original searcher, the guard, the package table, the name of
// the search path field ("path" or "cpath"), and whether only the module
// name up to its first dot is searched (the all-in-one C searcher).
int guardedSearcher(lua_State* L) {
    const MountGuard& guard = guardOf(L);
    const char* name = luaL_checkstring(L, 1);
    const bool rootOnly = lua_toboolean(L, lua_upvalueindex(5));
    const int base = lua_gettop(L);
    lua_pushstring(L, name);
    if (rootOnly) {
        const char* dot = std::strchr(name, '.');
        lua_pop(L, 1);
        if (!dot) return 0;  // nothing to search for, as for the original
        lua_pushlstring(L, name, static_cast<std::size_t>(dot - name));
    }
    const char* modname = luaL_gsub(L, lua_tostring(L, -1), ".", "/");  // [.., root, modname]
    lua_getfield(L, lua_upvalueindex(3), lua_tostring(L, lua_upvalueindex(4)));
    const char* searchPath = lua_tostring(L, -1);
    // The candidates in the order the searcher tries them: up to the first
    // readable one, every one must lie outside the mount.
    while (searchPath && *searchPath) {
        while (*searchPath == ';') ++searchPath;
        if (!*searchPath) break;
        const char* stop = std::strchr(searchPath, ';');
        if (!stop) stop = searchPath + std::strlen(searchPath);
        lua_pushlstring(L, searchPath, static_cast<std::size_t>(stop - searchPath));
        searchPath = stop;
        const char* file = luaL_gsub(L, lua_tostring(L, -1), "?", modname);
        const int v = verdict(guard, file);
        if (v < 0) return luaL_error(L, "not enough memory");
        if (v > 0) return luaL_error(L, kInsideMountFormat, file);
        const bool found = readable(file);
        lua_pop(L, 2);
        if (found) break;
    }
    lua_settop(L, base);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, base, LUA_MULTRET);
    return lua_gettop(L);
}

}  // namespace

void installMountGuard(lua_State* L, const MountGuard& guard) {
    const int top = lua_gettop(L);
    for (std::size_t k = 0; k < std::size(kGuarded); ++k) {
        const Guarded& g = kGuarded[k];
        if (g.table) lua_getglobal(L, g.table);
        else lua_pushvalue(L, LUA_GLOBALSINDEX);
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        lua_getfield(L, -1, g.field);  // [t, original]
        if (!lua_isfunction(L, -1)) {
            lua_pop(L, 2);
            continue;
        }
        lua_pushlightuserdata(L, const_cast<MountGuard*>(&guard));
        lua_pushinteger(L, static_cast<lua_Integer>(k));
        lua_pushcclosure(L, guardedCall, 3);  // [t, wrapped]
        lua_setfield(L, -2, g.field);
        lua_pop(L, 1);
    }

    // require's searchers: 2 looks along package.path, 3 along package.cpath,
    // 4 along package.cpath for the name up to its first dot.
    struct Searcher {
        int index;
        const char* pathField;
        bool rootOnly;
    };
    constexpr Searcher kSearchers[] = {{2, "path", false}, {3, "cpath", false}, {4, "cpath", true}};
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "loaders");  // [package, loaders]
        if (lua_istable(L, -1)) {
            for (const Searcher& s : kSearchers) {
                lua_rawgeti(L, -1, s.index);  // [package, loaders, original]
                if (!lua_isfunction(L, -1)) {
                    lua_pop(L, 1);
                    continue;
                }
                lua_pushlightuserdata(L, const_cast<MountGuard*>(&guard));
                lua_pushvalue(L, -4);
                lua_pushstring(L, s.pathField);
                lua_pushboolean(L, s.rootOnly);
                lua_pushcclosure(L, guardedSearcher, 5);  // [package, loaders, wrapped]
                lua_rawseti(L, -2, s.index);
            }
        }
    }
    lua_settop(L, top);
}

}  // namespace sk
