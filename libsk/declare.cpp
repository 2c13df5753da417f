// sk.addString, sk.addFile and sk.addPath.
//
// The directory walk of addPath keeps a stack of open directories, one per
// level below `dir`, and the relative path of the deepest one. Each stack
// entry owns its DIR*, so every way out of the walk (end, listing error,
// open error, std::bad_alloc from a put, a Lua error unwinding through the
// frame) closes what is still open and releases the stack and the path.
#include "sk/declare.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "sk/api.hpp"
#include "sk/log.hpp"
#include "sk/lua_access.hpp"
#include "sk/paths.hpp"
#include "sk/source.hpp"

namespace sk {

namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens `name` relative to `at` (AT_FDCWD or a directory descriptor) for
// listing. A symbolic link as the top directory is followed.
Result<DirPtr> openDir(int at, const char* name) noexcept {
    const int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return fail(errorFromOpenErrno(errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        return fail(errorFromOpenErrno(err));
    }
    return DirPtr(d);
}

struct Frame {
    DirPtr dir;
    std::size_t parent_len;  // length of the relative path before this level
};

std::string_view stripSkt(std::string_view p) noexcept { return endsWithSkt(p) ? p.substr(0, p.size() - 4) : p; }

// A source named "*.skt" is a template; any other is copied.
SkFile::Kind sourceKind(std::string_view p) noexcept {
    return endsWithSkt(p) ? SkFile::Kind::template_file : SkFile::Kind::copy;
}

// Whether `outpath`, declared once the directories are fixed, lies in a
// directory that no listing will show.
bool unlisted(const SkState& state, std::string_view outpath) {
    if (!state.fixed_dirs) return false;
    const std::size_t slash = outpath.rfind('/');
    return slash != std::string_view::npos && slash > 0 && !state.fixed_dirs->contains(outpath.substr(0, slash));
}

// Files that a declaration added (not replaced) in a directory that does not
// exist in the mounted tree.
struct Unlisted {
    std::size_t count = 0;
    Bytes first;
};

// On failure, `*failed_at` (when given) is the resolved path of the entry
// that failed: `dir` itself, or a directory or entry below it.
Status walk(SkState& state, std::string_view dir, std::string_view target, Bytes* failed_at = nullptr,
            Unlisted* lost = nullptr) {
    auto top_path = resolveSource(state.alloc, state.rootpath, dir, state.guard);
    if (!top_path) {
        if (failed_at) *failed_at = resolvePath(state.alloc, {state.rootpath, dir});
        return fail(top_path.error());
    }
    const Bytes& resolved = *top_path;
    const auto failedAt = [&](std::string_view below) {
        if (failed_at) *failed_at = resolvePath(state.alloc, {resolved, below});
    };

    std::pmr::vector<Frame> stack(state.alloc);
    Bytes rel(state.alloc);  // relative path of the directory on top of the stack
    {
        auto top = openDir(AT_FDCWD, resolved.c_str());
        if (!top) {
            failedAt("");
            return fail(top.error());
        }
        stack.push_back(Frame{std::move(*top), 0});
    }

    while (!stack.empty()) {
        Frame& frame = stack.back();
        errno = 0;
        const dirent* e = ::readdir(frame.dir.get());
        if (!e) {
            const int err = errno;
            // ENOENT: the directory was removed while being listed; its
            // listing just ends.
            if (err == EACCES || (err != 0 && err != ENOENT)) {
                failedAt(rel);
                return fail(err == EACCES ? Error::AccessDenied : Error::Unexpected);
            }
            rel.resize(frame.parent_len);
            stack.pop_back();
            continue;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;

        const std::size_t parent_len = rel.size();
        if (!rel.empty()) rel.push_back('/');
        rel.append(name);

        if (e->d_type == DT_DIR) {
            auto sub = openDir(::dirfd(frame.dir.get()), e->d_name);
            if (!sub) {
                failedAt(rel);
                return fail(sub.error());
            }
            stack.push_back(Frame{std::move(*sub), parent_len});  // `frame` is stale from here on
            continue;
        }
        // Regular files, symbolic links (to directories too) and entries whose
        // type the listing does not report.
        const Bytes out = joinSeam(state.alloc, target, stripSkt(rel));
        const Bytes source = resolvePath(state.alloc, {dir, rel});
        const bool fresh = lost && state.files.count(out) == 0;
        state.put(out, sourceKind(rel), source);
        if (fresh && unlisted(state, out) && lost->count++ == 0) lost->first = out;
        rel.resize(parent_len);
    }
    return {};
}

// Logs the failure of the declaration function `fn` called with `arg`:
// where the Lua code called it (when it was Lua code), what failed and, when
// known, the path that failed. Allocates nothing, so that it can run while
// the interpreter is out of memory.
void logDeclarationFailure(lua_State* L, const char* fn, std::string_view arg, Error e, std::string_view at = {}) {
    lua_Debug ar;
    const bool placed = lua_getstack(L, 1, &ar) && lua_getinfo(L, "Sl", &ar) && ar.currentline > 0;
    if (at.empty()) {
        if (placed) log::err("{s}:{}: {s}('{s}') failed: {}", ar.short_src, ar.currentline, fn, arg, e);
        else log::err("{s}('{s}') failed: {}", fn, arg, e);
    } else {
        if (placed) log::err("{s}:{}: {s}('{s}') failed: {} at {s}", ar.short_src, ar.currentline, fn, arg, e, at);
        else log::err("{s}('{s}') failed: {} at {s}", fn, arg, e, at);
    }
}

// Declares `outpath` through `put`, warning when it goes where no listing
// shows it (see unlisted).
template <class F>
void putNoted(const SkState& state, std::string_view outpath, F&& put) {
    const bool fresh = state.fixed_dirs && state.files.count(outpath) == 0;
    put();
    if (fresh && unlisted(state, outpath))
        log::warn("'{s}' lies in a directory that did not exist at start-up: it will not be listed", outpath);
}

// Declares through `put`, logging a failed allocation before it goes on to
// become the Lua error.
template <class F>
void putLogged(lua_State* L, const char* fn, std::string_view arg, F&& put) {
    try {
        put();
    } catch (const std::bad_alloc&) {
        logDeclarationFailure(L, fn, arg, Error::OutOfMemory);
        throw;
    }
}

}  // namespace

Status declarePath(SkState& state, std::string_view dir, std::string_view target) { return walk(state, dir, target); }

Result<int> lAddString(lua_State* L) {
    const std::string_view outpath = luaCheckString(L, 1);
    const std::string_view text = luaCheckString(L, 2);
    SkState& state = getState(L);
    putLogged(L, "sk.addString", outpath,
              [&] { putNoted(state, outpath, [&] { state.put(outpath, SkFile::Kind::template_text, text); }); });
    return 0;
}

Result<int> lAddFile(lua_State* L) {
    SkState& state = getState(L);
    const int nargs = lua_gettop(L);
    const std::string_view path = luaCheckString(L, 1);
    // An explicit nil second argument is an argument error, not "absent".
    const std::string_view outpath = nargs > 1 ? luaCheckString(L, 2) : stripSkt(path);
    putLogged(L, "sk.addFile", path,
              [&] { putNoted(state, outpath, [&] { state.put(outpath, sourceKind(path), path); }); });
    return 0;
}

Result<int> lAddPath(lua_State* L) {
    const int nargs = lua_gettop(L);
    const std::string_view dir = luaCheckString(L, 1);
    const std::string_view target = nargs > 1 ? luaCheckString(L, 2) : dir;
    SkState& state = getState(L);
    Bytes failed_at(state.alloc);
    Unlisted lost{0, Bytes(state.alloc)};
    Status st;
    putLogged(L, "sk.addPath", dir, [&] { st = walk(state, dir, target, &failed_at, &lost); });
    if (lost.count == 1)
        log::warn("'{s}' lies in a directory that did not exist at start-up: it will not be listed", lost.first);
    else if (lost.count > 1)
        log::warn(
            "{} files, '{s}' the first, lie in directories that did not exist at start-up: they will not be listed",
            lost.count, lost.first);
    if (!st) {
        logDeclarationFailure(L, "sk.addPath", dir, st.error(), failed_at);
        return fail(st.error());
    }
    return 0;
}

}  // namespace sk
