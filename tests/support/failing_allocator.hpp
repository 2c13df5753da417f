// A test allocator that forwards to the C heap until it is told to fail, so
// that tests can drive every out-of-memory path, and counts what it hands out.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

#include "sk/alloc.hpp"

namespace sk {

class FailingAllocator final : public std::pmr::memory_resource {
public:
    // Fail every allocation after `n` more have succeeded (n = 0: fail the next).
    void failAfter(long n) noexcept { remaining_ = n; }
    void neverFail() noexcept { remaining_ = -1; }
    long allocations() const noexcept { return allocations_; }
    long outstanding() const noexcept { return outstanding_; }

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        if (remaining_ == 0) throw std::bad_alloc();
        if (remaining_ > 0) --remaining_;
        void* p = sk::heapAllocator()->allocate(bytes, align);
        ++allocations_;
        ++outstanding_;
        return p;
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        --outstanding_;
        sk::heapAllocator()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }

    long remaining_ = -1;
    long allocations_ = 0;
    long outstanding_ = 0;
};

}  // namespace sk
