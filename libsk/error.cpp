/*
 * Maps errno values to Error by the kind of call that failed, as one number can need different
 * answers. Each function takes the value as an argument, so a caller can save errno before cleanup
 * overwrites it. Numbers without a case become Unexpected.
 */
#include "sk/error.hpp"

#include <cerrno>

namespace sk {

Error errorFromOpenErrno(int err) noexcept {
    switch (err) {
    case ENOENT: return Error::FileNotFound;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    // The kernel's ENOMEM stays apart from OutOfMemory, which catchOom gives for a std::bad_alloc.
    case ENOMEM: return Error::SystemResources;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case ENXIO:
    case ENODEV: return Error::NoDevice;
    case EAGAIN: return Error::WouldBlock;
    case EIO: return Error::InputOutput;
    case EFBIG:
    case EOVERFLOW: return Error::FileTooBig;
    default: return Error::Unexpected;
    }
}

Error errorFromStatErrno(int err) noexcept {
    switch (err) {
    case EACCES:
    case EPERM: return Error::AccessDenied;
    case ENOENT:
    // For "a/b" where "a" is a regular file, stat fails with ENOTDIR: that counts as absent here,
    // but as NotDir when opening.
    case ENOTDIR: return Error::FileNotFound;
    case ENOMEM: return Error::SystemResources;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ELOOP: return Error::SymLinkLoop;
    default: return Error::Unexpected;
    }
}

Error errorFromWriteErrno(int err) noexcept {
    switch (err) {
    case EPIPE: return Error::BrokenPipe;
    case EBADF: return Error::NotOpenForWriting;
    case ENOSPC: return Error::NoSpaceLeft;
    case EDQUOT: return Error::DiskQuota;
    case EFBIG: return Error::FileTooBig;
    case EIO: return Error::InputOutput;
    case EAGAIN: return Error::WouldBlock;
    case EACCES:
    case EPERM: return Error::AccessDenied;
    default: return Error::Unexpected;
    }
}

}  // namespace sk
