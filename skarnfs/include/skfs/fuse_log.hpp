// FUSE's own messages as log lines under the "[FUSE] " scope.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

#include <fuse_log.h>

#include "sk/log.hpp"

namespace skfs {

// Longest line that FUSE text gives: longer text is cut into lines of this
// many characters.
inline constexpr std::size_t kFuseLineMax = 1023;

// Turns a stream of FUSE text into log lines of the "[FUSE] " scope, one per
// line of text: a newline ends a line (and is not written), pieces of one
// line that arrive separately are joined, several lines in one piece give
// several log lines, and empty lines are dropped. A joined line takes the
// most severe level of its pieces. A line is written when its newline
// arrives, or by flush().
class FuseLines {
public:
    void add(sk::log::Level level, std::string_view text) noexcept;
    // Writes the unfinished line, if any.
    void flush() noexcept;

private:
    char buf_[kFuseLineMax];
    std::size_t len_ = 0;
    sk::log::Level level_ = sk::log::Level::info;
};

// The callback for fuse_set_log_func: FUSE's messages, through one
// FuseLines. A message that does not fit 1023 characters once formatted is
// replaced by one error line.
void fuseLogFn(enum fuse_log_level level, const char* fmt, va_list ap);

// Writes the line that FUSE's messages left unfinished. Called whenever a
// FUSE call returns, so that the line comes out before the program's next.
void flushFuseLog() noexcept;

}  // namespace skfs
