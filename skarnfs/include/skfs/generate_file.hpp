// Producing the bytes and mode of one declared file, at the moment the
// filesystem needs them (open, and the first getattr of a template).
#pragma once

#include <cstddef>
#include <string_view>

#include "sk/generated.hpp"
#include "sk/script_state.hpp"
#include "skfs/filesystem.hpp"

namespace skfs {

// genbuf keeps its capacity from one render to the next up to this size,
// which holds any usual template; a larger one is released once its render
// is over, so that one big template does not pin its size for the rest of
// the mount.
inline constexpr std::size_t kKeptScratch = 64 * 1024;

// Copies the declared file's source, or renders it as a template with the
// current sk.opt, in fs's interpreter. `name` is the output path: it goes
// into the log lines and is the template's chunk name. Nothing is cached:
// every call reads the source and renders again.
//
// A copied source is read straight into the returned content, sized from
// the source's status, so an open holds one buffer of the file's size; a
// template's text goes through fs.genbuf.
//
// A source path is resolved against the skarn file's directory and must
// name a regular file: a FIFO or a device would block the request loop or
// never end, so those fail with NotRegularFile (a directory with IsDir).
// Other failures: NameTooLong, the open/status/read error, OutOfMemory, the
// template compiler's errors, LoadTemplate, RunTemplate, PostProcessor.
//
// `file` is only read before any Lua runs: the template may re-declare its
// own output path, which releases the strings `file` holds.
Result<sk::GeneratedFile> generateSKFile(FileSystem& fs, const sk::SkFile& file, std::string_view name) noexcept;

}  // namespace skfs
