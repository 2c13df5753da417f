// The path rules and attribute lookup shared by the tree and file operations.
#pragma once

#include <string_view>

#include "sk/script_state.hpp"
#include "skfs/filesystem.hpp"

namespace skfs {

// FUSE's absolute path relative to the mount root: exactly one leading '/'
// dropped ("/" becomes ""). The result is a view into the same
// NUL-terminated string.
const char* trimPath(const char* path) noexcept;

// Lists the directory at the trimmed path `path` through `filler`: ".",
// "..", then the directories in it, then the declared files in it. "_skfs"
// lists only "eval"; a path that is no directory lists only "." and "..".
// Returns 0, or -ENOMEM when any path in the tree is kMaxPath bytes or
// longer. Costs the directory's own entries, not the tree's.
int listDirectory(const FileSystem& fs, std::string_view path, void* buf, fuse_fill_dir_t filler) noexcept;

// Size and permission bits (masked with 0555) of the declared file `file`
// at the trimmed path `path`: computed on the first success and kept in
// meta_cache for the rest of the mount. A copied source is examined with
// fstatat; a template is rendered once to learn its mode and reports size 0.
Result<FileMeta> getFileMeta(FileSystem& fs, std::string_view path, const sk::SkFile& file) noexcept;

}  // namespace skfs
