/*
 * Sends a message as one datagram to the Unix socket named in NOTIFY_SOCKET: send reads the
 * variable and logs a failure, while sendTo builds the address, opens a socket for that message
 * alone and returns 0 or an errno value.
 */
#include "skfs/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "sk/log.hpp"

namespace skfs::notify {

int sendTo(std::string_view address, std::string_view message) noexcept {
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (address.empty() || (address.front() != '/' && address.front() != '@')) return EAFNOSUPPORT;
    // A path is passed with its terminating NUL; an abstract name is exactly
    // its bytes after the leading NUL that replaces the '@'.
    const bool abstract = address.front() == '@';
    // "/run/n" uses 7 bytes, the NUL coming from the zeroed sa, and "@n" uses 2.
    const std::size_t used = abstract ? address.size() : address.size() + 1;
    if (used > sizeof sa.sun_path) return ENAMETOOLONG;
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (abstract) sa.sun_path[0] = '\0';
    // Passing the whole struct's size would make the trailing zeros part of an abstract name and
    // so address a different socket.
    const auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + used);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int err = 0;
    for (;;) {
        const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const struct sockaddr*>(&sa), len);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    ::close(fd);
    return err;
}

void send(std::string_view message) noexcept {
    const char* address = std::getenv("NOTIFY_SOCKET");
    // Unset or empty is no error: nothing is sent or logged.
    if (!address || !*address) return;
    if (const int err = sendTo(address, message))
        sk::log::warn("cannot tell the service manager {s} through NOTIFY_SOCKET={s}: {s}", message, address,
                      std::strerror(err));
}

}  // namespace skfs::notify
