#include <csignal>

#include "skfs/run.hpp"

namespace {
void ignoreSignal(int) {}
}  // namespace

int main(int argc, char** argv) {
    // A write to a closed pipe (standard error included) must fail with EPIPE
    // rather than end the process.
    struct sigaction sa = {};
    sa.sa_handler = ignoreSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    return skfs::reportOutcome(skfs::run(argc, argv));
}
