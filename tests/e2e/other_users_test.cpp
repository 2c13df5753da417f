// Another user of a mount made with allow_other, for real: a user created
// with useradd, acting through setpriv.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.hpp"
#include "other_user.hpp"

namespace {

using e2e::Exited;
using namespace std::chrono_literals;

class OtherUsers : public e2e::FuseTest {};

// Another user holding as many open files as it can never takes the slots
// the owner needs: it gets half of them, and the owner still opens and
// runs eval code.
TEST_F(OtherUsers, CannotLockTheOwnerOut) {
    e2e::OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    e2e::Mount m({.files = {{"site.lua", {"sk.opt.n = 1\nsk.addString('f', 'n=<% opt.n %>')\n"}}},
                  .extraArgs = {"--", "-o", "allow_other"}});
    // The other user walks to the mount point and writes its report beside it.
    ASSERT_EQ(::chmod(m.workspace().root().c_str(), 0777), 0);
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();

    // The holder opens 600 files, reports how many it got and which errors
    // it saw, and keeps them open until its stop file appears.
    const std::string report = m.workspace().path("holder.out");
    const std::string stop = m.workspace().path("holder.stop");
    const std::string holder =
        "\nimport os, time\nfds, errs = [], set()\nfor i in range(600):\n"
        "    try: fds.append(os.open('" +
        m.path("f") +
        "', os.O_RDONLY))\n"
        "    except OSError as e: errs.add(e.errno)\n"
        "open('" +
        report +
        "', 'w').write('%d %s' % (len(fds), sorted(errs)))\n"
        "for _ in range(200):\n"
        "    if os.path.exists('" +
        stop +
        "'): break\n"
        "    time.sleep(0.05)\n";
    e2e::RunResult holderRun;
    std::thread held([&] { holderRun = m.run(other.run({"/usr/bin/python3", "-c", holder}), 20s); });
    struct Stop {
        const std::string& file;
        std::thread& t;
        ~Stop() {
            e2e::runProgram({"touch", file});
            t.join();
        }
    } stopper{stop, held};

    std::string got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
        got = m.sh("cat " + report + " 2>/dev/null").out;
        if (got.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(got, "256 [23]") << "half of the 512 slots, then ENFILE";
    if (got.empty()) {
        e2e::runProgram({"touch", stop});
        held.join();
        held = std::thread([] {});
        ADD_FAILURE() << "the holder " << e2e::describe(holderRun.status) << ": " << holderRun.err;
    }

    auto read = m.sh("cat " + m.path("f"));
    EXPECT_EQ(read.status, Exited(0)) << read.err;
    EXPECT_EQ(read.out, "n=1");
    auto eval = m.sh("echo 'sk.opt.n = 2' > " + m.path("_skfs/eval"));
    EXPECT_EQ(eval.status, Exited(0)) << eval.err;
    EXPECT_EQ(m.sh("cat " + m.path("f")).out, "n=2");
}

}  // namespace
