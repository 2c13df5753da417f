// The errno that each typed operation answers for a failure of the engine:
// decided here, in one place, instead of at each call site.
#pragma once

#include <cstdint>

#include "sk/error.hpp"

namespace skfs {

// The operations that pass an engine failure on to the kernel.
enum class Operation : std::uint8_t {
    getattr,  // the attributes of a declared file
    access,   // the attributes, for the execute bits
    readdir,  // a listing
    open,     // producing a declared file
    flush,    // eval code run at a close
    release,  // eval code run at the release
};

// The negative errno for `e` failing `op`: -EIO for attributes and eval
// code (close(2) passes it on), -ENOMEM for a listing (a path too long to
// be listed), -EPERM for an open whose file cannot be produced, whatever
// the error.
int errnoFor(Operation op, sk::Error e) noexcept;

}  // namespace skfs
