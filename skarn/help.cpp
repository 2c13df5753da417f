// The texts of --help, help SUBCOMMAND and --version.
#include <cstdio>
#include <string>

#include <fuse.h>
#include <luajit.h>

#include "skarn.hpp"

namespace skarn {

namespace {

// Keeps the help wording as constants and turns it into what the subcommands print. A subcommand
// name goes through helpText(), which picks the text for --help and for help SUBCOMMAND;
// usageError() takes the same text and cuts it down to its usage line, so a synopsis is written
// once per subcommand. Help and version output go to descriptor 1, usage errors to descriptor 2.
constexpr std::string_view kUsageText =
    "usage: skarn check SKARNFILE [--eval CODE]...\n"
    "       skarn render SKARNFILE DIR [--eval CODE]...\n"
    "       skarn cat SKARNFILE PATH [--eval CODE]...\n"
    "       skarn eval MOUNTPOINT [CODE]\n"
    "       skarn list SKARNFILE [--eval CODE]...\n"
    "       skarn etcd MOUNTPOINT --endpoints URL[,URL]... --prefix PREFIX [OPTION]...\n"
    "       skarn help [SUBCOMMAND] | --help | --version\n";

// Ends in a single newline; helpText() adds another, which leaves a blank line before the usage
// block.
constexpr std::string_view kProgram =
    "skarn - check, render, preview and eval skarnfs trees from the command line\n"
    "\n"
    "Subcommands:\n"
    "    check     produce every declared file once and report the failures\n"
    "    render    write every declared file under a directory\n"
    "    cat       write one declared file to standard output\n"
    "    eval      send eval code to a running skarnfs mount\n"
    "    list      list the declared files, one path a line\n"
    "    etcd      keep a mount's options in step with an etcd cluster\n"
    "    help      show the help of a subcommand\n"
    "\n"
    "Options:\n"
    "    --eval CODE    run CODE after the skarn file, as eval code (check, render, cat, list;\n"
    "                   repeatable)\n"
    "    --help, -h     show this help\n"
    "    --version      show the versions of skarn, LuaJIT and libfuse\n"
    "\n"
    "Exit status: 0 success, 1 a file, the skarn file or an eval failed, 2 usage error.\n"
    "Output asked for goes to standard output, log lines to standard error. See skarn(1).\n";

constexpr std::string_view kCheck =
    "usage: skarn check SKARNFILE [--eval CODE]...\n"
    "\n"
    "Runs SKARNFILE as a mount would, then produces every declared file once, in\n"
    "path order, and logs each failure once with the lines a mount logs. Standard\n"
    "output lists each failed path (\"failed: PATH\") and ends with\n"
    "\"N files: N ok, N failed\". Exit status 0 when every file produced, 1 when any\n"
    "failed or the skarn file failed, 2 for a usage error.\n";

// The manifest name is spelled out here, apart from kManifest in render.cpp, so a change to one
// needs the other.
constexpr std::string_view kRender =
    "usage: skarn render SKARNFILE DIR [--eval CODE]...\n"
    "\n"
    "Writes every declared file under DIR (created if missing, directories 0755)\n"
    "with the mode a mount shows, each through a temporary file and a rename. An\n"
    "unchanged file is not rewritten. A failing file keeps what DIR had. Files an\n"
    "earlier render wrote (listed in DIR/.skarn-manifest) that are no longer declared\n"
    "are removed; nothing else is touched. A DIR on a skarnfs mount is refused.\n"
    "Exit status 0 when every file was written, 1 when any failed, 2 for a usage error.\n";

constexpr std::string_view kCat =
    "usage: skarn cat SKARNFILE PATH [--eval CODE]...\n"
    "\n"
    "Writes the bytes of the declared file PATH to standard output, for instance\n"
    "with other options: skarn cat site.lua app.conf --eval 'sk.opt.env = \"prod\"'.\n"
    "Exit status 0, 1 when the file fails (its lines on standard error), 2 for a\n"
    "path that is not declared (with the nearest declared paths) or a usage error.\n";

// The statuses follow eval(): a path that is no skarnfs mount, or the mount of another user, gives
// 2 like a bad argument, and not 1.
constexpr std::string_view kEval =
    "usage: skarn eval MOUNTPOINT [CODE]\n"
    "\n"
    "Sends CODE, or standard input when CODE is not given, to MOUNTPOINT/_skfs/eval.\n"
    "Exit status 0 when the code ran, 1 when it failed (the log lines it produced,\n"
    "from MOUNTPOINT/_skfs/log, go to standard error), 2 when MOUNTPOINT is not a\n"
    "skarnfs mount of the calling user, or for a usage error.\n";

constexpr std::string_view kList =
    "usage: skarn list SKARNFILE [--eval CODE]...\n"
    "\n"
    "Writes the paths of the declared files that a mount shows, in path order,\n"
    "one a line. Exit status 0, 1 when the skarn file or an eval failed.\n";

constexpr std::string_view kHelp =
    "usage: skarn help [SUBCOMMAND]\n"
    "\n"
    "Shows the help of SUBCOMMAND (check, render, cat, eval, list, help), or the program's.\n";

#ifdef SKARN_HAVE_ETCD
constexpr std::string_view kEtcd = "usage: skarn etcd [OPTION]...\n\nSee skarn etcd --help.\n";
#endif

}  // namespace

// Gives nullopt for an unknown name, which help in main.cpp turns into a usage error. Subcommands
// dereference the result for their own name unchecked, so a name they pass must keep its branch
// here.
std::optional<std::string> helpText(std::string_view subcommand) {
    // An empty name stands for the whole program: --help and a bare help both arrive this way.
    if (subcommand.empty()) return std::string(kProgram) + "\n" + std::string(kUsageText);
    if (subcommand == "check") return std::string(kCheck);
    if (subcommand == "render") return std::string(kRender);
    if (subcommand == "cat") return std::string(kCat);
    if (subcommand == "eval") return std::string(kEval);
    if (subcommand == "list") return std::string(kList);
    if (subcommand == "help") return std::string(kHelp);
#ifdef SKARN_HAVE_ETCD
    // Guarded by the macro that main() tests before it dispatches etcd, so both come and go
    // together.
    if (subcommand == "etcd") return std::string(kEtcd);
#endif
    return std::nullopt;
}

// Returns kUsage whether or not the write succeeds, so callers can return its result directly as
// the exit status.
int usageError(std::string_view subcommand, std::string_view reason) {
    std::string text = "skarn: " + std::string(reason) + "\n";
    const auto help = helpText(subcommand);
    // An empty name is kept out although helpText() accepts it: the first paragraph of that text
    // is the program's tagline, not its usage.
    if (!subcommand.empty() && help) {
        // Cuts before the blank line but keeps the newline that ends the usage line. For "list"
        // the find gives 44, so 45 characters are kept. A help text needs that blank line: without
        // one, npos + 1 wraps to 0 and nothing is added.
        text += help->substr(0, help->find("\n\n") + 1);
    } else {
        text += kUsageText;
    }
    writeAll(2, text);
    return kUsage;
}

int printVersion() {
    std::string text = "skarn " SKARN_VERSION "\n";
    // The LuaJIT version is a literal from the header used at build time, while fuse_pkgversion()
    // asks the libfuse that is loaded at run time.
    text += LUAJIT_VERSION "\n";
    text += "libfuse " + std::string(fuse_pkgversion()) + "\n";
    return writeAll(1, text) ? kOk : kFailed;
}

}  // namespace skarn
