// fuse_probe: exits 0 when this process can mount a FUSE filesystem, or
// prints why not on standard output and exits 77, the status that tells
// CTest a test was skipped. The package scripts run it before they mount
// (tests/pkg/lib.sh, require_fuse).
#include <cstdio>

#include "fuse_usable.hpp"

int main() {
    if (auto reason = fuse_usable::unavailableReason()) {
        std::printf("%s\n", reason->c_str());
        return 77;
    }
    return 0;
}
