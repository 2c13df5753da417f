// skarnfs under a service manager. The test plays systemd's part for a
// Type=notify service: it binds a Unix datagram socket, names it in
// NOTIFY_SOCKET and reads the messages that arrive. READY=1 must come only
// once the tree is mounted and the skarn file has run to its end, so that a
// unit ordered after the mount finds its files; never when the skarn file
// fails; and STOPPING=1 on the way out.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using e2e::Millis;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The manager's end: a datagram socket bound to a path or, for an address
// that starts with '@', to that name in the abstract namespace.
class ManagerSocket {
public:
    explicit ManagerSocket(std::string address) : address_(std::move(address)) {
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        const bool abstract = address_.front() == '@';
        const std::size_t used = abstract ? address_.size() : address_.size() + 1;
        if (used > sizeof sa.sun_path) {
            ADD_FAILURE() << "socket address too long: " << address_;
            return;
        }
        std::memcpy(sa.sun_path, address_.data(), address_.size());
        if (abstract) sa.sun_path[0] = '\0';
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const struct sockaddr*>(&sa),
                              static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + used)) != 0)
            ADD_FAILURE() << "cannot bind " << address_ << ": " << std::strerror(errno);
    }
    ~ManagerSocket() {
        if (fd_ >= 0) ::close(fd_);
        if (address_.front() == '/') ::unlink(address_.c_str());
    }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    // What the service finds in its environment.
    std::string env() const { return "NOTIFY_SOCKET=" + address_; }

    // The next datagram, or nothing when none arrives within `timeout`.
    std::optional<std::string> next(Millis timeout) const {
        struct pollfd p = {fd_, POLLIN, 0};
        int n;
        do n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t len = ::recv(fd_, buf, sizeof buf, 0);
        if (len < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(len));
    }
    // Every datagram that arrives until none has for `quiet`.
    std::vector<std::string> drain(Millis quiet = 200ms) const {
        std::vector<std::string> out;
        while (auto m = next(quiet)) out.push_back(*m);
        return out;
    }

private:
    std::string address_;
    int fd_ = -1;
};

// A socket path inside the workspace, or a unique abstract name.
struct AddressKind {
    const char* name;
    bool abstract;
};
void PrintTo(const AddressKind& k, std::ostream* os) { *os << k.name; }

std::string managerAddress(const AddressKind& kind, const e2e::Workspace& ws) {
    static int counter = 0;
    if (kind.abstract)
        return "@skarnfs-e2e-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    return ws.path("notify.sock");
}

class Readiness : public e2e::FuseTest, public ::testing::WithParamInterface<AddressKind> {};

TEST_P(Readiness, ReadyOnceMountedAndTheSkarnFileRanThenStopping) {
    e2e::Workspace sockets;
    ManagerSocket manager(managerAddress(GetParam(), sockets));
    ASSERT_FALSE(HasFailure());
    // The skarn file takes a noticeable time before its last statement
    // leaves a marker: a READY=1 sent before it had run would find no
    // marker yet.
    e2e::Workspace marks;
    const std::string marker = marks.path("ran");
    e2e::Mount m({.files = {{"site.lua",
                             {"local stop = os.clock() + 0.3\n"
                              "while os.clock() < stop do end\n"
                              "sk.addString('hello', 'hello from the skarn file\\n')\n"
                              "local f = assert(io.open('" + marker + "', 'w'))\n"
                              "f:write('done') f:close()\n"}}},
                  .wrapper = {"env", manager.env()}});

    const auto first = manager.next(e2e::kMountTimeout);
    ASSERT_EQ(first, "READY=1") << m.stderrText();
    // At that moment the mount is there and the skarn file has finished.
    EXPECT_TRUE(m.isMounted());
    EXPECT_EQ(e2e::readAll(marker), "done");
    auto cat = m.sh("cat " + m.path("hello"));
    EXPECT_EQ(cat.status, Exited(0)) << cat.err;
    EXPECT_EQ(cat.out, "hello from the skarn file\n");
    EXPECT_EQ(manager.next(0ms), std::nullopt) << "one message while mounted";

    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
    EXPECT_THAT(manager.drain(), ElementsAre("STOPPING=1"));
    EXPECT_THAT(m.stderrText(), Not(HasSubstr("W: "))) << "every message went through";
}

INSTANTIATE_TEST_SUITE_P(Addresses, Readiness,
                         ::testing::Values(AddressKind{"path", false}, AddressKind{"abstract", true}),
                         [](const ::testing::TestParamInfo<AddressKind>& p) { return std::string(p.param.name); });

struct FailingStart {
    const char* name;
    const char* skarnfile;  // nullptr: the skarn file does not exist
};
void PrintTo(const FailingStart& c, std::ostream* os) { *os << c.name; }

class NoReadiness : public e2e::FuseTest, public ::testing::WithParamInterface<FailingStart> {};

// A unit ordered after a mount whose skarn file fails must not start: the
// manager hears STOPPING=1 and the exit, never READY=1.
TEST_P(NoReadiness, WhenTheSkarnFileFails) {
    e2e::Workspace sockets;
    ManagerSocket manager(managerAddress({"path", false}, sockets));
    ASSERT_FALSE(HasFailure());
    e2e::Files files;
    if (GetParam().skarnfile) files["site.lua"] = {GetParam().skarnfile};
    e2e::Mount m({.files = files, .wrapper = {"env", manager.env()}});
    EXPECT_EQ(m.waitExit(), Exited(1)) << m.stderrText();
    EXPECT_THAT(manager.drain(), ElementsAre("STOPPING=1"));
    EXPECT_THAT(m.stderrLines(), Contains("E: Failed to execute the skarn file."));
}

const FailingStart kFailingStarts[] = {
    {"syntax_error", "local x = = 1\n"},
    // The files declared before the error must not count as a ready tree.
    {"raises_after_declaring", "sk.addString('a', 'x')\nerror('boom')\n"},
    {"missing", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, NoReadiness, ::testing::ValuesIn(kFailingStarts),
                         [](const ::testing::TestParamInfo<FailingStart>& p) { return std::string(p.param.name); });

// A manager that cannot be reached costs a warning per message, not the
// mount.
TEST(ReadinessFailure, UnreachableManagerIsWarnedAboutAndTheMountServes) {
    if (auto reason = e2e::fuseUnavailableReason()) GTEST_SKIP() << *reason;
    struct Case {
        const char* name;
        std::string address;
        std::string reason;
    };
    e2e::Workspace sockets;
    const Case cases[] = {
        {"no socket there", sockets.path("absent.sock"), std::strerror(ENOENT)},
        {"not a socket", sockets.path("plain"), std::strerror(ECONNREFUSED)},
        {"unknown address form", "vsock:2:9999", std::strerror(EAFNOSUPPORT)},
    };
    sockets.write({{"plain", {"not a socket"}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Mount m({.files = {{"site.lua", {"sk.addString('a', 'served\\n')\n"}}},
                      .wrapper = {"env", "NOTIFY_SOCKET=" + c.address}});
        ASSERT_TRUE(m.waitMounted());
        auto cat = m.sh("cat " + m.path("a"));
        EXPECT_EQ(cat.out, "served\n") << cat.err;
        EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
        EXPECT_THAT(m.stderrLines(),
                    Contains("W: cannot tell the service manager READY=1 through NOTIFY_SOCKET=" + c.address + ": " +
                             c.reason));
        EXPECT_THAT(m.stderrLines(),
                    Contains("W: cannot tell the service manager STOPPING=1 through NOTIFY_SOCKET=" + c.address +
                             ": " + c.reason));
    }
}

}  // namespace
