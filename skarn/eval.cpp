// skarn eval: code sent to a running mount, and why it failed.
//
// The mount runs the code when the eval file is closed and reports a
// failure only as the close's error; the reason is in the mount's log. When
// the mount keeps its last log lines in _skfs/log, the lines that came after
// the ones there before the code was sent are the eval's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sk/fd.hpp"
#include "sk/log.hpp"
#include "skarn.hpp"

namespace skarn {

namespace {

constexpr std::string_view kLogPath = "_skfs/log";

// The whole of `path`, or nothing when it cannot be read.
std::optional<std::string> slurp(const std::string& path) {
    sk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// What `after` holds past the end of `before`: the log keeps its last lines
// only, so the old text may have lost lines at its front; the new lines
// follow the last line `before` had.
std::string_view added(std::string_view before, std::string_view after) {
    if (before.empty()) return after;
    if (after.starts_with(before)) return after.substr(before.size());
    std::string_view last = before;
    if (last.ends_with('\n')) last.remove_suffix(1);
    last = last.substr(last.rfind('\n') == std::string_view::npos ? 0 : last.rfind('\n') + 1);
    const std::string line = std::string(last) + "\n";
    // The first line of `after` may be the last one of `before`.
    std::size_t at = std::string_view::npos;
    if (after.starts_with(line)) at = 0;
    if (const std::size_t found = after.rfind("\n" + line); found != std::string_view::npos) at = found + 1;
    if (at == std::string_view::npos) return after;
    return after.substr(at + line.size());
}

}  // namespace

int eval(int argc, char** argv) {
    const auto args = parseArgs("eval", argc, argv, false);
    if (!args) return kUsage;
    if (args->help) return writeAll(1, *helpText("eval")) ? kOk : kFailed;
    if (args->positionals.empty() || args->positionals.size() > 2)
        return usageError("eval", "eval takes a MOUNTPOINT and at most one CODE");
    const std::string& given = args->positionals[0];

    char real[PATH_MAX];
    if (!::realpath(given.c_str(), real)) {
        sk::log::err("{s}: {s}", given, std::strerror(errno));
        return kUsage;
    }
    const auto m = mountOf(real);
    if (!m || m->mountpoint != real || !isSkarnfsMount(*m)) {
        sk::log::err("{s} is not a skarnfs mount", given);
        return kUsage;
    }
    if (const long owner = mountOwner(*m); owner >= 0 && owner != static_cast<long>(::getuid())) {
        sk::log::err("{s} is the skarnfs mount of user {}; only that user can send it eval code", given, owner);
        return kUsage;
    }

    std::string code;
    if (args->positionals.size() == 2) {
        code = args->positionals[1];
    } else {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                sk::log::err("reading the code from standard input: {s}", std::strerror(errno));
                return kFailed;
            }
            if (n == 0) break;
            code.append(buf, static_cast<std::size_t>(n));
        }
    }

    const std::string root = m->mountpoint;
    const std::string logPath = root + "/" + std::string(kLogPath);
    const std::optional<std::string> before = slurp(logPath);

    sk::Fd fd(::open((root + "/" + std::string(sk::kEvalPath)).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        sk::log::err("opening {s}/{s}: {s}", given, sk::kEvalPath, std::strerror(errno));
        return errno == EACCES ? kUsage : kFailed;
    }
    bool ok = writeAll(fd.get(), code);
    int err = errno;
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return kOk;

    sk::log::err("the eval code failed ({s})", std::strerror(err));
    const std::optional<std::string> after = before ? slurp(logPath) : std::nullopt;
    if (after) {
        const std::string_view lines = added(*before, *after);
        if (!lines.empty()) {
            writeAll(2, lines);
            if (!lines.ends_with('\n')) writeAll(2, "\n");
        } else {
            sk::log::err("{s} shows no line of it", kLogPath);
        }
    } else {
        sk::log::err("the reason is in the log of the skarnfs process that serves {s}", given);
    }
    return kFailed;
}

}  // namespace skarn
