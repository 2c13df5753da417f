// The script state of a mount (the table of declared files) and the one Lua
// interpreter in which the skarn file, every template and all eval code run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <lua.hpp>

#include "alloc.hpp"
#include "error.hpp"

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

// Declared files keyed by output path. Keys compare byte for byte.
using FileTable = std::pmr::unordered_map<Bytes, SkFile, PathHash, std::equal_to<>>;

struct SkState {
    // The skarn file's directory: a view into the skarn file path that the
    // filesystem keeps for the whole mount (or the constant "."). Not owned.
    std::string_view rootpath;
    Allocator alloc;
    FileTable files;

    SkState(Allocator a, std::string_view root) : rootpath(root), alloc(a), files(a) { files.max_load_factor(0.8f); }
    SkState(const SkState&) = delete;
    SkState& operator=(const SkState&) = delete;

    // Declares `outpath`, replacing an earlier declaration of the same path
    // (its strings are released). Throws std::bad_alloc.
    void put(std::string_view outpath, SkFileContent::Tag tag, std::string_view text, bool copy);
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
