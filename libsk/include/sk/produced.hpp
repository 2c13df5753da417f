// What producing a declared file gives: the one result of a copy or a render.
#pragma once

#include <cstdint>

#include "sk/alloc.hpp"
#include "sk/script_state.hpp"

namespace sk {

// The mode of a rendered file whose template does not set one.
inline constexpr std::uint32_t kDefaultMode = 0644;

// The produced bytes of one declared file and its mode. For a copied source
// the mode is the source's whole mode word (type and permission bits); for a
// rendered template it is the template's permission bits (0644 by default).
struct ProducedFile {
    Bytes content;
    std::uint32_t mode = kDefaultMode;
};

// Where the site stands, as one who keeps or told something of its paths
// compares it: the epoch (see Site::epoch) and the size mode.
struct SiteNow {
    std::uint64_t epoch = 0;
    SizesMode sizes = SizesMode::zero;
    bool rendered() const noexcept { return sizes == SizesMode::rendered; }
};

}  // namespace sk
