#include "skfs/errors.hpp"

#include <cerrno>

namespace skfs {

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
