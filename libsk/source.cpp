#include "sk/source.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

#include "sk/fd.hpp"
#include "sk/paths.hpp"

namespace sk {

namespace {

// A read buffer grows by doubling from at least this size when the file
// turns out longer than its status said.
inline constexpr std::size_t kMinGrowth = 4096;

// Grows `buf` to `n` bytes and has `fill(room, n - old size)` write the new
// part, keeping only the bytes it reports written. The new part is never
// zero-filled first: a big file is written once, by the kernel's copy.
// `fill` must not throw.
template <class F>
void growInto(Bytes& buf, std::size_t n, F&& fill) {
    const std::size_t old = buf.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
    buf.resize_and_overwrite(n, [&](char* p, std::size_t) noexcept { return old + fill(p + old, n - old); });
#else
    buf.resize(n);
    buf.resize(old + fill(buf.data() + old, n - old));
#endif
}

}  // namespace

Result<Bytes> resolveSource(Allocator alloc, std::string_view root, std::string_view stored,
                            const MountGuard* guard) {
    Bytes path = resolvePath(alloc, {root, stored});
    if (path.size() >= kMaxPath) return fail(Error::NameTooLong);
    // Opening a file of our own mount would wait for the one loop that is
    // busy with this very request.
    SK_TRY(checkOutsideMount(guard, path));
    return path;
}

Result<struct stat> statSource(const char* path) noexcept {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path, &st, 0) != 0) return fail(errorFromStatErrno(errno));
    return st;
}

Result<std::uint32_t> readSource(const char* path, Bytes& buf, struct stat* status) {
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
    std::size_t want = static_cast<std::size_t>(size) + 1;
    for (;;) {
        int read_errno = 0;
        bool at_end = false;
        growInto(buf, want, [&](char* room, std::size_t n) noexcept {
            std::size_t got = 0;
            while (got < n) {
                const ssize_t r = ::read(fd.get(), room + got, n - got);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    read_errno = errno;
                    break;
                }
                if (r == 0) {
                    at_end = true;
                    break;
                }
                got += static_cast<std::size_t>(r);
            }
            return got;
        });
        if (read_errno != 0) return fail(errorFromOpenErrno(read_errno));
        if (at_end) break;
        // Full: the file is longer than its status said.
        if (buf.size() > buf.max_size() / 2) return fail(Error::OutOfMemory);
        want = std::max(buf.size() * 2, kMinGrowth);
    }
    if (status) *status = st;
    return static_cast<std::uint32_t>(st.st_mode);
}

std::int64_t wallClockNs() noexcept {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

}  // namespace sk
