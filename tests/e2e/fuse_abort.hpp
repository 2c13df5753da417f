// Frees a mount whose filesystem no longer answers, for tests of cases that
// could hang: aborting the FUSE connection fails every request waiting for
// the filesystem (ENOTCONN), so the processes blocked in them go on and can
// be reaped, and the mount can be detached.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

// The minor number of the device of the topmost mount at `mountpoint`, which
// numbers its connection in /sys/fs/fuse/connections.
inline std::optional<unsigned> fuseConnectionOf(const std::string& mountpoint) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::optional<unsigned> found;
    while (std::getline(in, line)) {
        // id parent major:minor root mountpoint ...
        std::istringstream fields(line);
        std::string id, parent, dev, root, mnt;
        if (!(fields >> id >> parent >> dev >> root >> mnt)) continue;
        if (decodeMountinfoField(mnt) != mountpoint) continue;
        const auto colon = dev.find(':');
        if (colon == std::string::npos) continue;
        found = static_cast<unsigned>(std::stoul(dev.substr(colon + 1)));
    }
    return found;
}

// Writes 1 to the connection's abort file; false when there is no such
// mount or the file cannot be written.
inline bool abortFuseConnection(const std::string& mountpoint) {
    const auto minor = fuseConnectionOf(mountpoint);
    if (!minor) return false;
    std::ofstream abort("/sys/fs/fuse/connections/" + std::to_string(*minor) + "/abort");
    abort << "1\n";
    abort.flush();
    return static_cast<bool>(abort);
}

}  // namespace e2e
