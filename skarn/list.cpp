// skarn list: the declared files a mount would show, one path a line.
#include <string>

#include "skarn.hpp"

namespace skarn {

int list(int argc, char** argv) {
    const auto args = parseArgs("list", argc, argv, true);
    if (!args) return kUsage;
    if (args->help) return writeAll(1, *helpText("list")) ? kOk : kFailed;
    if (args->positionals.size() != 1) return usageError("list", "list takes one SKARNFILE");

    sk::SiteOptions options;
    options.offline = true;
    sk::SitePtr site = openSite(args->positionals[0], args->evals, options);
    if (!site) return pendingSignal() ? signalStatus(pendingSignal()) : kFailed;
    std::string out;
    for (const std::string& path : visibleFiles(*site)) out += path + "\n";
    return writeAll(1, out) ? kOk : kFailed;
}

}  // namespace skarn
