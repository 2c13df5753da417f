// What FUSE writes to standard error outside of fuse_log, as log lines.
//
// libfuse writes a few messages straight to the C library's stderr stream
// ("fuse: reading device: ..." when the connection breaks under the loop,
// "fuse: failed to unmount ..." from its unmount), and the helper it runs
// (fusermount3, for the mounts and unmounts of a user and for auto_unmount)
// writes its complaints to the standard error it inherits. Both end up as
// error lines of the "[FUSE] " scope, like FUSE's logged messages.
#pragma once

#include <sys/types.h>

namespace skfs {

// While alive, the C library's `stderr` stream writes every line it is given
// as "[FUSE] E: LINE". The program itself never writes to that stream; only
// libraries do. Without memory for the stream nothing changes.
class StdioStderrBridge {
public:
    StdioStderrBridge() noexcept;
    ~StdioStderrBridge();
    StdioStderrBridge(const StdioStderrBridge&) = delete;
    StdioStderrBridge& operator=(const StdioStderrBridge&) = delete;

    // While alive, `stderr` is the plain stream again. For code that opens
    // Lua's io library: io.stderr keeps the stream it finds then, and what
    // Lua code writes there is its own text, not FUSE's.
    class Plain {
    public:
        Plain() noexcept;
        ~Plain();
        Plain(const Plain&) = delete;
        Plain& operator=(const Plain&) = delete;

    private:
        bool swapped_ = false;
    };
};

// While alive, every process that this one forks gets, as its standard
// error, a pipe instead of the program's (only FUSE's helpers are started in
// such a window: open one around fuse_mount and fuse_unmount). When it ends,
// what they wrote is logged as "[FUSE] E: LINE". A helper that is still
// running then (fusermount3 with auto_unmount, which unmounts only after the
// program has exited) keeps its pipe: a small process, out of the
// terminal's process group and holding nothing else of the program, goes on
// turning what it writes into log lines, and ends with it. Its report that
// the mount point is "not mounted" (nothing left to do after the program
// unmounted) is no error and is dropped.
class HelperStderr {
public:
    HelperStderr() noexcept;
    ~HelperStderr();
    HelperStderr(const HelperStderr&) = delete;
    HelperStderr& operator=(const HelperStderr&) = delete;

private:
    int read_ = -1;
    int write_ = -1;
};

// Runs `fusermount3 -u -z MOUNTPOINT` (found in PATH), its standard error
// going through a HelperStderr. Returns whether it exited with status 0.
bool runLazyFusermount(const char* mountpoint) noexcept;

}  // namespace skfs
