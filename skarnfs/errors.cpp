/*
 * Gives program errors a printable name and turns a failed filesystem operation into the negative
 * errno that FUSE callbacks return.
 */
#include "skfs/errors.hpp"

#include <cerrno>

namespace skfs {

std::string_view programErrorName(ProgramError e) noexcept {
    switch (e) {
    case ProgramError::InvalidArguments: return "InvalidArguments";
    case ProgramError::NoExecutableName: return "NoExecutableName";
    case ProgramError::MountFailed: return "MountFailed";
    case ProgramError::FailedToInstallSignalHandlers: return "FailedToInstallSignalHandlers";
    case ProgramError::Explained: return "Explained";
    }
    return "Unexpected";
}

// The operation alone decides; the error is ignored, so a failed readdir gives -ENOMEM whatever
// its cause.
int errnoFor(Operation op, sk::Error) noexcept {
    switch (op) {
    case Operation::getattr:
    case Operation::access:
    case Operation::flush:
    case Operation::release: return -EIO;
    case Operation::readdir: return -ENOMEM;
    case Operation::open: return -EPERM;
    }
    return -EIO;
}

}  // namespace skfs
