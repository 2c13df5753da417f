// skarn: the jobs of a skarnfs tree that need no mount (check, render, cat)
// and the one that talks to a mount (eval). One file per subcommand.
#include <string>
#include <string_view>

#include "skarn.hpp"
#ifdef SKARN_HAVE_ETCD
#include "etcd/etcd.hpp"
#endif

namespace {

int help(int argc, char** argv) {
    if (argc > 2) return skarn::usageError("help", "help takes at most one subcommand");
    const std::string_view name = argc == 2 ? std::string_view(argv[1]) : std::string_view();
    const auto text = skarn::helpText(name);
    if (!text) return skarn::usageError("", "no subcommand " + std::string(name));
    return skarn::writeAll(1, *text) ? skarn::kOk : skarn::kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return skarn::usageError("", "a subcommand is needed");
    const std::string_view sub = argv[1];
    // The subcommand sees itself as argv[0].
    const int subArgc = argc - 1;
    char** subArgv = argv + 1;
#ifdef SKARN_HAVE_ETCD
    // It runs no Lua of its own: a signal ends it as it ends any process,
    // between two evals, which the mount applies whole.
    if (sub == "etcd") return skarn::etcd::main(subArgc, subArgv);
#endif
    // Lua that runs here stops at a signal (see installSignalHandlers).
    skarn::installSignalHandlers();
    if (sub == "--help" || sub == "-h") return help(1, subArgv);
    if (sub == "--version") return skarn::printVersion();
    if (sub == "help") return help(subArgc, subArgv);
    if (sub == "check") return skarn::check(subArgc, subArgv);
    if (sub == "render") return skarn::render(subArgc, subArgv);
    if (sub == "cat") return skarn::cat(subArgc, subArgv);
    if (sub == "eval") return skarn::eval(subArgc, subArgv);
    if (sub == "list") return skarn::list(subArgc, subArgv);
    if (sub.starts_with('-')) return skarn::usageError("", "unknown option " + std::string(sub));
    return skarn::usageError("", "unknown subcommand " + std::string(sub));
}
