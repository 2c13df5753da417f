/*
 * Turns FUSE's log messages into lines of the program's own log. fuseLogFn formats a message, maps
 * its level and hands it to one shared FuseLines, which collects pieces until a newline completes
 * a line. Text without a newline waits there for more text or for flushFuseLog.
 */
#include "skfs/fuse_log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace skfs {

namespace {

FuseLines g_fuseLog;

}  // namespace

void FuseLines::add(sk::log::Level level, std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view piece = text.substr(0, nl);
        // A piece that fits a line of its own is not split across two.
        if (len_ + piece.size() > sizeof buf_ && piece.size() <= sizeof buf_) flush();
        // An info piece followed by an err piece on the same line is logged as err.
        if (!piece.empty()) {
            // Levels order from the most severe (err) down.
            if (len_ == 0 || level < level_) level_ = level;
        }
        while (!piece.empty()) {
            // A piece longer than the buffer goes out in chunks; flush leaves level_ alone, so
            // they share one level.
            if (len_ == sizeof buf_) flush();
            const std::size_t n = std::min(piece.size(), sizeof buf_ - len_);
            std::memcpy(buf_ + len_, piece.data(), n);
            len_ += n;
            piece.remove_prefix(n);
        }
        if (nl == std::string_view::npos) return;
        flush();
        text.remove_prefix(nl + 1);
    }
}

void FuseLines::flush() noexcept {
    if (len_ == 0) return;
    sk::log::logFn(level_, sk::log::Scope::fuse, "{s}", {sk::log::Arg(std::string_view(buf_, len_))});
    len_ = 0;
}

void fuseLogFn(enum fuse_log_level level, const char* fmt, va_list ap) {
    char buf[kFuseLineMax + 1];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    // vsnprintf returns the length the text needed, so sizeof buf or more means it was cut; such a
    // message is dropped.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        sk::log::err("failed to format FUSE log message, output might be missing!");
        return;
    }
    sk::log::Level mapped;
    switch (level) {
    case FUSE_LOG_EMERG:
    case FUSE_LOG_ALERT:
    case FUSE_LOG_CRIT:
    case FUSE_LOG_ERR: mapped = sk::log::Level::err; break;
    case FUSE_LOG_WARNING: mapped = sk::log::Level::warn; break;
    case FUSE_LOG_NOTICE:
    case FUSE_LOG_INFO: mapped = sk::log::Level::info; break;
    default: return;  // debug output is never written
    }
    g_fuseLog.add(mapped, std::string_view(buf, static_cast<std::size_t>(n)));
}

void flushFuseLog() noexcept { g_fuseLog.flush(); }

}  // namespace skfs
