// The table of declared files (see sk/script_state.hpp).
#include "sk/script_state.hpp"

namespace sk {

void FileTable::put(std::string_view outpath, SkFile::Kind kind, std::string_view text) {
    // Build the new string before touching the table, so a failed allocation
    // leaves the earlier declaration intact.
    Bytes content(text, map_.get_allocator());
    if (auto it = map_.find(outpath); it != map_.end()) {
        it->second.kind = kind;
        it->second.text = std::move(content);  // the earlier text is released here
        return;
    }
    auto [it, fresh] = map_.emplace(std::piecewise_construct, std::forward_as_tuple(outpath),
                                    std::forward_as_tuple(SkFile{kind, std::move(content)}));
    try {
        index_.add(it->first);
    } catch (...) {
        map_.erase(it);  // a declared file is always listed
        throw;
    }
}

void FileTable::clear() noexcept {
    index_.clear();
    map_.clear();
}

}  // namespace sk
