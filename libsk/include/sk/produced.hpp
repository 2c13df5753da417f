// What producing a declared file gives: the one result of a copy or a render.
#pragma once

#include <cstdint>
#include <optional>

#include "sk/alloc.hpp"
#include "sk/script_state.hpp"

namespace sk {

// The mode of a rendered file whose template does not set one.
inline constexpr std::uint32_t kDefaultMode = 0644;

// What getattr reports for a declared file: size and permission bits, and
// in the rendered-size mode its modification and change times (nanoseconds
// since 1970; 0 in the zero-size mode). In the rendered-size mode a
// template's `rendering` tells its bytes apart: equal bytes, equal value
// (0 for a copy, and in the zero-size mode), so that equal attributes mean
// equal bytes as far as anything here can tell.
struct FileMeta {
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    std::uint64_t rendering = 0;
    bool operator==(const FileMeta&) const = default;
};

// The produced bytes of one declared file and its mode. For a copied source
// the mode is the source's whole mode word (type and permission bits); for a
// rendered template it is the template's permission bits (0644 by default).
// In the rendered-size mode `meta` is what attributes() reports of exactly
// these bytes (its size their length); unset in the zero-size mode.
struct ProducedFile {
    Bytes content;
    std::uint32_t mode = kDefaultMode;
    std::optional<FileMeta> meta;
};

// Where the site stands, as one who keeps or told something of its paths
// compares it: the epoch (see Site::epoch) and the size mode.
struct SiteNow {
    std::uint64_t epoch = 0;
    SizesMode sizes = SizesMode::zero;
    bool rendered() const noexcept { return sizes == SizesMode::rendered; }
};

}  // namespace sk
