// The script state of a mount (the table of declared files) and the one Lua
// interpreter in which the skarn file, every template and all eval code run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <lua.hpp>

#include "sk/alloc.hpp"
#include "sk/error.hpp"

namespace sk {

// Where a declared file's bytes come from.
struct SkFileContent {
    enum class Tag : std::uint8_t { path, string };
    Tag tag;
    // path: a source path, relative to SkState::rootpath unless absolute;
    // string: the text itself.
    Bytes text;
};

struct SkFile {
    SkFileContent content;
    // true: delivered unchanged; false: rendered as a template.
    bool copy;
};

struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The names of a tree's entries grouped by the directory they are listed in,
// so that a listing costs what that directory holds, not the whole tree.
//
// A path is listed in its directory part ("" for the root) under the rest
// of it; a path whose name there would be empty or hold a '/' (a path not
// in the relative form, such as "/x", "a//b" or "a/") is listed nowhere.
// The index keeps views into the paths it is given, so each path must stay
// in place, unchanged and NUL-terminated, until clear(): the keys of a
// node-based table qualify.
class ListingIndex {
public:
    explicit ListingIndex(Allocator a);

    // Enters `path`. Throws std::bad_alloc and then leaves the index as it
    // was.
    void add(std::string_view path);
    // The names in `dir`, in the order they were entered; each is a
    // NUL-terminated tail of a path that was added.
    std::span<const char* const> names(std::string_view dir) const noexcept;
    // True when a path of kMaxPath bytes or more was entered: such a path
    // cannot be listed, and a listing that meets one fails.
    bool hasLongPath() const noexcept { return long_paths_ != 0; }
    void clear() noexcept;

private:
    using Names = std::pmr::vector<const char*>;
    std::pmr::unordered_map<std::string_view, Names, PathHash, std::equal_to<>> dirs_;
    std::size_t long_paths_ = 0;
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
    void put(std::string_view outpath, SkFileContent::Tag tag, std::string_view text, bool copy);
    // Forgets every declaration.
    void clear() noexcept;

    // The declared files listed in `dir` (see ListingIndex).
    const ListingIndex& listing() const noexcept { return index_; }

private:
    Map map_;
    ListingIndex index_;  // views into map_'s keys
};

struct SkState {
    // The skarn file's directory: a view into the skarn file path that the
    // filesystem keeps for the whole mount (or the constant "."). Not owned.
    std::string_view rootpath;
    Allocator alloc;
    FileTable files;

    SkState(Allocator a, std::string_view root) : rootpath(root), alloc(a), files(a) {}
    SkState(const SkState&) = delete;
    SkState& operator=(const SkState&) = delete;

    // Declares `outpath`, replacing an earlier declaration of the same path
    // (its strings are released). Throws std::bad_alloc.
    void put(std::string_view outpath, SkFileContent::Tag tag, std::string_view text, bool copy) {
        files.put(outpath, tag, text, copy);
    }
};

struct LuaClose {
    void operator()(lua_State* L) const noexcept { lua_close(L); }
};
using LuaPtr = std::unique_ptr<lua_State, LuaClose>;

// Creates the interpreter bound to `state`: standard libraries, package.path
// extended with "<rootpath>/?.lua;", the global `sk` with `opt` and the API
// functions, the registry entries and the template metatable.
Result<LuaPtr> initLuaState(SkState& state);

// Loads and runs the skarn file at `path` (NUL-terminated). Logs Lua's
// message and fails with RootfileExec when it does not load or run.
Status loadSKFile(lua_State* L, const char* path);

}  // namespace sk
