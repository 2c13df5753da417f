// How a site is run, besides its skarn file: what the program around it
// allows the Lua code to reach.
#pragma once

#include <string>

namespace sk {

class MountGuard;

struct SiteOptions {
    // What keeps every source and every path Lua opens out of the mounted
    // tree (see sk/mount_guard.hpp); null: nothing is refused. Not owned.
    const MountGuard* guard = nullptr;
    // No mount and no life beyond producing the files: the `skarn` program.
    // Features that start processes or keep state between runs read this and
    // then start nothing (sk.spawn logs what it did not start) and write no
    // files of their own (sk.keepOptions reads the saved options but never
    // saves them).
    bool offline = false;
    // The absolute path of the tree the files appear in, for sk.mountpoint:
    // the mount point, the directory `skarn render` writes, or empty (nil to
    // Lua) when the files go nowhere in particular.
    std::string mountpoint;
};

}  // namespace sk
