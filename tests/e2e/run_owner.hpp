// Names that say which test process made a thing that outlives it when the
// process is killed: work directories, private mounts of the FUSE control
// filesystem, test users. Each name carries the process id of its maker, so
// that the clean-up run before the tests (tests/cleanup/stale_runs.cpp)
// removes only what a process that has ended left behind, never what a test
// running at the same time (in this or another build tree) still uses.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace e2e::owner {

// Work directories: kWorkPrefix + PID + "-" + six random characters.
inline constexpr std::string_view kTmp = "/tmp";
inline constexpr std::string_view kWorkPrefix = "skarnfs-e2e-";
// Private mounts of fusectl, when /sys/fs/fuse/connections has none.
inline constexpr std::string_view kFusectlPrefix = "skarnfs-fusectl-";
// Test users: kUserPrefix + PID + "x" + a digit (at most 32 characters).
inline constexpr std::string_view kUserPrefix = "skfstest";
// What the command line of a live maker contains.
inline constexpr std::string_view kMakerName = "e2e_tests";

// The process id in `name` right after `prefix` (followed by one of
// `ends`), or nothing when `name` is not of that form.
inline std::optional<pid_t> pidAfter(std::string_view name, std::string_view prefix, std::string_view ends) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || pid <= 0 || end == name.data() + name.size() || ends.find(*end) == std::string_view::npos)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// True while `pid` is a live process whose command line holds `maker`
// (a process id given out again to another program does not count).
inline bool alive(pid_t pid, std::string_view maker) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return false;
    const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return cmdline.find(maker) != std::string::npos;
}

}  // namespace e2e::owner
