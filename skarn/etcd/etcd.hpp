// `skarn etcd`: keeps part of a mount's options equal to what an etcd cluster
// holds, through the mount's eval file.
#pragma once

namespace skarn::etcd {

// Runs the subcommand; argv[0] is "etcd", the options follow. Returns the
// exit status: 0 when the mount went away, 1 on an error that cannot be
// recovered from (bad endpoints, authentication refused), 2 for a usage error.
int main(int argc, char** argv);

}  // namespace skarn::etcd
