/*
 * Builds the help text, splits a command line into positionals, and searches the FUSE arguments
 * for options. parseArgs collects what stands before "--" and reports the options it meets there
 * to the given descriptor, failing once the scan is over; whatever follows "--" joins the
 * positionals unexamined. fuseOptionGiven and fuseOptionRefused both walk the "-o" lists through
 * anyFuseOption, which splits and unescapes them, so the two agree on what counts as one option.
 */
#include "skfs/cli.hpp"

#include <optional>
#include <string>

#include "sk/fd.hpp"
#include "sk/log.hpp"

namespace skfs {

namespace {

constexpr std::string_view kSynopsis = "skarnfs [SKARNFILE] [MOUNTPOINT] <-- [FUSE_ARG]...>";
constexpr std::string_view kHelpOption = "--help, -h";
// Descriptions start four spaces after the synopsis.
constexpr std::size_t kDescColumn = 4 + kSynopsis.size() + 4;

std::string buildHelp() {
    std::string out;
    out += "==== SkarnFS - FUSE3 filesystem for the Skarn template engine ====\n";
    out += "Serves the files a Lua skarn file declares, rendered afresh on every open.\n";
    out += "\n";
    out += "Options:\n";
    std::string option = "    " + std::string(kHelpOption);
    // Pads to kDescColumn, 4 + 51 + 4 = 59: the 14 characters so far get 45 spaces, which lines up
    // both descriptions. A text longer than 59 would be cut here.
    option.resize(kDescColumn, ' ');
    out += option + "Show this help\n";
    out += "\n";
    out += "Usage:\n";
    out += "    " + std::string(kSynopsis) + "    " +
           "Mount the configs for SKARNFILE at MOUNTPOINT, passing optional additional arguments to FUSE\n";
    return out;
}

// The pieces go out one after another; a failure stops there and leaves the earlier ones written.
sk::Status writeLine(int fd, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    for (std::string_view piece : {a, b, c, std::string_view("\n")}) {
        if (piece.empty()) continue;
        if (int e = sk::writeAll(fd, piece); e != 0) return sk::fail(sk::errorFromWriteErrno(e));
    }
    return {};
}

}  // namespace

std::string_view helpText() {
    // Built on the first call and kept until the program ends, so the returned view stays valid.
    static const std::string text = buildHelp();
    return text;
}

Outcome<Positionals> parseArgs(sk::Allocator alloc, std::span<const char* const> argv, int errfd) {
    if (argv.empty()) {
        // A failed write takes precedence: its error is returned in place of NoExecutableName.
        if (auto st = writeLine(errfd, "Failed to get executable name from the argument list!"); !st)
            return fail(st.error());
        return fail(ProgramError::NoExecutableName);
    }
    return sk::catchOom([&]() -> Outcome<Positionals> {
        Positionals pos(alloc);
        // Set instead of returning at once, so that one run reports several bad options before it
        // fails.
        bool problem = false;
        for (std::size_t k = 1; k < argv.size(); ++k) {
            std::string_view arg = argv[k] ? argv[k] : "";
            if (arg == "--") {
                if (problem) return fail(ProgramError::InvalidArguments);
                // Kept verbatim, even what looks like an option; the "--" itself is dropped.
                for (std::size_t j = k + 1; j < argv.size(); ++j) pos.emplace_back(argv[j] ? argv[j] : "");
                return pos;
            }
            if (arg.starts_with("--")) {
                std::string_view name = arg.substr(2);
                // "--name=value" is reported as "name"; without '=' the find gives npos and the
                // name stays whole.
                name = name.substr(0, name.find('='));
                SK_TRY(writeLine(errfd, "The option ", name, " does not exist"));
                problem = true;
            } else if (arg.size() > 1 && arg[0] == '-') {
                // "-ab" gives one line for "-a" and one for "-b". A lone "-" does not get here and
                // counts as a positional.
                for (char c : arg.substr(1)) {
                    const char name[2] = {'-', c};
                    SK_TRY(writeLine(errfd, "The option ", std::string_view(name, 2), " does not exist"));
                }
                SK_TRY(writeLine(errfd, "Short command line options are not supported."));
                problem = true;
            } else {
                pos.emplace_back(arg);
            }
        }
        if (problem) return fail(ProgramError::InvalidArguments);
        return pos;
    });
}

namespace {

// Calls `f` with each option of the "-o" lists among the FUSE arguments, as
// FUSE reads it (see fuseOptionGiven), until `f` returns true; true then.
template <class F>
bool anyFuseOption(std::span<const sk::Bytes> fuseArgs, F&& f) {
    // FUSE splits a list at unescaped commas and drops the backslash of
    // every escape.
    const auto inList = [&f](std::string_view list) {
        std::string option;
        // Runs one step past the end so that the last option, which no comma follows, is delivered
        // too. The list `a\,b,c` gives "a,b" and then "c".
        for (std::size_t i = 0; i <= list.size(); ++i) {
            if (i == list.size() || list[i] == ',') {
                if (f(std::string_view(option))) return true;
                option.clear();
                continue;
            }
            char c = list[i];
            // A backslash that ends the list escapes nothing and is kept.
            if (c == '\\' && i + 1 < list.size()) c = list[++i];
            option.push_back(c);
        }
        return false;
    };
    for (std::size_t k = 0; k < fuseArgs.size(); ++k) {
        const std::string_view arg = fuseArgs[k];
        if (arg == "--") break;
        if (arg == "-o") {
            if (k + 1 < fuseArgs.size() && inList(fuseArgs[k + 1])) return true;
            // Steps over the list, so that it is not examined as an argument of its own.
            ++k;
        } else if (arg.starts_with("-o") && inList(arg.substr(2))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool fuseOptionGiven(std::span<const sk::Bytes> fuseArgs, std::string_view name) {
    // Compares the whole option, value included: "uid=0" does not match the name "uid".
    return anyFuseOption(fuseArgs, [name](std::string_view option) { return option == name; });
}

std::optional<std::string> fuseOptionRefused(std::span<const sk::Bytes> fuseArgs) {
    // The options of FUSE's path-based library, which set how the kernel
    // caches files and what their attributes say.
    static constexpr std::string_view kRefused[] = {
        "kernel_cache", "auto_cache", "noauto_cache", "direct_io", "hard_remove", "use_ino", "readdir_ino",
        "noforget", "remember", "entry_timeout", "attr_timeout", "ac_attr_timeout", "negative_timeout",
        "umask", "uid", "gid", "modules", "intr", "intr_signal", "no_rofd_flush",
    };
    std::optional<std::string> found;
    anyFuseOption(fuseArgs, [&found](std::string_view option) {
        const std::string_view name = option.substr(0, option.find('='));
        for (std::string_view refused : kRefused) {
            if (name == refused) {
                // Copied, since the view points into a string local to the walk. "umask=022"
                // matches as "umask" but is returned with its value.
                found.emplace(option);
                return true;
            }
        }
        return false;
    });
    return found;
}

Outcome<Positionals> parseForCurrentProcess(sk::Allocator alloc, int argc, char** argv) {
    // A negative argc counts as zero, which parseArgs reports as a missing executable name.
    return parseArgs(alloc, std::span<const char* const>(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0));
}

}  // namespace skfs
