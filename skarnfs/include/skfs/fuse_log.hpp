#pragma once

#include <cstdarg>

#include <fuse_log.h>

namespace skfs {

// Routes FUSE's own messages into the log under the "[FUSE] " scope.
// Messages longer than 1023 characters are replaced by one error line.
void fuseLogFn(enum fuse_log_level level, const char* fmt, va_list ap);

}  // namespace skfs
