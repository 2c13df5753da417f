// Keeping the program out of its own mount. (Its side in the interpreter,
// the wrapped Lua functions, is sk/mount_guard_lua.hpp.)
//
// skarnfs serves its mount from one thread. Whatever that thread does to a
// path inside the mount (reading a source, a stat, an io.open from Lua)
// becomes a request that only that same thread could answer: it waits for
// itself, often in a state that no signal ends, and takes every reader of
// the mount with it. The guard tells, without ever touching the mount,
// whether the system would enter the mounted tree while resolving a path.
//
// It resolves the path itself, one component at a time, from the working
// directory (relative paths) or from "/" (absolute ones), following symbolic
// links (at most 40, as the system does) with lstat and readlink, and it
// compares each candidate with the mount point before it looks at it. A
// candidate equal to the mount point or below it is inside: the mount covers
// it.
//
// A working directory that is the mount point, or below it, is a directory
// of the covered tree, not of the mount: the process entered it before the
// mount existed. Relative paths resolved from there stay in the covered tree
// (so `cd d && skarnfs site.lua .` reads d/site.lua from the disk), until a
// ".." lands on the mount point (the system then steps into the mount) or a
// symbolic link with an absolute target leads back through it. The guard
// follows those rules, and it looks at covered directories only through a
// descriptor of the working directory taken when it was built, never by
// their absolute names.
//
// A path that a failed lstat cuts short (a missing component, a file in the
// middle) is followed on lexically: it counts as inside when its remaining
// components reach the mount, although the system would have failed it
// earlier. Paths that reach the mount through another mount (a bind mount
// of its parent) are not recognised, and neither is anything a child
// process or LuaJIT's FFI does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sk/error.hpp"

namespace sk {

class MountGuard {
public:
    // `mountpoint` is the canonical absolute path of the mount point (as
    // realpath gives it); `cwd` that of the working directory (as getcwd
    // gives it), or nothing when it cannot be named (a removed directory):
    // then a relative path that climbs above its starting point counts as
    // inside. The working directory is opened here, by "." or by `cwd`.
    MountGuard(std::string mountpoint, std::optional<std::string> cwd);
    ~MountGuard();
    MountGuard(MountGuard&& other) noexcept;
    MountGuard& operator=(MountGuard&& other) noexcept;
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

    // The guard for `mountpoint` as the command line names it (relative to
    // the working directory), built before mounting. Fails with the error
    // of realpath (FileNotFound, AccessDenied, ...) when it cannot be
    // resolved.
    static Result<MountGuard> forMountpoint(const char* mountpoint);

    // True when resolving `path` (up to a NUL byte, as the system reads it)
    // would enter the mounted tree. Makes system calls only outside the
    // mount. Throws std::bad_alloc.
    bool entersMount(std::string_view path) const;

    const std::string& mountpoint() const noexcept { return mountpoint_; }

private:
    std::string mountpoint_;
    std::optional<std::string> cwd_;
    int cwdFd_ = -1;
};

// Fails with InsideMount when `guard` says that `path` enters the mounted
// tree, with OutOfMemory when it cannot tell for lack of memory. Without a
// guard (null) nothing is refused.
Status checkOutsideMount(const MountGuard* guard, std::string_view path) noexcept;

// The text of the Lua error (or failure message) for `path`.
inline constexpr const char* kInsideMountFormat = "%s: is inside the mounted tree";

}  // namespace sk
