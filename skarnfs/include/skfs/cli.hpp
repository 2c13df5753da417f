// The command line: no options of its own, positionals only, "--" anywhere.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sk/alloc.hpp"
#include "sk/error.hpp"
#include "skfs/errors.hpp"

namespace skfs {

// The positional arguments, each an owned NUL-terminated copy.
using Positionals = std::pmr::vector<sk::Bytes>;

// Parses an argument vector (entry 0 is the program's own name). Error lines
// go to `errfd` as they are found; every option-shaped argument before the end
// or a "--" is reported. Fails with InvalidArguments, NoExecutableName,
// OutOfMemory, or the error of a failed write of an error line.
Outcome<Positionals> parseArgs(sk::Allocator alloc, std::span<const char* const> argv, int errfd = 2);

// parseArgs over the process's own argument vector.
Outcome<Positionals> parseForCurrentProcess(sk::Allocator alloc, int argc, char** argv);

// The text shown with "Invalid Arguments.", ending in "\n".
std::string_view helpText();

// Whether the FUSE arguments (the positionals after the mount point) set the
// mount option `name`: in a "-o" list given as the next argument ("-o a,b")
// or in the same one ("-oa,b"), in any of several such lists, up to a "--"
// (after which FUSE takes no argument as an option). A comma escaped with a
// backslash belongs to the option around it; "name=value" does not count.
bool fuseOptionGiven(std::span<const sk::Bytes> fuseArgs, std::string_view name);

// The first option among the FUSE arguments (read as fuseOptionGiven reads
// them) that sets how the kernel caches the files or what their attributes
// say (attr_timeout, kernel_cache, uid, umask...): skarnfs decides those
// itself, so it refuses them. Nothing when there is none.
std::optional<std::string> fuseOptionRefused(std::span<const sk::Bytes> fuseArgs);

}  // namespace skfs
