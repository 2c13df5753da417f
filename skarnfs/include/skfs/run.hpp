#pragma once

#include "skfs/errors.hpp"

#include "sk/error.hpp"

namespace skfs {

// Parses the command line, creates and mounts the FUSE instance, serves until
// unmounted or signalled, and tears everything down in reverse order.
RunStatus run(int argc, char** argv);

// Logs how run() ended and returns the exit status.
int reportOutcome(const RunStatus& outcome);

}  // namespace skfs
