// skarn cat: one declared file's bytes on standard output.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "sk/log.hpp"
#include "skarn.hpp"

namespace skarn {

namespace {

// The edit distance between two paths, in bytes.
std::size_t distance(std::string_view a, std::string_view b) {
    // A single row of the edit-distance table is kept. Before pass i, row[j] holds the cost of
    // turning the first i - 1 bytes of `a` into the first j bytes of `b`. It starts as 0, 1, 2 and
    // so on, because an empty prefix needs j insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            // The three candidates drop a[i - 1], insert b[j - 1], or extend the diagonal, which
            // costs 1 only when the bytes differ. `up` saves the old row[j] before it is
            // overwritten, as the next column needs it for its diagonal. For "ab" against "ac" the
            // result is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// At most three declared paths nearest to `path`, nearest first.
std::string nearest(const std::vector<std::string>& files, std::string_view path) {
    std::vector<std::pair<std::size_t, const std::string*>> scored;
    // The pairs point into `files`, so the vector must not change while `scored` is in use.
    for (const std::string& f : files) scored.emplace_back(distance(f, path), &f);
    // Stable, so that paths at the same distance keep their order in `files`.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string out;
    for (std::size_t k = 0; k < scored.size() && k < 3; ++k) out += (k ? ", " : "") + *scored[k].second;
    return out;
}

}  // namespace

int cat(int argc, char** argv) {
    const auto args = parseArgs("cat", argc, argv, true);
    if (!args) return kUsage;
    if (args->help) return writeAll(1, *helpText("cat")) ? kOk : kFailed;
    if (args->positionals.size() != 2) return usageError("cat", "cat takes a SKARNFILE and a PATH");
    std::string path = args->positionals[1];
    // As a path of the mount would be written: "./a", "/a" and "a/" name "a".
    while (path.starts_with("./")) path.erase(0, 2);
    while (path.starts_with('/')) path.erase(0, 1);
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();

    sk::SiteOptions options;
    options.offline = true;
    sk::SitePtr site = openSite(args->positionals[0], args->evals, options);
    // A pending signal takes precedence over the plain failure status, so an interrupted load is
    // reported as such.
    if (!site) return pendingSignal() ? signalStatus(pendingSignal()) : kFailed;

    const std::vector<std::string> files = visibleFiles(*site);
    // The binary search relies on visibleFiles returning its paths in sorted order.
    if (!std::binary_search(files.begin(), files.end(), path)) {
        if (files.empty()) sk::log::err("'{s}' is not declared; the skarn file declares no file", path);
        else sk::log::err("'{s}' is not declared; nearest: {s}", path, nearest(files, path));
        return kUsage;
    }
    auto gen = produceLogged(*site, path);
    if (!gen) return pendingSignal() ? signalStatus(pendingSignal()) : kFailed;
    if (!writeAll(1, gen->content)) {
        sk::log::err("writing '{s}' to standard output: {s}", path, std::strerror(errno));
        return kFailed;
    }
    return kOk;
}

}  // namespace skarn
