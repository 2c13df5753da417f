// A bounded cache of compiled templates: the bytecode of compiled chunks
// that loaded, so that a later render of the same chunk skips LuaJIT's
// parse of its source.
//
// An entry is keyed by the exact chunk a fresh compile would load: the
// chunk name handed to Lua and the compiled Lua source, byte for byte. The
// literal table is not part of the key (the chunk names literals by index,
// and every render takes them from its own compile of the current text), so
// two templates that differ only in their literal text share an entry.
//
// The value is what lua_dump writes for the loaded chunk, debug information
// included (chunk name, line numbers, names of locals and upvalues). A hit
// is loaded from it: every render still gets a prototype and a closure of
// its own, with its own environment, and nested functions of one render
// never share anything with another's. Only chunks that loaded are stored,
// so a load error is always a fresh compile's. The cache holds no Lua
// object: nothing in it keeps a template object (or anything else) alive.
//
// The cache is a least-recently-used list bounded in entries and in bytes;
// the bytes counted are the capacity of each entry's key and bytecode plus
// kEntryOverhead for its list and index nodes. Chunks shorter than
// min_chunk bytes of Lua are left out: their parse costs little more than
// a lookup. A chunk is stored at its second miss, not its first: a table of
// `window` fingerprints remembers the chunks that missed lately, so that
// files opened once each (a backup, a grep over the whole tree) do not pay
// for storing chunks that nobody asks for again, nor push out those that
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sk/alloc.hpp"

namespace sk {

struct TemplateCacheLimits {
    std::size_t entries = 4096;
    std::size_t bytes = std::size_t{16} << 20;
    std::size_t min_chunk = 1024;
    // Fingerprints of recent misses (4 bytes each, allocated at the first
    // miss and not counted in `bytes`); 0 stores a chunk at its first miss.
    std::size_t window = 16384;
};

class TemplateCache {
public:
    // What each entry adds to its key and bytecode in the byte count: the
    // list node, the index node and its bucket, and malloc's bookkeeping of
    // the four blocks (checked against malloc's own count of the bytes in
    // use: a full cache of 3 KB templates counts slightly more than that).
    static constexpr std::size_t kEntryOverhead = 224;

    explicit TemplateCache(Allocator alloc, TemplateCacheLimits limits = {}) noexcept;
    TemplateCache(const TemplateCache&) = delete;
    TemplateCache& operator=(const TemplateCache&) = delete;

    // Whether a chunk of `chunk_size` bytes of Lua is looked up and stored.
    bool wants(std::size_t chunk_size) const noexcept { return chunk_size >= limits_.min_chunk && limits_.entries > 0; }

    // The bytecode stored for the chunk `code` named `name`, or null. A hit
    // becomes the most recently used entry. The bytes stay valid until the
    // cache next changes. On a miss, `*store` (when given) tells whether the
    // chunk is to be stored once loaded: it missed lately already (or the
    // window is 0); otherwise its miss is remembered.
    const Bytes* find(std::string_view name, std::string_view code, bool* store = nullptr) noexcept;

    // Stores `bytecode` for the chunk `code` named `name` (which must not be
    // there yet), dropping the least recently used entries to stay within
    // the limits. Stores nothing when the entry alone exceeds the byte
    // limit or memory runs out: a template that is not cached is simply
    // compiled again.
    void insert(std::string_view name, std::string_view code, std::string_view bytecode) noexcept;

    void clear() noexcept;

    std::size_t size() const noexcept { return lru_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    std::uint64_t hits() const noexcept { return hits_; }
    std::uint64_t misses() const noexcept { return misses_; }
    const TemplateCacheLimits& limits() const noexcept { return limits_; }
    Allocator allocator() const noexcept { return alloc_; }

private:
    struct Key {
        std::string_view name;
        std::string_view code;
        std::size_t hash;
        bool operator==(const Key& o) const noexcept { return name == o.name && code == o.code; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept { return k.hash; }
    };
    struct Entry {
        Bytes key;  // name, a NUL byte, then the code: the views of `Key` point here
        Bytes bytecode;
        std::size_t hash;
    };
    using List = std::pmr::list<Entry>;
    using Index = std::pmr::unordered_map<Key, List::iterator, KeyHash>;

    static Key makeKey(std::string_view name, std::string_view code) noexcept;
    bool missedBefore(std::size_t hash) noexcept;
    static std::size_t cost(const Entry& e) noexcept {
        return e.key.capacity() + e.bytecode.capacity() + kEntryOverhead;
    }
    void evictOldest() noexcept;

    Allocator alloc_;
    TemplateCacheLimits limits_;
    List lru_;  // most recently used first
    Index index_;
    std::pmr::vector<std::uint32_t> seen_;  // the window, allocated at the first miss
    std::size_t bytes_ = 0;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

}  // namespace sk
