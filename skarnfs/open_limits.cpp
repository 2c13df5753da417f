/*
 * Raises FUSE's background request limits and logs a full open-file table once per episode, with
 * the mount's full_logged flag linking noteTableFull to noteSlotFreed.
 */
#include "skfs/open_limits.hpp"

#include <algorithm>

#include "sk/log.hpp"
#include "skfs/mount.hpp"

namespace skfs {

void raiseBackgroundLimits(struct fuse_conn_info* conn) noexcept {
    // A larger value already in conn is kept.
    conn->max_background = std::max(conn->max_background, kMaxBackground);
    conn->congestion_threshold = std::max(conn->congestion_threshold, kCongestionThreshold);
}

void noteTableFull(Mount& m) noexcept {
    if (m.full_logged) return;
    m.full_logged = true;
    const std::size_t others = m.foreign_open;
    sk::log::err(
        "all {} open-file slots are taken ({} by the mounting user, {} by other users): opens fail with ENFILE "
        "until files are closed",
        kMaxOpenFiles, kMaxOpenFiles - others, others);
}

void noteSlotFreed(Mount& m) noexcept {
    if (!m.full_logged) return;
    const auto held = static_cast<std::size_t>(
        std::count_if(m.files.begin(), m.files.end(), [](const OpenFile& f) { return f.isOpen(); }));
    // Waiting for a quarter to be free stops a table hovering near full from logging again and
    // again; dividing first rounds down, so 10 slots would give 6.
    if (held <= kMaxOpenFiles / 4 * 3) m.full_logged = false;
}

}  // namespace skfs
