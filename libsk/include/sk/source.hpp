// Source files: the one place where a declared source path becomes a path
// of the file system, and the one reader of a source's bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include <sys/stat.h>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/mount_guard.hpp"

namespace sk {

// `stored` resolved lexically against `root` (the skarn file's directory;
// an absolute `stored` stands alone). Fails with NameTooLong when the result
// does not fit a path buffer (kMaxPath), and with the error of `guard`
// (see checkOutsideMount) when it leads into the mounted tree itself.
// Throws std::bad_alloc.
Result<Bytes> resolveSource(Allocator alloc, std::string_view root, std::string_view stored,
                            const MountGuard* guard);

// The status of the file at `path` (NUL-terminated), following links.
// Fails with the stat error.
Result<struct stat> statSource(const char* path) noexcept;

// A time of a status in nanoseconds since 1970.
inline std::int64_t nanoseconds(const struct timespec& t) noexcept {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
// The wall clock now, in nanoseconds since 1970.
std::int64_t wallClockNs() noexcept;

// Reads the whole regular file at `path` into `buf` (emptied first) and
// returns its mode word. `buf` is sized from the file's status, so a file
// read into an empty buffer costs one allocation of its size (plus one byte)
// and one copy, the kernel's. The file is opened without blocking: a FIFO or
// a device would block the request loop or never end, so those fail with
// NotRegularFile (a directory with IsDir). Other failures: the open, status
// or read error. Throws std::bad_alloc.
Result<std::uint32_t> readSource(const char* path, Bytes& buf, struct stat* status = nullptr);

}  // namespace sk
