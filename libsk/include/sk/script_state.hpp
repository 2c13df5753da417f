// The script state of a mount: the table of declared files, which the skarn
// file and eval code fill through the sk API.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "sk/site_options.hpp"
#include "sk/spawn.hpp"
#include "sk/tree.hpp"

namespace sk {
class MountGuard;

// Told of each change of the declarations or of the size mode, as it
// happens (the site drops the renderings it keeps).
class ChangeListener {
public:
    virtual void changed() noexcept = 0;
    // `outpath` was just declared (before changed() is told).
    virtual void declared(std::string_view outpath) noexcept = 0;

protected:
    ~ChangeListener() = default;
};
}  // namespace sk

namespace sk {

// What a declared file is made from. Exactly three kinds exist.
struct SkFile {
    enum class Kind : std::uint8_t {
        copy,           // `text` is a source path; the source is served unchanged
        template_file,  // `text` is a source path; the source is rendered
        template_text,  // `text` is the template itself (sk.addString)
    };
    Kind kind;
    // A source path (relative to SkState::rootpath unless absolute), or the
    // template text.
    Bytes text;

    bool hasSource() const noexcept { return kind != Kind::template_text; }
};

// Declared files keyed by output path. Keys compare byte for byte. The table
// keeps a listing index of its keys, current with every declaration, so it
// can only be changed through put() and clear().
class FileTable {
public:
    using Map = std::pmr::unordered_map<Bytes, SkFile, PathHash, std::equal_to<>>;
    using const_iterator = Map::const_iterator;
    using iterator = const_iterator;
    using value_type = Map::value_type;

    explicit FileTable(Allocator a) : map_(a), index_(a) { map_.max_load_factor(0.8f); }
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;

    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    const_iterator find(std::string_view path) const { return map_.find(path); }
    std::size_t count(std::string_view path) const { return map_.count(path); }
    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }

    // Declares `outpath`, replacing an earlier declaration of the same path
    // (its strings are released; the path keeps its place in listings).
    // Throws std::bad_alloc and then leaves the table as it was.
    void put(std::string_view outpath, SkFile::Kind kind, std::string_view text);
    // Forgets every declaration.
    void clear() noexcept;

    // The declared files listed in `dir` (see ListingIndex).
    const ListingIndex& listing() const noexcept { return index_; }

private:
    Map map_;
    ListingIndex index_;  // views into map_'s keys
};

// What getattr reports as the size of a declared file. `zero`: a template
// reports 0, a copied file the size its source had at the first lookup.
// `rendered`: every file reports its true size, the length of the content
// an open would get now. Lua switches with sk.setSizes.
enum class SizesMode : std::uint8_t { zero, rendered };

struct SkState {
    // The skarn file's directory: a view into the skarn file path that the
    // filesystem keeps for the whole mount (or the constant "."). Not owned.
    std::string_view rootpath;
    Allocator alloc;
    FileTable files;
    // The directories of the mounted tree once they are fixed (after the
    // skarn file ran), for warning about declarations that no listing will
    // show; null until then. Not owned.
    const DirectoryTree* fixed_dirs = nullptr;
    // What keeps every source and every path Lua opens out of the mounted
    // tree (see sk/mount_guard.hpp); null: nothing is refused. Not owned.
    const MountGuard* guard = nullptr;
    SizesMode sizes = SizesMode::zero;
    // Moves at every change that may change what a path renders to or
    // reports as its size: each declaration, each change of `sizes`, each
    // eval (see changed()). Whoever keeps or told something of a path
    // compares it with the value it saw.
    std::uint64_t epoch = 0;
    ChangeListener* listener = nullptr;  // not owned
    // How the program runs this state (set before the skarn file runs).
    SiteOptions options;
    // The file of sk.keepOptions (its path as resolved against `rootpath`),
    // empty until the skarn file calls it.
    Bytes kept_options{alloc};
    // The commands sk.spawn started; ended when the state goes.
    Commands commands;

    SkState(Allocator a, std::string_view root) : rootpath(root), alloc(a), files(a) {}
    SkState(const SkState&) = delete;
    SkState& operator=(const SkState&) = delete;

    // Declares `outpath`, replacing an earlier declaration of the same path
    // (its strings are released). Throws std::bad_alloc.
    void put(std::string_view outpath, SkFile::Kind kind, std::string_view text) {
        files.put(outpath, kind, text);
        if (listener) listener->declared(outpath);
        changed();
    }

    void setSizes(SizesMode mode) noexcept {
        if (mode == sizes) return;
        sizes = mode;
        changed();
    }

    // A new epoch; the listener drops what it kept of the old one.
    void changed() noexcept {
        ++epoch;
        if (listener) listener->changed();
    }
};

}  // namespace sk
