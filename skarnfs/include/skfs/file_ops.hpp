// Running the code collected from writes to the eval file.
#pragma once

#include <string_view>

#include "skfs/filesystem.hpp"

namespace skfs {

// Loads `code` as one chunk named "<skfs-eval>" and runs it with the global
// table as its environment, in fs's interpreter. Fails with InvalidEvalCode
// after logging Lua's message when it does not load or raises an error.
// The Lua stack is back at its entry height on return.
Status eval(FileSystem& fs, std::string_view code) noexcept;

}  // namespace skfs
