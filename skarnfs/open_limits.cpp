#include "skfs/open_limits.hpp"

#include <algorithm>

#include "sk/log.hpp"
#include "skfs/filesystem.hpp"

namespace skfs {

void raiseBackgroundLimits(struct fuse_conn_info* conn) noexcept {
    conn->max_background = std::max(conn->max_background, kMaxBackground);
    conn->congestion_threshold = std::max(conn->congestion_threshold, kCongestionThreshold);
}

void noteTableFull(FileSystem& fs) noexcept {
    if (fs.full_logged) return;
    fs.full_logged = true;
    const std::size_t others = fs.foreign_open;
    sk::log::err(
        "all {} open-file slots are taken ({} by the mounting user, {} by other users): opens fail with ENFILE "
        "until files are closed",
        kMaxOpenFiles, kMaxOpenFiles - others, others);
}

void noteSlotFreed(FileSystem& fs) noexcept {
    if (!fs.full_logged) return;
    const auto held = static_cast<std::size_t>(
        std::count_if(fs.handles.begin(), fs.handles.end(), [](const auto& h) { return h.has_value(); }));
    if (held <= kMaxOpenFiles / 4 * 3) fs.full_logged = false;
}

}  // namespace skfs
