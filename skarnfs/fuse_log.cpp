#include "skfs/fuse_log.hpp"

#include <cstdio>

#include "sk/log.hpp"

namespace skfs {

void fuseLogFn(enum fuse_log_level level, const char* fmt, va_list ap) {
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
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
    sk::log::logFn(mapped, sk::log::Scope::fuse, "{s}",
                   {sk::log::Arg(std::string_view(buf, static_cast<std::size_t>(n)))});
}

}  // namespace skfs
