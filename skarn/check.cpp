// skarn check: every declared file produced once, each failure reported
// once, one summary line.
#include <string>

#include "skarn.hpp"

namespace skarn {

int check(int argc, char** argv) {
    const auto args = parseArgs("check", argc, argv, true);
    if (!args) return kUsage;
    if (args->help) return writeAll(1, *helpText("check")) ? kOk : kFailed;
    if (args->positionals.size() != 1) return usageError("check", "check takes one SKARNFILE");

    sk::SiteOptions options;
    options.offline = true;
    sk::SitePtr site = openSite(args->positionals[0], args->evals, options);
    if (!site) return pendingSignal() ? signalStatus(pendingSignal()) : kFailed;

    std::size_t ok = 0;
    std::string failed;
    const std::vector<std::string> files = visibleFiles(*site);
    for (const std::string& path : files) {
        // Tested before each file, so a signal stops the run without starting on the files that
        // remain.
        if (pendingSignal()) break;
        if (produceLogged(*site, path)) {
            ++ok;
        } else {
            failed += "failed: " + path + "\n";
        }
    }
    // An interrupted run prints no summary, because the files never reached would otherwise be
    // counted as failed below.
    if (pendingSignal()) return signalStatus(pendingSignal());
    // Exact only because the loop went through every path: with 5 files and 3 produced, `bad` is
    // 2.
    const std::size_t bad = files.size() - ok;
    std::string out = failed;
    out += std::to_string(files.size()) + (files.size() == 1 ? " file: " : " files: ") + std::to_string(ok) +
           " ok, " + std::to_string(bad) + " failed\n";
    // The failed paths and the summary go out together at the end, and a summary that cannot be
    // written fails the command even when each file was fine.
    if (!writeAll(1, out)) return kFailed;
    return bad == 0 ? kOk : kFailed;
}

}  // namespace skarn
