#include "sk/keep_options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "sk/api.hpp"
#include "sk/fd.hpp"
#include "sk/json.hpp"
#include "sk/json_read.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/mount_guard.hpp"
#include "sk/paths.hpp"

namespace sk {

namespace {

struct Split {
    std::string_view dir;   // "." when the path has no directory part
    std::string_view name;  // the last component
};

Split splitPath(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", path};
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Reads the whole file at `path` into `out`. Returns 0, or the errno of the
// failed call; ENOENT when there is no file (EISDIR for a directory).
int readWhole(const char* path, Bytes& out) {
    Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    out.clear();
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Pushes the message of a failed sk.keepOptions, "sk.keepOptions: " then
// the parts; the caller raises it once its own objects are gone.
bool refuse(lua_State* L, std::initializer_list<std::string_view> parts) {
    lua_pushliteral(L, "sk.keepOptions: ");
    for (const std::string_view p : parts) lua_pushlstring(L, p.data(), p.size());
    lua_concat(L, static_cast<int>(parts.size()) + 1);
    return false;
}

// The work of sk.keepOptions. Stack: [path] → [path] on success, [path
// message] on failure.
bool keepOptions(lua_State* L, SkState& state, std::string_view arg) {
    if (state.fixed_dirs != nullptr) {
        lua_pushliteral(L, "sk.keepOptions: only the skarn file can call it");
        return false;
    }
    if (!state.kept_options.empty())
        return refuse(L, {"the options are already kept in ", state.kept_options});
    if (arg.empty() || arg.find('\0') != std::string_view::npos) {
        lua_pushliteral(L, "sk.keepOptions: the path must be a file name");
        return false;
    }
    const Bytes resolved = resolvePath(state.alloc, {state.rootpath, arg});
    const Split where = splitPath(resolved);
    if (where.name.empty() || where.name == "." || where.name == "..")
        return refuse(L, {resolved, ": the path must name a file"});
    if (resolved.size() + 5 >= kMaxPath) return refuse(L, {resolved, ": ", std::strerror(ENAMETOOLONG)});
    for (const std::string_view p : {std::string_view(resolved), where.dir}) {
        const Status inside = checkOutsideMount(state.guard, p);
        if (!inside && inside.error() == Error::OutOfMemory) throw std::bad_alloc();
        if (!inside) return refuse(L, {resolved, ": is inside the mounted tree"});
    }

    Bytes text(state.alloc);
    const int err = readWhole(resolved.c_str(), text);
    if (err == 0) {
        JsonReadError bad;
        if (!luaFromJSON(L, text, bad, state.alloc)) {
            char place[64];
            std::snprintf(place, sizeof place, ": line %zu, column %zu: ", bad.line, bad.column);
            return refuse(L, {resolved, place, bad.message});
        }
        // [path kept]
        std::size_t first = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        first = text.find_first_not_of(" \t\r\n", first);
        if (text[first] != '{') {
            lua_pop(L, 1);
            return refuse(L, {resolved, ": the options must be a JSON object"});
        }
        lua_getglobal(L, "sk");  // [path kept sk]
        if (lua_istable(L, -1)) lua_getfield(L, -1, "opt");
        else lua_pushnil(L);  // [path kept sk opt]
        if (!lua_istable(L, -1)) {
            lua_pop(L, 3);
            lua_pushliteral(L, "sk.keepOptions: sk.opt is not a table");
            return false;
        }
        lua_replace(L, -2);  // [path kept opt]
        lua_pushnil(L);
        while (lua_next(L, -3) != 0) {  // [path kept opt k v]
            lua_pushvalue(L, -2);       // [path kept opt k v k]
            lua_insert(L, -2);          // [path kept opt k k v]
            lua_settable(L, -4);        // [path kept opt k]
        }
        lua_pop(L, 2);  // [path]
    } else if (err != ENOENT) {
        return refuse(L, {resolved, ": ", std::strerror(err)});
    }
    state.kept_options = resolved;
    log::info("keeping the options in {s}", resolved);
    return true;
}

// ---- Saving ----

struct Serialization {
    Bytes out;
    const char* problem = nullptr;  // why sk.opt cannot be written
    bool oom = false;
};

// Before writing: sk.toJSON's conversion has no cycle detection, and with
// a buffer that grows it would write a table that contains itself (and the
// rest of its content, at every level) until memory runs out. A walk with
// an explicit stack finds cycles and nesting beyond what the reader takes.
constexpr const char kCheckShape[] = R"lua(
local root, limit = ...
local path, keys, n, on = {root}, {}, 1, {[root] = true}
while n > 0 do
  local t = path[n]
  local k, v = next(t, keys[n])
  if k == nil then
    on[t], path[n], keys[n], n = nil, nil, nil, n - 1
  else
    keys[n] = k
    if type(v) == "table" then
      if on[v] then return "sk.opt contains itself" end
      if n == limit then return "sk.opt nests deeper than 8192 levels" end
      n = n + 1
      path[n], on[v] = v, true
    end
  end
end
)lua";

// The most the save writes; a larger sk.opt fails the save.
constexpr std::size_t kMaxSaved = std::size_t{256} << 20;

// Runs under lua_cpcall: the traversal may raise a memory error.
int serializeOptions(lua_State* L) {
    auto* job = static_cast<Serialization*>(lua_touserdata(L, 1));
    lua_getglobal(L, "sk");
    if (lua_istable(L, -1)) lua_getfield(L, -1, "opt");
    else lua_pushnil(L);
    if (!lua_istable(L, -1)) {
        job->problem = "sk.opt is not a table";
        return 0;
    }
    const int opt = lua_gettop(L);
    if (luaL_loadbuffer(L, kCheckShape, sizeof kCheckShape - 1, "=sk.keepOptions") != 0) lua_error(L);
    lua_pushvalue(L, opt);
    lua_pushinteger(L, static_cast<lua_Integer>(kJsonMaxDepth));
    lua_call(L, 2, 1);
    if (lua_isstring(L, -1)) {
        job->problem = lua_tostring(L, -1) == std::string_view("sk.opt contains itself")
                               ? "sk.opt contains itself"
                               : "sk.opt nests deeper than 8192 levels";
        return 0;
    }
    lua_pop(L, 1);
    // sk.toJSON's size first, doubled while it does not fit.
    std::size_t size = kJsonBufferSize;
    for (;;) {
        try {
            job->out.resize(size);
        } catch (const std::bad_alloc&) {
            job->oom = true;
            return 0;
        }
        JsonWriter w(job->out.data(), size, JsonWriter::Layout::indented);
        w.setMaxDepth(static_cast<unsigned>(kJsonMaxDepth));
        lua_pushvalue(L, opt);
        if (luaToJSON(L, w)) {
            job->out.resize(w.written().size());
            job->out.push_back('\n');
            return 0;
        }
        if (w.tooDeep()) {
            job->problem = "sk.opt nests deeper than 8192 levels";
            return 0;
        }
        if (size >= kMaxSaved) {
            job->problem = "sk.opt takes more than 256 MiB as JSON";
            return 0;
        }
        size *= 2;
    }
}

// Logs a failed step of the save and names its error.
Error saveFailed(std::string_view path, const char* step, int err) noexcept {
    log::err("unable to save the options to {s}: {s}: {s}", path, step, std::strerror(err));
    const Error e = errorFromWriteErrno(err);
    return e == Error::Unexpected ? errorFromOpenErrno(err) : e;
}

Bytes joinTmp(std::string_view name, Allocator alloc) {
    Bytes tmp(alloc);
    tmp.reserve(name.size() + 4);
    tmp.append(name);
    tmp.append(".tmp");
    return tmp;
}

Status writeAtomically(std::string_view path, std::string_view data, Allocator alloc) {
    const Split where = splitPath(path);
    const Bytes dir(where.dir, alloc);
    const Bytes name(where.name, alloc);
    const Bytes tmp = joinTmp(name, alloc);

    Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return fail(saveFailed(path, "opening its directory", errno));
    mode_t mode = 0600;
    if (struct stat st {}; fstatat(dirFd.get(), name.c_str(), &st, 0) == 0) mode = st.st_mode & 07777;

    Fd fd(openat(dirFd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(saveFailed(path, "creating the temporary file", errno));
    const auto abandon = [&](const char* step, int err) {
        fd.reset();
        unlinkat(dirFd.get(), tmp.c_str(), 0);
        return fail(saveFailed(path, step, err));
    };
    // The mode given to openat passed through the umask; the file keeps the
    // old one's bits exactly.
    if (fchmod(fd.get(), mode) != 0) return abandon("setting its permission bits", errno);
    if (const int err = writeAll(fd.get(), data); err != 0) return abandon("writing the temporary file", err);
    if (fsync(fd.get()) != 0) return abandon("fsync of the temporary file", errno);
    if (close(fd.release()) != 0) return abandon("closing the temporary file", errno);
    if (renameat(dirFd.get(), tmp.c_str(), dirFd.get(), name.c_str()) != 0)
        return abandon("renaming the temporary file", errno);
    if (fsync(dirFd.get()) != 0) return fail(saveFailed(path, "fsync of its directory", errno));
    return {};
}

}  // namespace

int lKeepOptions(lua_State* L) {
    std::size_t len = 0;
    const char* arg = luaL_checklstring(L, 1, &len);
    lua_settop(L, 1);
    SkState& state = getState(L);
    bool ok = false;
    bool oom = false;
    try {
        ok = keepOptions(L, state, std::string_view(arg, len));
    } catch (const std::bad_alloc&) {
        oom = true;
    }
    if (oom) return luaL_error(L, "sk.keepOptions: not enough memory");
    if (!ok) return lua_error(L);
    return 0;
}

Status saveKeptOptions(lua_State* L, SkState& state) noexcept {
    if (state.kept_options.empty() || state.options.offline) return {};
    const std::string_view path = state.kept_options;
    try {
        Serialization job{Bytes(state.alloc)};
        const int top = lua_gettop(L);
        const int rc = lua_cpcall(L, serializeOptions, &job);
        if (rc != 0) {
            log::err("unable to save the options to {s}: {s}", path, lua_isstring(L, -1) ? lua_tostring(L, -1) : "?");
            lua_settop(L, top);
            return fail(rc == LUA_ERRMEM ? Error::OutOfMemory : Error::InvalidEvalCode);
        }
        lua_settop(L, top);
        if (job.oom) {
            log::err("unable to save the options to {s}: {s}", path, "not enough memory");
            return fail(Error::OutOfMemory);
        }
        if (job.problem) {
            log::err("unable to save the options to {s}: {s}", path, job.problem);
            return fail(Error::InvalidEvalCode);
        }
        if (const Status inside = checkOutsideMount(state.guard, path); !inside) {
            if (inside.error() == Error::InsideMount)
                log::err("unable to save the options to {s}: it is inside the mounted tree", path);
            else log::err("unable to save the options to {s}: not enough memory", path);
            return inside;
        }
        return writeAtomically(path, job.out, state.alloc);
    } catch (const std::bad_alloc&) {
        log::err("unable to save the options to {s}: {s}", path, "not enough memory");
        return fail(Error::OutOfMemory);
    }
}

}  // namespace sk
