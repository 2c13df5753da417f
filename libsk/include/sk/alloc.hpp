// The allocator handle that owners of memory are given explicitly.
//
// Allocation goes through std::pmr::memory_resource so that the standard
// containers can use it. A resource reports exhaustion by throwing
// std::bad_alloc, which travels up to one of the boundaries: a native
// function called from Lua (luaFunc), the runner of user chunks, the site's
// operations and the FUSE shims. Only those turn it into
// Error::OutOfMemory, with catchOom(), so the exception never leaves a
// native function called from Lua or a FUSE callback.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "sk/error.hpp"

namespace sk {

using Allocator = std::pmr::memory_resource*;

// An owned byte string (may hold NUL bytes) that allocates from an Allocator.
using Bytes = std::pmr::string;

// The C heap (malloc and free), the allocator of the running program.
Allocator heapAllocator() noexcept;

// Runs `f` and turns a std::bad_alloc thrown from it into OutOfMemory.
// `f` returns a Result<T> (or Status).
template <class F>
auto catchOom(F&& f) noexcept -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace sk
