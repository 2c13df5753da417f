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
#include "sk/lua_access.hpp"
#include "sk/mount_guard.hpp"
#include "sk/paths.hpp"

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

Status walk(SkState& state, std::string_view dir, std::string_view target) {
    const Bytes resolved = resolvePath(state.alloc, {state.rootpath, dir});
    if (resolved.size() >= kMaxPath) return fail(Error::NameTooLong);
    SK_TRY(checkOutsideMount(resolved));

    std::pmr::vector<Frame> stack(state.alloc);
    Bytes rel(state.alloc);  // relative path of the directory on top of the stack
    {
        auto top = openDir(AT_FDCWD, resolved.c_str());
        if (!top) return fail(top.error());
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
            if (err == EACCES) return fail(Error::AccessDenied);
            if (err != 0 && err != ENOENT) return fail(Error::Unexpected);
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
            if (!sub) return fail(sub.error());
            stack.push_back(Frame{std::move(*sub), parent_len});  // `frame` is stale from here on
            continue;
        }
        // Regular files, symbolic links (to directories too) and entries whose
        // type the listing does not report.
        const Bytes out = joinSeam(state.alloc, target, stripSkt(rel));
        const Bytes source = resolvePath(state.alloc, {dir, rel});
        state.put(out, SkFileContent::Tag::path, source, !endsWithSkt(rel));
        rel.resize(parent_len);
    }
    return {};
}

}  // namespace

Status declarePath(SkState& state, std::string_view dir, std::string_view target) noexcept {
    return catchOom([&] { return walk(state, dir, target); });
}

Result<int> lAddString(lua_State* L) {
    const std::string_view outpath = luaCheckString(L, 1);
    const std::string_view text = luaCheckString(L, 2);
    SkState& state = getState(L);
    SK_TRY(catchOom([&]() -> Status {
        state.put(outpath, SkFileContent::Tag::string, text, false);
        return {};
    }));
    return 0;
}

Result<int> lAddFile(lua_State* L) {
    SkState& state = getState(L);
    const int nargs = lua_gettop(L);
    const std::string_view path = luaCheckString(L, 1);
    // An explicit nil second argument is an argument error, not "absent".
    const std::string_view outpath = nargs > 1 ? luaCheckString(L, 2) : stripSkt(path);
    SK_TRY(catchOom([&]() -> Status {
        state.put(outpath, SkFileContent::Tag::path, path, !endsWithSkt(path));
        return {};
    }));
    return 0;
}

Result<int> lAddPath(lua_State* L) {
    const int nargs = lua_gettop(L);
    const std::string_view dir = luaCheckString(L, 1);
    const std::string_view target = nargs > 1 ? luaCheckString(L, 2) : dir;
    SkState& state = getState(L);
    SK_TRY(declarePath(state, dir, target));
    return 0;
}

}  // namespace sk
