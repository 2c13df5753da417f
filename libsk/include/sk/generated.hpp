#pragma once

#include <cstdint>

#include "sk/alloc.hpp"

namespace sk {

// The produced bytes of one declared file and its mode. For a copied source
// the mode is the source's whole mode word (type and permission bits); for a
// rendered template it is the template's permission bits (0644 by default).
struct GeneratedFile {
    Bytes content;
    std::uint32_t mode = 0644;
};

}  // namespace sk
