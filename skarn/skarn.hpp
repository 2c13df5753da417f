// The pieces the subcommands of `skarn` share: the command line of a
// subcommand, the site run as the mount would run it, the declared files as
// the mount shows them, and what the system's table of mounts says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sk/site.hpp"
#include "sk/site_options.hpp"

namespace skarn {

// Exit statuses of every subcommand.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// A subcommand's command line: its positionals and the code of its --eval
// options, in order. `help` is set by --help or -h.
struct Args {
    std::vector<std::string> positionals;
    std::vector<std::string> evals;
    bool help = false;
};

// Parses argv[1...] of a subcommand (argv[0] is its name). `takesEval`:
// whether --eval CODE (or --eval=CODE) is an option of it. "--" ends the
// options. An unknown option or a missing value prints the reason and the
// subcommand's usage on standard error and gives nothing.
std::optional<Args> parseArgs(std::string_view subcommand, int argc, char** argv, bool takesEval);

// Says `reason` (one line, "skarn: " in front), then the usage of
// `subcommand` (or the program's), on standard error; returns kUsage.
int usageError(std::string_view subcommand, std::string_view reason);

// The help text of `subcommand` ("" for the program's own), or nothing for
// a name that is no subcommand.
std::optional<std::string> helpText(std::string_view subcommand);
int printVersion();

// Runs `skarnfile` as a mount would (same working directory, same
// package.path, same log lines), then each code of `evals` in order as eval
// code. Nothing when the skarn file or an eval failed: the log says why.
sk::SitePtr openSite(const std::string& skarnfile, const std::vector<std::string>& evals,
                     const sk::SiteOptions& options);

// Every declared file that the mount shows (reachable by walking its
// directories from the root, "_skfs" left out), in byte order of the paths.
std::vector<std::string> visibleFiles(const sk::Site& site);

// Produces `path`; on failure logs the line the mount logs for a failed open
// and the context lines, and gives nothing.
std::optional<sk::ProducedFile> produceLogged(sk::Site& site, std::string_view path);

// The permission bits a mount shows for a produced file.
constexpr unsigned shownMode(std::uint32_t mode) noexcept { return mode & 0555u; }

// Ctrl-C and the other terminating signals interrupt running Lua code; the
// subcommand then stops at the next file. 0 while none came.
void installSignalHandlers();
int pendingSignal() noexcept;
// The status that ends a run interrupted by `sig`: 128 + sig.
int signalStatus(int sig) noexcept;

// One mount of /proc/self/mountinfo.
struct MountInfo {
    std::string mountpoint;
    std::string fstype;
    std::string source;
    std::string superOptions;
};
// The mount that `path` (an absolute path without symbolic links) lies in:
// the last entry of the table whose mount point is `path` or an ancestor.
std::optional<MountInfo> mountOf(const std::string& path);
// Whether `m` is a skarnfs mount: a FUSE mount whose source is "skarnfs",
// or whose type says so, or whose root holds the eval file.
bool isSkarnfsMount(const MountInfo& m);
// The user_id of a FUSE mount's super options, or -1.
long mountOwner(const MountInfo& m);

// The canonical absolute path of `path`, or of its nearest existing
// ancestor followed by the rest when it does not exist.
std::string absoluteFor(const std::string& path);

// Writes all of `data` to `fd`; false with errno on failure.
bool writeAll(int fd, std::string_view data) noexcept;

int check(int argc, char** argv);
int render(int argc, char** argv);
int cat(int argc, char** argv);
int eval(int argc, char** argv);
int list(int argc, char** argv);

}  // namespace skarn
