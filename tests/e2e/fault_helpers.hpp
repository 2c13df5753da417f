// Helpers for the fault tests: a process that keeps files of a mount open,
// waiting for a condition with a deadline, and reading the memory use of the
// filesystem process.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {

// Polls `cond` until it holds or `timeout` has passed.
inline bool eventually(const std::function<bool()>& cond, Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + withinBudget(timeout);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One file for a Holder to open, and what to write to it once open.
struct OpenRequest {
    std::string path;
    int flags = O_RDONLY;
    std::string write{};
};

// A forked child that opens files (of a mount, typically), writes what each
// request asks for, reports "ready" and then waits until it is killed, keeping the
// files open all the while. The destructor kills and reaps it.
class Holder {
public:
    explicit Holder(const std::vector<OpenRequest>& files) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            for (const auto& f : files) {
                const int fd = ::open(f.path.c_str(), f.flags);
                const bool ok = fd >= 0 && (f.write.empty() || ::write(fd, f.write.data(), f.write.size()) ==
                                                                   static_cast<ssize_t>(f.write.size()));
                if (!ok) {
                    const std::string msg = "cannot open or write " + f.path + ": " + std::strerror(errno);
                    (void)!::write(fds[1], msg.data(), msg.size());
                    ::_exit(1);
                }
            }
            (void)!::write(fds[1], "ready", 5);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        pipe_ = fds[0];
    }
    ~Holder() {
        release();
        if (pipe_ >= 0) ::close(pipe_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Waits until every file is open.
    ::testing::AssertionResult waitReady(Millis timeout = kRunTimeout) {
        if (pid_ <= 0 || pipe_ < 0) return ::testing::AssertionFailure() << "the holder was not started";
        std::string got;
        timeout = withinBudget(timeout);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (got.find("ready") == std::string::npos) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
            struct pollfd pfd = {pipe_, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0)
                return ::testing::AssertionFailure()
                       << "the holder is not ready after " << timeout.count() << " ms: " << got;
            char buf[256];
            const ssize_t n = ::read(pipe_, buf, sizeof buf);
            if (n <= 0) return ::testing::AssertionFailure() << "the holder failed: " << got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return ::testing::AssertionSuccess();
    }

    // Kills the holder, which closes its files.
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
};

// A field of /proc/<pid>/status in KiB, e.g. "VmRSS" (the resident set) or
// "RssAnon" (its anonymous part: heap and stacks, without the pages of the
// program and its libraries); -1 when it cannot be read.
inline long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The log lines written after the first `from` lines.
inline std::vector<std::string> linesAfter(const Mount& m, std::size_t from) {
    auto all = m.stderrLines();
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

}  // namespace e2e
