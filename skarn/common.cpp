/*
 * Gives the subcommands their common steps: reading arguments, opening a site, listing and
 * producing its files, and writing output in full. A command parses its arguments, opens the site
 * with its evals, takes the sorted paths from visibleFiles and hands them to produceLogged. The
 * signal handler shares one flag with this code, which commands poll through pendingSignal and
 * turn into an exit status, so the handlers must be installed before the flag can report anything.
 * The remaining functions find the mount that covers a path, decide whether it is a skarnfs one
 * and who owns it, and make paths absolute even when their last parts do not exist.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sk/interrupt.hpp"
#include "sk/log.hpp"
#include "skarn.hpp"

namespace skarn {

// Returns nothing after reporting a usage error itself, so callers only pass on the status. Help
// does not end the scan: an unknown option after --help is still an error.
std::optional<Args> parseArgs(std::string_view subcommand, int argc, char** argv, bool takesEval) {
    Args args;
    bool options = true;
    for (int k = 1; k < argc; ++k) {
        const std::string_view arg = argv[k];
        // A lone "-" is a positional, and after "--" so is everything else, even text that begins
        // with a dash.
        if (!options || arg == "-" || !arg.starts_with('-')) {
            args.positionals.emplace_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if (takesEval && arg == "--eval") {
            if (k + 1 >= argc) {
                usageError(subcommand, "--eval needs the code to run");
                return std::nullopt;
            }
            // Steps over the next argument whatever it looks like, so code that begins with a dash
            // is accepted here.
            args.evals.emplace_back(argv[++k]);
        } else if (takesEval && arg.starts_with("--eval=")) {
            args.evals.emplace_back(arg.substr(7));
        } else {
            usageError(subcommand, "unknown option " + std::string(arg));
            return std::nullopt;
        }
    }
    return args;
}

sk::SitePtr openSite(const std::string& skarnfile, const std::vector<std::string>& evals,
                     const sk::SiteOptions& options) {
    auto site = sk::Site::create(sk::heapAllocator(), skarnfile, options);
    if (!site) {
        // The skarn file's own failure is logged; this says what it means,
        // as skarnfs does.
        if (site.error() == sk::Error::RootfileExec) sk::log::err("Failed to execute the skarn file.");
        else sk::log::err("loading the skarn file: {}", site.error());
        return nullptr;
    }
    // Evals run in the order given, and the first one to fail discards the site.
    for (const std::string& code : evals) {
        if (!(*site)->eval(code)) return nullptr;  // the eval's lines are logged
    }
    return std::move(*site);
}

namespace {

// Appends the files below `dir`, where the empty string is the root. A directory that cannot be
// listed is logged and skipped, and the walk goes on with the rest.
void walk(const sk::Site& site, const std::string& dir, std::vector<std::string>& out) {
    auto listing = site.list(dir);
    if (!listing) {
        sk::log::err("listing '{s}': {}", dir, listing.error());
        return;
    }
    const auto child = [&dir](const char* name) { return dir.empty() ? std::string(name) : dir + "/" + name; };
    // The kernel never asks a mount for "." or "..": such a name is not in
    // the tree a mount shows.
    const auto reachable = [](std::string_view name) { return name != "." && name != ".."; };
    for (const char* name : listing->files) {
        if (!reachable(name)) continue;
        std::string path = child(name);
        // A listed name counts only if the site also resolves its full path to a file; the
        // directories below get the same test.
        if (site.kind(path) == sk::NodeKind::file) out.push_back(std::move(path));
    }
    for (const char* name : listing->directories) {
        if (!reachable(name)) continue;
        std::string path = child(name);
        if (path == sk::kSpecialDir) continue;
        if (site.kind(path) == sk::NodeKind::directory) walk(site, path, out);
    }
}

}  // namespace

std::vector<std::string> visibleFiles(const sk::Site& site) {
    std::vector<std::string> out;
    walk(site, "", out);
    // Sorting lets callers use a binary search and brings duplicates side by side, which
    // std::unique needs to remove them.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<sk::ProducedFile> produceLogged(sk::Site& site, std::string_view path) {
    auto gen = site.produce(path);
    if (!gen) {
        site.logFailure(gen.error());
        return std::nullopt;
    }
    return std::move(*gen);
}

namespace {

// This type may be written in a signal handler and read outside it. Zero means that no signal has
// come.
volatile sig_atomic_t g_signal = 0;

void onSignal(int sig) {
    // The first signal is kept and decides the exit status; later ones are still passed on to the
    // interrupt request.
    if (g_signal == 0) g_signal = sig;
    sk::interrupt::request(sig);
}

}  // namespace

void installSignalHandlers() {
    // The flags stay zero, without SA_RESTART, so a blocking system call can return with EINTR
    // instead of resuming unnoticed.
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    // A closed standard output (`skarn cat ... | head`) is a write error.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

int pendingSignal() noexcept { return g_signal; }
// The shell's convention for death by signal: SIGINT, number 2, gives 130.
int signalStatus(int sig) noexcept { return 128 + sig; }

namespace {

// Undoes the octal escapes that mountinfo uses for characters such as spaces: "\040" becomes 0 *
// 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits after it is kept as it
// stands.
std::string decodeField(std::string_view field) {
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            oct(field[i + 1]) && oct(field[i + 2]) && oct(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool within(const std::string& path, const std::string& mountpoint) {
    if (mountpoint == "/") return true;
    // The slash test stops "/mnt/ab" from counting as inside "/mnt/a". The index is valid because
    // the path is at least as long as the prefix it starts with.
    return path == mountpoint || (path.starts_with(mountpoint) && path[mountpoint.size()] == '/');
}

}  // namespace

std::optional<MountInfo> mountOf(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::optional<MountInfo> found;
    std::string line;
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountpoint, options, word;
        fields >> id >> parent >> dev >> root >> mountpoint >> options;
        // The number of optional fields varies, so words are skipped up to the "-" that ends them.
        while (fields >> word && word != "-") {
        }
        MountInfo m;
        fields >> m.fstype >> m.source >> m.superOptions;
        m.mountpoint = decodeField(mountpoint);
        m.source = decodeField(m.source);
        // Later entries are mounted on top of earlier ones.
        if (within(path, m.mountpoint) && (!found || m.mountpoint.size() >= found->mountpoint.size()))
            found = std::move(m);
    }
    return found;
}

bool isSkarnfsMount(const MountInfo& m) {
    // Tested first, so that the stat below touches FUSE mounts only. "fuseblk" does not pass, as
    // it lacks the dot.
    if (m.fstype != "fuse" && !m.fstype.starts_with("fuse.")) return false;
    if (m.source == "skarnfs" || m.fstype == "fuse.skarnfs") return true;
    struct stat st {};
    // With neither name to go by, the mount is recognised by a regular file at the path of
    // kEvalPath.
    return ::stat((m.mountpoint + "/" + std::string(sk::kEvalPath)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Finds the user id among the comma-separated super options: "rw,user_id=1000,group_id=1000" gives
// 1000. Without such an option the result is -1.
long mountOwner(const MountInfo& m) {
    std::string_view opts = m.superOptions;
    while (!opts.empty()) {
        const std::size_t comma = opts.find(',');
        const std::string_view opt = opts.substr(0, comma);
        if (opt.starts_with("user_id=")) return std::strtol(std::string(opt.substr(8)).c_str(), nullptr, 10);
        if (comma == std::string_view::npos) break;
        opts.remove_prefix(comma + 1);
    }
    return -1;
}

// Resolves the longest leading part that exists and appends the rest unresolved. If only "/x"
// exists, "/x/y/z" moves "z" and then "y" into `rest`, and the result is the real path of "/x"
// followed by "/y/z".
std::string absoluteFor(const std::string& path) {
    std::string head = path.empty() ? "." : path;
    std::string rest;
    for (;;) {
        char real[PATH_MAX];
        if (::realpath(head.c_str(), real)) {
            std::string out = real;
            if (!rest.empty()) out += (out == "/" ? "" : "/") + rest;
            return out;
        }
        if (head == "." || head == "/") return path;  // no directory to start from
        const std::size_t slash = head.find_last_of('/');
        if (slash == std::string::npos) {
            // A relative name with no slash left is tried from the current directory on the next
            // round.
            rest = rest.empty() ? head : head + "/" + rest;
            head.assign(1, '.');  // not = ".": g++ 12 -O3 warns of a false overlap (-Wrestrict)
        } else {
            const std::string name = head.substr(slash + 1);
            // An empty name comes from a trailing or doubled slash and adds nothing to `rest`.
            if (!name.empty()) rest = rest.empty() ? name : name + "/" + rest;
            head = slash == 0 ? "/" : head.substr(0, slash);
        }
    }
}

// A write may take only part of the data, so the loop goes on from the first unwritten byte. On
// failure errno is left for the caller to report, and part of the data may already be out.
bool writeAll(int fd, std::string_view data) noexcept {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace skarn
