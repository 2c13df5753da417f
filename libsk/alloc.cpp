/*
 * Serves memory from the C heap through a single shared memory resource, which reports exhaustion
 * by throwing std::bad_alloc.
 */
#include "sk/alloc.hpp"

#include <cstdlib>

namespace sk {

namespace {

class HeapResource final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        // Zero bytes become one because malloc(0) may return null; aligned_alloc gets a multiple
        // of align, so 100 at 64 becomes 128.
        void* p = align <= alignof(std::max_align_t) ? std::malloc(bytes ? bytes : 1)
                                                     : std::aligned_alloc(align, (bytes + align - 1) / align * align);
        if (!p) throw std::bad_alloc();
        return p;
    }
    void do_deallocate(void* p, std::size_t, std::size_t) override { std::free(p); }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

}  // namespace

Allocator heapAllocator() noexcept {
    static HeapResource heap;
    return &heap;
}

}  // namespace sk
