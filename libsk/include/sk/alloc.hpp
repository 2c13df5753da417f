// The allocator handle that owners of memory are given explicitly.
//
// Allocation goes through std::pmr::memory_resource so that the standard
// containers can use it. A resource reports exhaustion by throwing
// std::bad_alloc; the code that owns a Result boundary turns that into
// Error::OutOfMemory with catchOom(), so the exception never leaves a native
// function called from Lua or a FUSE callback.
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

// A resource that forwards to the C heap until it is told to fail. Tests use
// it to drive every out-of-memory path.
class FailingAllocator final : public std::pmr::memory_resource {
public:
    // Fail every allocation after `n` more have succeeded (n = 0: fail the next).
    void failAfter(long n) noexcept { remaining_ = n; }
    void neverFail() noexcept { remaining_ = -1; }
    long allocations() const noexcept { return allocations_; }
    long outstanding() const noexcept { return outstanding_; }

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

    long remaining_ = -1;
    long allocations_ = 0;
    long outstanding_ = 0;
};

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
