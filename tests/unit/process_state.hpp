// Guards for the process-wide state that a test changes: each restores, on
// destruction, what it found, so that the tests that run after it in the
// same process start from the same state whatever the order.
#pragma once

#include <signal.h>

#include "sk/log.hpp"

namespace sk::test {

// The log's idea of whether standard error is a terminal (its colours).
class KeepTtyState {
public:
    KeepTtyState() : saved_(sk::log::ttyState()) {}
    ~KeepTtyState() { sk::log::setTtyState(saved_); }
    KeepTtyState(const KeepTtyState&) = delete;
    KeepTtyState& operator=(const KeepTtyState&) = delete;

private:
    sk::log::TtyState saved_;
};

// SIGPIPE ignored, as the program has it, so that a write to a pipe without
// a reader fails with EPIPE.
class IgnoreSigpipe {
public:
    IgnoreSigpipe() {
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        ::sigaction(SIGPIPE, &ign, &saved_);
    }
    ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    struct sigaction saved_ = {};
};

}  // namespace sk::test
