// What libfuse and its helpers write to standard error outside of fuse_log
// comes out as log lines.
#include "skfs/fuse_stderr.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "capture_stderr.hpp"
#include "process_state.hpp"

namespace {

using sk::test::CaptureStderr;

TEST(StdioStderrBridge, LinesWrittenToTheStreamBecomeFuseErrorLines) {
    FILE* const plain = stderr;
    CaptureStderr cap;
    {
        skfs::StdioStderrBridge bridge;
        EXPECT_NE(stderr, plain);
        // How libfuse reports a broken connection and a failed unmount.
        errno = ECONNABORTED;
        std::perror("fuse: reading device");
        std::fprintf(stderr, "%s: failed to unmount %s: %s\n", "fuse", "/m", "No such file or directory");
        std::fputs("two\nlines\n", stderr);
        std::fputs("an unfinished ", stderr);
        std::fputs("line", stderr);
        {
            // Lua's io library, opened meanwhile, gets the plain stream.
            skfs::StdioStderrBridge::Plain forLua;
            EXPECT_EQ(stderr, plain);
        }
        EXPECT_NE(stderr, plain);
    }
    EXPECT_EQ(stderr, plain);
    EXPECT_EQ(cap.finish(),
              "[FUSE] E: fuse: reading device: Software caused connection abort\n"
              "[FUSE] E: fuse: failed to unmount /m: No such file or directory\n"
              "[FUSE] E: two\n[FUSE] E: lines\n"
              "[FUSE] E: an unfinished line\n");
}

// Forks a child that writes `text` to its standard error after `delayMs`.
pid_t helperWriting(const char* text, int delayMs) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (delayMs > 0) ::usleep(static_cast<useconds_t>(delayMs) * 1000);
        (void)!::write(2, text, std::char_traits<char>::length(text));
        ::_exit(0);
    }
    return pid;
}

TEST(HelperStderr, WhatAHelperWritesIsLoggedWhenTheWindowCloses) {
    CaptureStderr cap;
    {
        skfs::HelperStderr window;
        const pid_t pid = helperWriting("fusermount3: failed to unmount /m\npartial", 0);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        // The program's own lines keep going to its standard error.
        (void)!::write(2, "I: ours\n", 8);
    }
    const pid_t outside = helperWriting("not captured\n", 0);
    ASSERT_EQ(::waitpid(outside, nullptr, 0), outside);
    EXPECT_EQ(cap.finish(), "I: ours\n[FUSE] E: fusermount3: failed to unmount /m\n[FUSE] E: partial\nnot captured\n");
}

TEST(HelperStderr, AHelperThatOutlivesTheWindowIsRelayed) {
    // The relay writes after the window, perhaps after this test has moved
    // on: standard error is a file read back by polling.
    const int file = ::memfd_create("stderr", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    const int saved = ::dup(2);
    ASSERT_EQ(::dup2(file, 2), 2);
    sk::test::KeepTtyState keep;
    sk::log::setTtyState(sk::log::TtyState::no);
    pid_t pid = -1;
    {
        skfs::HelperStderr window;
        // Its report of a mount that is gone already (the program
        // unmounted it) is no error and is dropped; anything else it says is
        // relayed.
        pid = helperWriting("fusermount3: /m not mounted\nfusermount3: failed to unmount /m: Device or resource busy\n",
                            300);
    }
    ::dup2(saved, 2);
    ::close(saved);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        char buf[256];
        const ssize_t n = ::pread(file, buf, sizeof buf, 0);
        out.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(file);
    EXPECT_EQ(out, "[FUSE] E: fusermount3: failed to unmount /m: Device or resource busy\n");
}

}  // namespace
