// File descriptors: the one owner type and the one write-all loop.
#pragma once

#include <string_view>
#include <utility>

namespace sk {

// Owns one open file descriptor; -1 owns nothing. Closing never retries on
// EINTR: on Linux the descriptor is released even when close reports it, and
// a retry could close a descriptor that another open has been given since.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR. Returns 0,
// or the errno of the first failed write. Async-signal-safe.
int writeAll(int fd, std::string_view data) noexcept;

}  // namespace sk
