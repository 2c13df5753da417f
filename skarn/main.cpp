// skarn: dispatches a subcommand.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "etcd.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "etcd") == 0) return skarn::etcd::main(argc - 1, argv + 1);
    std::fputs("usage: skarn etcd MOUNTPOINT --endpoints URL[,URL...] --prefix PREFIX ...\n", stderr);
    return 2;
}
