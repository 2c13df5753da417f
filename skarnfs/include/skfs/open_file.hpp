// One open file of the mount: what it holds, who opened it, and the node it
// holds. The mount keeps kMaxOpenFiles of these; a FUSE
// file handle is the index of one.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "sk/alloc.hpp"
#include "sk/produced.hpp"

namespace skfs {

// The code collected from writes to the eval file since it last ran, with
// the process that opened the file.
struct EvalBuffer {
    sk::Bytes code;
    pid_t opener = 0;  // 0: not known, no close runs the code before the release
    bool ran = false;  // some code of this open ran already (an empty write list too)
};

// What an open file holds: a declared file's produced bytes, or eval code.
using FileBody = std::variant<sk::ProducedFile, EvalBuffer>;

inline constexpr std::size_t kMaxOpenFiles = 512;
// The most open files that users other than the owner may hold at once
// (with allow_other), so that they can never lock the owner out.
inline constexpr std::size_t kMaxForeignOpenFiles = kMaxOpenFiles / 2;

struct OpenFile {
    std::optional<FileBody> body;  // empty: the slot is free
    bool foreign = false;          // opened by a user other than the owner
    std::uint64_t node = 0;        // the node opened (0: not known)
    bool paged = false;            // read through the node's page cache: its rendering

    bool isOpen() const noexcept { return body.has_value(); }
    const sk::ProducedFile* produced() const noexcept {
        return body ? std::get_if<sk::ProducedFile>(&*body) : nullptr;
    }
    EvalBuffer* eval() noexcept { return body ? std::get_if<EvalBuffer>(&*body) : nullptr; }
};

}  // namespace skfs
