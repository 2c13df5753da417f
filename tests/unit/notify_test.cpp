// The address forms of NOTIFY_SOCKET at the limits of a Unix socket
// address: a path must leave room for its terminating NUL, an abstract name
// takes every byte after the '@' (and not one more, or it names another
// socket). The end-to-end tests cover the messages a mount sends.
#include "skfs/notify.hpp"

#include "capture_stderr.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kSunPath = sizeof(sockaddr_un::sun_path);  // 108 on Linux

// A bound datagram socket; `address` as in NOTIFY_SOCKET.
struct Receiver {
    int fd = -1;
    explicit Receiver(const std::string& address) {
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        const bool abstract = address.front() == '@';
        std::memcpy(sa.sun_path, address.data(), address.size());
        if (abstract) sa.sun_path[0] = '\0';
        const std::size_t used = abstract ? address.size() : address.size() + 1;
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used)) != 0)
            ADD_FAILURE() << "bind " << address << ": " << std::strerror(errno);
    }
    ~Receiver() { ::close(fd); }
    std::string receive() const {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) return "<nothing>";
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }
};

// A directory whose path has exactly `length` bytes once `name` is appended.
struct PaddedDir {
    std::string dir;
    std::string socket;
    PaddedDir(std::size_t length, const std::string& name) {
        char tmpl[] = "/tmp/skarnfs-notify-XXXXXX";
        base = ::mkdtemp(tmpl);
        dir = base;
        const std::size_t pad = length - dir.size() - 1 - name.size();
        dir += "/" + std::string(pad - 1, 'd');
        ::mkdir(dir.c_str(), 0700);
        socket = dir + "/" + name;
    }
    ~PaddedDir() {
        ::unlink(socket.c_str());
        ::rmdir(dir.c_str());
        ::rmdir(base.c_str());
    }
    std::string base;
};

TEST(Notify, AddressesThatNameNoSocketAreRefused) {
    struct Case {
        std::string address;
        int err;
    };
    const Case cases[] = {
        {"", EAFNOSUPPORT},
        {"relative/notify.sock", EAFNOSUPPORT},
        {"vsock:2:1234", EAFNOSUPPORT},
        {"/" + std::string(kSunPath - 1, 'p'), ENAMETOOLONG},  // no room left for the NUL
        {"@" + std::string(kSunPath, 'a'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("address of " + std::to_string(c.address.size()) + " bytes: " + c.address.substr(0, 24));
        EXPECT_EQ(skfs::notify::sendTo(c.address, "READY=1"), c.err);
    }
}

TEST(Notify, LongestAbstractNameIsReachedExactly) {
    // '@' and 107 bytes fill the 108 of sun_path with the leading NUL.
    const std::string name = "@skarnfs-" + std::to_string(::getpid()) + "-";
    const std::string address = name + std::string(kSunPath - name.size(), 'x');
    Receiver r(address);
    ASSERT_EQ(skfs::notify::sendTo(address, "READY=1"), 0);
    EXPECT_EQ(r.receive(), "READY=1");
    // One byte shorter is another socket, which nobody has bound.
    EXPECT_EQ(skfs::notify::sendTo(address.substr(0, address.size() - 1), "READY=1"), ECONNREFUSED);
}

TEST(Notify, LongestPathIsReached) {
    PaddedDir d(kSunPath - 1, "n.sock");
    ASSERT_EQ(d.socket.size(), kSunPath - 1);
    Receiver r(d.socket);
    ASSERT_EQ(skfs::notify::sendTo(d.socket, "STOPPING=1"), 0);
    EXPECT_EQ(r.receive(), "STOPPING=1");
}

TEST(Notify, SendReadsTheEnvironmentAndIgnoresAnEmptyVariable) {
    const std::string address = "@skarnfs-env-" + std::to_string(::getpid());
    Receiver r(address);
    // Empty or unset: nothing to send to, and nothing to warn about.
    sk::test::CaptureStderr quiet;
    ::setenv("NOTIFY_SOCKET", "", 1);
    skfs::notify::ready();
    ::setenv("NOTIFY_SOCKET", address.c_str(), 1);
    skfs::notify::ready();
    ::unsetenv("NOTIFY_SOCKET");
    skfs::notify::stopping();
    EXPECT_EQ(quiet.finish(), "");
    EXPECT_EQ(r.receive(), "READY=1");
    EXPECT_EQ(r.receive(), "<nothing>") << "only the message sent while the variable was set";

    // An address that names no socket is warned about, once per message.
    sk::test::CaptureStderr warned;
    ::setenv("NOTIFY_SOCKET", "relative/notify.sock", 1);
    skfs::notify::stopping();
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(warned.finish(),
              std::string("W: cannot tell the service manager STOPPING=1 through NOTIFY_SOCKET=relative/notify.sock: ") +
                  std::strerror(EAFNOSUPPORT) + "\n");
}

}  // namespace
