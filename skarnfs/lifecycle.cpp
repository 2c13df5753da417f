// The lifecycle of one run: the command line, the FUSE instance, the mount,
// the signal handlers, the loop, and their tear-down in reverse order, each
// step a function of its own below, called in order by runMount.
#include "skfs/run.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fuse_lowlevel.h>

#include "sk/interrupt.hpp"
#include "sk/log.hpp"
#include "sk/mount_guard.hpp"
#include "sk/paths.hpp"
#include "sk/scope_guard.hpp"
#include "sk/watchdog.hpp"
#include "skfs/cli.hpp"
#include "skfs/fuse_log.hpp"
#include "skfs/fuse_stderr.hpp"
#include "skfs/mount.hpp"
#include "skfs/mount_table.hpp"
#include "skfs/notify.hpp"
#include "skfs/signals.hpp"

namespace skfs {

namespace {

// The errno symbol without its leading 'E', e.g. "NOMEM".
std::string_view errnoSymbol(int err) noexcept {
    const char* name = strerrorname_np(err);
    if (!name) return "UNKNOWN";
    std::string_view s(name);
    if (!s.empty() && s.front() == 'E') s.remove_prefix(1);
    return s;
}

// Lua's io library, opened while the filesystem starts, keeps the C
// library's stderr as io.stderr: that must be the plain standard error, not
// the stream that turns libfuse's raw messages into log lines.
void initWithPlainStderr(void* userdata, struct fuse_conn_info* conn) noexcept {
    StdioStderrBridge::Plain plain;
    fuse_ops.init(userdata, conn);
}

const struct fuse_lowlevel_ops& operations() {
    static const struct fuse_lowlevel_ops ops = [] {
        struct fuse_lowlevel_ops o = fuse_ops;
        o.init = initWithPlainStderr;
        return o;
    }();
    return ops;
}

// FUSE may print help and version texts on standard output; the program
// writes nothing there, so point descriptor 1 at standard error meanwhile.
struct fuse_session* newSessionKeepingStdoutClean(struct fuse_args* args, InitData* data) {
    const int saved = ::dup(1);
    if (saved >= 0) ::dup2(2, 1);
    struct fuse_session* se = fuse_session_new(args, &operations(), sizeof(struct fuse_lowlevel_ops), data);
    if (saved >= 0) {
        ::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
    flushFuseLog();
    return se;
}

// Before anything is mounted: refuses a mount point that is no directory (a
// mount there answers every access with EIO) and a skarn file that the mount
// would hide (reading it, or a source beside it, would wait for the mount
// itself); builds the guard that keeps the program out of its mount. When
// the mount point cannot be looked at, fuse_mount says why.
RunStatus prepareMountpoint(const Positionals& pos, std::optional<sk::MountGuard>& guard) {
    struct stat st {};
    // A mount whose filesystem is gone (killed with SIGKILL, or its
    // connection aborted) answers every request with ENOTCONN; stat may
    // still answer from the kernel's cache, statfs always asks.
    struct statfs sfs {};
    const bool found = ::stat(pos[1].c_str(), &st) == 0;
    if ((!found || ::statfs(pos[1].c_str(), &sfs) != 0) && errno == ENOTCONN) {
        sk::log::err("mount point {s} holds a dead mount (Transport endpoint is not connected): clear it with "
                     "fusermount3 -u -z {s}, then mount again",
                     pos[1], pos[1]);
        return fail(ProgramError::Explained);
    }
    if (!found) return {};
    if (!S_ISDIR(st.st_mode)) {
        sk::log::err("mount point {s} is not a directory", pos[1]);
        return fail(ProgramError::MountFailed);
    }
    auto built = sk::MountGuard::forMountpoint(pos[1].c_str());
    if (!built) return {};
    const std::string_view skarnfile = pos[0];
    if (built->entersMount(skarnfile) || built->entersMount(sk::rootPathOf(skarnfile))) {
        sk::log::err(
            "the skarn file {s} lies inside the mount point {s}, which would hide it and its sources: start "
            "skarnfs in the skarn file's directory and name the file from there",
            pos[0], pos[1]);
        return fail(ProgramError::Explained);
    }
    guard.emplace(std::move(*built));
    return {};
}

// Our mount in the system's table, found right after fuse_mount.
std::optional<MountRecord> findOwnMount(const std::optional<sk::MountGuard>& guard, const char* mountpoint) {
    if (guard) return findFuseMountAt(guard->mountpoint());
    char real[PATH_MAX];
    if (!::realpath(mountpoint, real)) return std::nullopt;
    return findFuseMountAt(real);
}

// Unmounts and makes sure that nothing of ours stays mounted: a mount that
// is still in the table (the unmount failed, or an aborted connection made
// libfuse skip it) is detached lazily. False when anything was left to
// detach, and then the log says what happened. `record` is our mount as
// found after mounting; `link` how the connection stood after the loop
// (ended: unmounted, nothing of ours is left).
bool unmountCompletely(struct fuse_session* se, const std::optional<MountRecord>& record, Connection link) {
    // While the connection or the mount stands, the entry with our mount's
    // ID is ours, wherever it has moved; after an unmount the ID may already
    // belong to somebody else's mount.
    std::optional<MountRecord> ours;
    if (record && link != Connection::ended) ours = findMountAgain(*record);
    {
        HelperStderr helper;
        fuse_session_unmount(se);
    }
    flushFuseLog();
    const bool aborted = link == Connection::aborted;
    if (!ours || !stillMounted(*ours)) return !aborted;
    if (!aborted) sk::log::err("unmounting {s} failed", ours->mountpoint);
    runLazyFusermount(ours->mountpoint.c_str());
    if (!stillMounted(*ours)) {
        sk::log::info("detached the mount at {s}", ours->mountpoint);
    } else {
        sk::log::err("{s} is still mounted; detach it with: fusermount3 -u -z {s}", ours->mountpoint, ours->mountpoint);
    }
    return false;
}

// The arguments FUSE parses: entry 0 is the fixed program name; then
// default_permissions when it is added (in front, so that no "--" among
// the arguments can hide it); then positionals 2 and on. Throws
// std::bad_alloc.
std::pmr::vector<char*> fuseArgumentsOf(sk::Allocator alloc, Positionals& pos) {
    // Without default_permissions FUSE leaves the modes to the filesystem,
    // which checks none: with allow_other every user could read every file.
    const std::span<const sk::Bytes> fuseArgs(pos.data() + 2, pos.size() - 2);
    const bool addDefaultPermissions =
        fuseOptionGiven(fuseArgs, "allow_other") && !fuseOptionGiven(fuseArgs, "default_permissions");
    std::pmr::vector<char*> fuseArgv(alloc);
    fuseArgv.reserve(pos.size() + 1);
    static char programName[] = "skarnfs";
    static char optionFlag[] = "-o";
    static char defaultPermissions[] = "default_permissions";
    fuseArgv.push_back(programName);
    if (addDefaultPermissions) {
        sk::log::info("adding default_permissions to allow_other, so that file modes apply to every user");
        fuseArgv.push_back(optionFlag);
        fuseArgv.push_back(defaultPermissions);
    }
    for (std::size_t k = 2; k < pos.size(); ++k) fuseArgv.push_back(pos[k].data());
    return fuseArgv;
}

// Mounts `se` at `mountpoint`, the helper's messages turned into log lines.
bool mountAt(struct fuse_session* se, const char* mountpoint) {
    int mountResult;
    {
        HelperStderr helper;
        mountResult = fuse_session_mount(se, mountpoint);
    }
    flushFuseLog();
    return mountResult == 0;
}

// How the loop ended, and what the connection says of it.
struct LoopEnd {
    RunStatus outcome;
    Connection link = Connection::ended;
};

// After the loop returned `res`: logs how the run ended and tells the
// outcome (see the comments inside for the ways a loop ends).
LoopEnd endOfLoop(int res, const InitData& data, struct fuse_session* se, const std::optional<MountRecord>& record,
                  const Positionals& pos) {
    // The kernel ends the connection when the filesystem goes away, and
    // libfuse takes the usual sign of that, ENODEV, as a normal end. When a
    // lazily unmounted filesystem loses its last open file, though, the
    // teardown can catch a request (one of the files' releases) just as the
    // loop reads it, and that read fails with ECONNABORTED instead: the same
    // outside unmount, so it ends the same way. A connection aborted from
    // outside (through /sys/fs/fuse/connections) ends the loop in one of
    // these two ways as well, but leaves the mount in place: the device
    // tells them apart.
    if (res == -ECONNABORTED) res = 0;
    // Only a loop that ended with its connection waits for the device to
    // agree; libfuse's unmount asks it too, and otherwise tries to unmount
    // what is gone already.
    const bool connectionEnded = res == 0 && !data.err;
    Connection link = connectionState(fuse_session_fd(se), connectionEnded ? 1000 : 0);
    // An ended connection whose mount is still in its place was aborted.
    // Asked at once, while the mount's ID and device cannot have gone to
    // another mount unless ours is gone.
    if (link == Connection::ended && record && stillMounted(*record)) link = Connection::aborted;
    const bool aborted = link == Connection::aborted;
    // A skarn file cut short by the signal that ends the loop ends the run
    // like that signal, not like a failing skarn file.
    const bool interruptedStart = res > 0 && sk::interrupt::pendingSignal() != 0 && data.err == sk::Error::RootfileExec;
    RunStatus outcome;
    if (data.err && !interruptedStart) {
        outcome = fail(Failure(*data.err));
    } else if (res < 0) {
        sk::log::err("error from FUSE main loop: {s}", errnoSymbol(-res));
        outcome = fail(ProgramError::Explained);
    } else if (res > 0) {
        sk::log::info("FUSE terminated by signal {}", res);
    } else if (!aborted) {
        sk::log::info("unmounted");
    }
    if (aborted) {
        sk::log::err("the FUSE connection of {s} was aborted", record ? record->mountpoint.c_str() : pos[1].c_str());
        if (outcome) outcome = fail(ProgramError::Explained);
    }
    return {outcome, link};
}

// The steps in order; each one that succeeds is undone by a guard.
RunStatus runMount(int argc, char** argv) {
    sk::Allocator alloc = sk::heapAllocator();
    auto parsed = parseForCurrentProcess(alloc, argc, argv);
    if (!parsed) return fail(parsed.error());
    Positionals& pos = *parsed;
    if (pos.size() < 2) {
        sk::log::err("Expected 2 or more arguments, got {}.", pos.size());
        return fail(ProgramError::InvalidArguments);
    }

    fuse_set_log_func(fuseLogFn);
    StdioStderrBridge stdioBridge;

    // Each step of the lifecycle is undone by a guard declared as soon as
    // it succeeds, so a failure later undoes exactly what was done before
    // it; the guards run in reverse order of the steps. The normal ending
    // runs some of them itself, in the same order, to learn how the unmount
    // went.

    InitData data;
    data.alloc = alloc;
    data.skarnfile = pos[0].c_str();

    if (const auto refused = fuseOptionRefused(std::span<const sk::Bytes>(pos.data() + 2, pos.size() - 2))) {
        sk::log::err("the FUSE option {s} is not supported: skarnfs sets how the kernel caches its files and what "
                     "their attributes say",
                     *refused);
        return fail(ProgramError::InvalidArguments);
    }
    std::pmr::vector<char*> fuseArgv = fuseArgumentsOf(alloc, pos);
    struct fuse_args args = {static_cast<int>(fuseArgv.size()), fuseArgv.data(), 0};
    // FUSE's option parser replaces the record's vector with one it
    // allocates itself (setting `allocated`); that copy is ours to free, after
    // the session is destroyed. Our own vector is never freed by this call.
    sk::ScopeGuard argsFreed{[&args] { fuse_opt_free_args(&args); }};

    struct fuse_session* se = newSessionKeepingStdoutClean(&args, &data);
    if (!se) return fail(ProgramError::InvalidArguments);
    sk::ScopeGuard destroyed{[se] {
        fuse_session_destroy(se);
        flushFuseLog();
    }};
    data.session = se;

    sk::log::info("mounting FS @ {s}", pos[1]);
    std::optional<sk::MountGuard> guard;
    if (auto st = prepareMountpoint(pos, guard); !st) return st;
    // The site is built by FUSE's init, inside the loop: `guard` outlives it.
    if (guard) data.guard = &*guard;

    if (!mountAt(se, pos[1].c_str())) return fail(ProgramError::MountFailed);
    // Where the system keeps the mount, to tell later whether it is still
    // there without touching it.
    const std::optional<MountRecord> record = findOwnMount(guard, pos[1].c_str());
    sk::ScopeGuard unmounted{[se] {
        HelperStderr helper;
        fuse_session_unmount(se);
    }};

    if (fuse_set_signal_handlers(se) != 0) return fail(ProgramError::FailedToInstallSignalHandlers);
    sk::ScopeGuard handlersRemoved{[se] { fuse_remove_signal_handlers(se); }};
    // In front of FUSE's handlers: interrupts Lua code that never returns.
    if (!signals::chain(pos[1].c_str())) return fail(ProgramError::FailedToInstallSignalHandlers);
    sk::ScopeGuard handlersUnchained{[] { signals::unchain(); }};
    // The requests waiting for the mount, for the commands Lua waits for.
    const std::string waiting = record ? waitingCounterOf(*record) : std::string();
    sk::watchdog::watchRequests(waiting.empty() ? nullptr : waiting.c_str());
    sk::ScopeGuard requestsUnwatched{[] { sk::watchdog::watchRequests(nullptr); }};

    int res = fuse_session_loop(se);
    flushFuseLog();
    signals::loopEnded();
    notify::stopping();
    const LoopEnd end = endOfLoop(res, data, se, record, pos);
    RunStatus outcome = end.outcome;

    // The tear-down of the steps above, in their reverse order, here so that
    // a failed unmount counts.
    handlersUnchained.run();
    handlersRemoved.run();
    unmounted.dismiss();
    if (!unmountCompletely(se, record, end.link) && outcome) outcome = fail(ProgramError::Explained);
    return outcome;
}

}  // namespace

RunStatus run(int argc, char** argv) {
    return sk::catchOom([&] { return runMount(argc, argv); });
}

int reportOutcome(const RunStatus& outcome) {
    if (outcome) return 0;
    const Failure& f = outcome.error();
    if (f == ProgramError::InvalidArguments) sk::log::err("Invalid Arguments.\n{s}", helpText());
    else if (f == ProgramError::MountFailed) sk::log::err("Failed to mount the filesystem.");
    else if (f == sk::Error::RootfileExec) sk::log::err("Failed to execute the skarn file.");
    else if (f != ProgramError::Explained) sk::log::err("UNEXPECTED: {s}", f.name());
    return 1;
}

}  // namespace skfs
