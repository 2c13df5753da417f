#include "sk/source.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "sk/fd.hpp"
#include "sk/mount_guard.hpp"
#include "sk/paths.hpp"

namespace sk {

namespace {

// A read buffer grows by doubling from at least this size when the file
// turns out longer than its status said.
inline constexpr std::size_t kMinGrowth = 4096;

}  // namespace

Result<Bytes> resolveSource(Allocator alloc, std::string_view root, std::string_view stored) {
    Bytes path = resolvePath(alloc, {root, stored});
    if (path.size() >= kMaxPath) return fail(Error::NameTooLong);
    // Opening a file of our own mount would wait for the one loop that is
    // busy with this very request.
    SK_TRY(checkOutsideMount(path));
    return path;
}

Result<struct stat> statSource(const char* path) noexcept {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path, &st, 0) != 0) return fail(errorFromStatErrno(errno));
    return st;
}

Result<std::uint32_t> readSource(const char* path, Bytes& buf) {
    buf.clear();
    // O_NONBLOCK: opening a FIFO that has no writer must not stall the one
    // request loop. It has no effect on the regular files that get read.
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(errorFromOpenErrno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errorFromStatErrno(errno));
    if (S_ISDIR(st.st_mode)) return fail(Error::IsDir);
    if (!S_ISREG(st.st_mode)) return fail(Error::NotRegularFile);

    // The size is only a hint (the file may grow or shrink while it is
    // read); one byte more than it lets the final zero-length read land
    // without growing the buffer.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= buf.max_size()) return fail(Error::OutOfMemory);
    buf.resize(static_cast<std::size_t>(size) + 1);
    std::size_t len = 0;
    for (;;) {
        if (len == buf.size()) {
            if (buf.size() > buf.max_size() / 2) return fail(Error::OutOfMemory);
            buf.resize(std::max(buf.size() * 2, kMinGrowth));
        }
        const ssize_t n = ::read(fd.get(), buf.data() + len, buf.size() - len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errorFromOpenErrno(errno));
        }
        if (n == 0) break;
        len += static_cast<std::size_t>(n);
    }
    buf.resize(len);
    return static_cast<std::uint32_t>(st.st_mode);
}

}  // namespace sk
