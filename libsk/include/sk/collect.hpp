// Giving the memory of large renders back. Lua's collector runs when the
// interpreter allocates, paced by what the heap held after its last cycle,
// so the garbage that one large render leaves (the strings it built, the
// strings handed to and returned by a post-processor) would otherwise stay
// resident until enough later allocations come along.
#pragma once

#include <cstddef>

struct lua_State;

namespace sk {

// Lua garbage that is worth a full collection of its own.
inline constexpr std::size_t kLargeGarbage = std::size_t{16} << 20;

// What the Lua heap holds, in bytes.
std::size_t luaHeapBytes(lua_State* L) noexcept;

// A full collection, in a protected call and an interrupt scope of its own
// (finalisers are user code): an error that a finaliser raises ends the
// collection's call and is dropped. The stack is left as it was.
void collectGarbage(lua_State* L) noexcept;

// Collects fully when the heap grew from `before` bytes by at least
// kLargeGarbage and by at least half of `before`, and again while a cycle
// gives back a quarter of kLargeGarbage or more (each cycle halves LuaJIT's
// string buffer, which a large string built by a render leaves as large);
// a smaller growth is left to the collector's own pace, since a full cycle
// of a large heap would cost more than it gives back. Returns whether it
// collected.
bool collectLargeGarbage(lua_State* L, std::size_t before) noexcept;

// A buffer of this capacity or more is worth a trim of the C heap once it
// is freed.
inline constexpr std::size_t kTrimAfter = std::size_t{1} << 20;

// Hands the free pages of the C heap back to the system (malloc_trim).
// malloc serves a large buffer from its heap rather than from a mapping of
// its own once a larger one was freed, and then keeps the pages when the
// buffer is freed: without a trim they stay resident.
void trimHeap() noexcept;

}  // namespace sk
