// Captures what the process writes to file descriptor 2 (where the log goes)
// while the object is alive:
//
//     CaptureStderr cap;
//     ...code that logs...
//     std::string out = cap.finish();
//
// Log colouring is switched off first, so lines read back as "E: message";
// it is as it was again once the object is gone. The destructor restores
// descriptor 2 if finish() was not called.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "process_state.hpp"
#include "sk/log.hpp"

namespace sk::test {

class CaptureStderr {
public:
    CaptureStderr() {
        sk::log::setTtyState(sk::log::TtyState::no);
        char path[] = "/tmp/sk-stderr-XXXXXX";
        fd_ = ::mkstemp(path);
        if (fd_ < 0) throw std::runtime_error("mkstemp failed");
        ::unlink(path);
        std::fflush(stderr);
        saved_ = ::dup(2);
        if (saved_ < 0 || ::dup2(fd_, 2) < 0) throw std::runtime_error("dup2 failed");
    }
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;
    ~CaptureStderr() {
        restore();
        if (fd_ >= 0) ::close(fd_);
    }

    // Restores descriptor 2 and returns everything written since construction.
    // Later calls return an empty string.
    std::string finish() {
        if (saved_ < 0) return {};
        restore();
        std::string out;
        char buf[4096];
        ::lseek(fd_, 0, SEEK_SET);
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    KeepTtyState tty_;  // constructed first: saves the state before it is changed

    void restore() noexcept {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace sk::test
