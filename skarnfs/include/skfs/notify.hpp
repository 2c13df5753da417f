// Readiness for a service manager: the datagram protocol of sd_notify(3).
//
// A manager that wants to know when a service is ready (systemd's
// Type=notify) names a Unix datagram socket in the environment variable
// NOTIFY_SOCKET: a file system path, or an abstract address written with a
// leading '@'. The service sends one datagram per message, lines of
// VARIABLE=value. skarnfs sends READY=1 once the tree is mounted and the skarn
// file has run, and STOPPING=1 when its loop has ended. Without NOTIFY_SOCKET
// nothing happens; a message that cannot be sent costs one warning in the
// log and never ends the run.
#pragma once

#include <string_view>

namespace skfs::notify {

// Sends `message` as one datagram to the socket that `address` names (a path
// starting with '/', or '@' for the abstract namespace). Returns 0, or the
// errno of the failure (EAFNOSUPPORT for any other form of address,
// ENAMETOOLONG when it does not fit a socket address).
int sendTo(std::string_view address, std::string_view message) noexcept;

// Sends `message` to the socket in NOTIFY_SOCKET, when that is set and not
// empty; logs a warning when that fails.
void send(std::string_view message) noexcept;

// The tree is mounted and the skarn file has run.
inline void ready() noexcept { send("READY=1"); }
// The loop has ended; the mount is going away.
inline void stopping() noexcept { send("STOPPING=1"); }

}  // namespace skfs::notify
