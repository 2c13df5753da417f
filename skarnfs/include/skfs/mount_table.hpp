// What the program learns about its own mount without ever touching it:
// from the system's table of mounts (/proc/self/mountinfo) and from the
// FUSE device.
//
// A mount's ID and its device number are both given out again once the
// mount is gone. While our filesystem exists (the connection stands, or the
// mount is still in place) nobody else can have them; after that only a new
// mount at the same place that got both numbers again could pass for ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skfs {

// One mount, as the table shows it.
struct MountRecord {
    long id = -1;            // the mount's ID, unique while it exists
    std::string device;      // "MAJOR:MINOR" of its filesystem; MINOR numbers a FUSE connection
    std::string mountpoint;  // where it is now, escapes decoded
    std::string fstype;      // "fuse", "fuse.NAME", ...
};

// The topmost FUSE mount at exactly `mountpoint` (a canonical absolute
// path), or nothing.
std::optional<MountRecord> findFuseMountAt(std::string_view mountpoint);

// The mount with the ID and device of `record`, with its present mount point
// (it moves with a renamed parent directory); or nothing.
std::optional<MountRecord> findMountAgain(const MountRecord& record);

// Whether the table still holds `record`: same ID, device and mount point.
bool stillMounted(const MountRecord& record);

// The file that counts the requests waiting on the FUSE connection of
// `record`: /sys/fs/fuse/connections/MINOR/waiting; empty when the device
// is not "MAJOR:MINOR".
std::string waitingCounterOf(const MountRecord& record);

// How the connection on the FUSE device `fd` stands once the loop has
// returned: still connected (the loop ended for a signal or by fuse_exit),
// aborted, when the kernel says so (only a filesystem that asked for it at
// start-up is told), or ended otherwise: unmounted, or aborted without
// saying so. Waits up to `waitMs` milliseconds for the end of a connection
// that is still being taken down: the loop can see the end of a lazily
// unmounted filesystem a moment before the device shows it.
enum class Connection { connected, aborted, ended };
Connection connectionState(int fd, int waitMs) noexcept;

// Decodes the "\ooo" escapes of a mountinfo field (space, tab, newline,
// backslash).
std::string decodeMountinfoField(std::string_view field);

}  // namespace skfs
