/*
 * Keeps compiled bytecode by template name and source text, in a list ordered by last use and an
 * index of views into the list's entries. A lookup that hits moves its entry to the front; one
 * that misses can tell the caller whether storing is worthwhile, which by default takes a second
 * miss of the same hash. Storing evicts from the back until the entry count and byte budget both
 * hold.
 */
#include "sk/template_cache.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <utility>

namespace sk {

TemplateCache::TemplateCache(Allocator alloc, TemplateCacheLimits limits) noexcept
        : alloc_(alloc), limits_(limits), lru_(alloc), index_(alloc), seen_(alloc) {}

TemplateCache::Key TemplateCache::makeKey(std::string_view name, std::string_view code) noexcept {
    const std::size_t h = std::hash<std::string_view>{}(code);
    const std::size_t n = std::hash<std::string_view>{}(name);
    return Key{name, code, h ^ (n + 0x9e3779b97f4a7c15u + (h << 6) + (h >> 2))};
}

bool TemplateCache::missedBefore(std::size_t hash) noexcept {
    // With no window, the first miss already asks for a store.
    if (limits_.window == 0) return true;
    if (seen_.empty()) {
        try {
            seen_.assign(limits_.window, 0);
        } catch (const std::bad_alloc&) {
            return false;  // nothing is stored without memory anyway
        }
    }
    // A direct-mapped table: a later miss that lands on the same slot
    // replaces the fingerprint, which only delays a store.
    std::uint32_t& slot = seen_[hash % seen_.size()];
    // The low bit keeps a fingerprint from equalling 0, the mark of a free slot: upper halves 6
    // and 7 both give 7.
    const auto print = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32) | 1u;
    if (slot == print) {
        slot = 0;
        return true;
    }
    slot = print;
    return false;
}

const Bytes* TemplateCache::find(std::string_view name, std::string_view code, bool* store) noexcept {
    const Key key = makeKey(name, code);
    const auto it = index_.find(key);
    if (it == index_.end()) {
        ++misses_;
        // Without `store`, the miss is counted but leaves no fingerprint.
        if (store) *store = missedBefore(key.hash);
        return nullptr;
    }
    if (store) *store = false;
    ++hits_;
    // Splicing relinks the node without moving it, so the iterator and views in the index stay
    // valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->bytecode;
}

void TemplateCache::insert(std::string_view name, std::string_view code, std::string_view bytecode) noexcept {
    if (!wants(code.size())) return;
    // Judged before anything is allocated; the exact cost below can only
    // come out larger.
    if (name.size() + 1 + code.size() + bytecode.size() + kEntryOverhead > limits_.bytes) return;
    try {
        const Key probe = makeKey(name, code);
        Entry e{Bytes(alloc_), Bytes(bytecode, alloc_), probe.hash};
        e.key.reserve(name.size() + 1 + code.size());
        e.key.append(name).push_back('\0');
        e.key.append(code);
        const std::size_t c = cost(e);
        if (c > limits_.bytes) return;
        while (!lru_.empty() && (lru_.size() >= limits_.entries || bytes_ + c > limits_.bytes)) evictOldest();

        lru_.push_front(std::move(e));
        const auto it = lru_.begin();
        const std::string_view key(it->key);
        // The index must view the entry's own bytes, since `name` and `code` belong to the caller.
        const Key stored{key.substr(0, name.size()), key.substr(name.size() + 1), probe.hash};
        bool added = false;
        try {
            added = index_.emplace(stored, it).second;
        } catch (...) {
            lru_.pop_front();
            throw;
        }
        if (!added) {
            lru_.pop_front();  // there already; the caller looked it up first
            return;
        }
        // Counted only once list and index both hold the entry, so the failure paths above have
        // nothing to subtract.
        bytes_ += c;
    } catch (const std::bad_alloc&) {
        // Not cached: the next render compiles again.
    }
}

void TemplateCache::evictOldest() noexcept {
    const Entry& e = lru_.back();
    const std::string_view key(e.key);
    const std::size_t cut = key.find('\0');
    // Erased before the list entry goes, because the index key points into that entry's bytes.
    index_.erase(Key{key.substr(0, cut), key.substr(cut + 1), e.hash});
    bytes_ -= cost(e);
    lru_.pop_back();
}

void TemplateCache::clear() noexcept {
    // The index goes first, as its keys view the entries.
    index_.clear();
    lru_.clear();
    std::fill(seen_.begin(), seen_.end(), 0u);
    bytes_ = 0;
}

}  // namespace sk
