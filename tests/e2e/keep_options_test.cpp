// sk.keepOptions with a real mount: options set through the eval file come
// back after the program is restarted (unmounted, or killed with SIGKILL),
// a kept file that does not parse stops the start with its name and line,
// and a SIGKILL in the middle of a save never leaves a torn file.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

constexpr const char* kSite = R"(
sk.opt.port = 80
sk.opt.name = "default"
sk.keepOptions("state/options.json")
sk.addString("conf", "port <% opt.port %> name <% opt.name %>\n")
)";

class KeepOptionsMount : public e2e::FuseTest {
protected:
    // Starts skarnfs on kSite, with `kept` as state/options.json when given.
    std::unique_ptr<e2e::Mount> start(const std::optional<std::string>& kept, const char* site = kSite) {
        e2e::Files files{{"site.lua", {site}}};
        if (kept) files["state/options.json"] = {*kept, 0600};
        else files["state/.keep"] = {""};
        return std::make_unique<e2e::Mount>(e2e::MountOptions{.files = files});
    }
    static std::string kept(const e2e::Mount& m) { return m.workspace().path("state/options.json"); }
    static std::string conf(const e2e::Mount& m) {
        return e2e::probe([&] { return e2e::readAll(m.path("conf")); });
    }
    // Writes `code` to the eval file and closes it in one process, which
    // then exits 1 when the close failed. (A shell's redirection would not
    // do: the shell opens the file, and its child's close runs nothing.)
    static e2e::RunResult eval(const e2e::Mount& m, const std::string& code) {
        return m.run({"/usr/bin/python3", "-c",
                      "import os, sys\n"
                      "fd = os.open('mnt/_skfs/eval', os.O_WRONLY)\n"
                      "os.write(fd, sys.argv[1].encode())\n"
                      "try:\n"
                      "    os.close(fd)\n"
                      "except OSError as e:\n"
                      "    sys.exit(1)\n",
                      code});
    }
    void SetUp() override {
        e2e::FuseTest::SetUp();
        if (!IsSkipped() && !exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    }
};

TEST_F(KeepOptionsMount, EvaldOptionsComeBackAfterARestart) {
    auto first = start(std::nullopt);
    ASSERT_TRUE(first->waitMounted());
    EXPECT_EQ(conf(*first), "port 80 name default\n");
    ASSERT_EQ(eval(*first, "sk.opt.port = 8081").status, Exited(0)) << first->stderrText();
    // A failing eval changes the options in memory but saves nothing.
    EXPECT_EQ(eval(*first, "sk.opt.name = \"lost\" error(\"no\")").status, Exited(1));
    EXPECT_EQ(conf(*first), "port 8081 name lost\n");
    EXPECT_EQ(first->unmount(), Exited(0)) << first->stderrText();
    const std::string saved = e2e::fileText(kept(*first));
    EXPECT_THAT(saved, HasSubstr("\"port\": 8081"));
    EXPECT_THAT(saved, HasSubstr("\"name\": \"default\""));

    auto second = start(saved);
    ASSERT_TRUE(second->waitMounted());
    EXPECT_EQ(conf(*second), "port 8081 name default\n") << "the defaults of the skarn file lose to the kept file";
    // Killed at once after an eval: what the eval's close reported saved is
    // on the disk.
    ASSERT_EQ(eval(*second, "sk.opt.name = \"after kill\"").status, Exited(0)) << second->stderrText();
    second->signal(SIGKILL);
    EXPECT_EQ(second->waitExit(), e2e::KilledBy(SIGKILL));
    const std::string afterKill = e2e::fileText(kept(*second));

    auto third = start(afterKill);
    ASSERT_TRUE(third->waitMounted());
    EXPECT_EQ(conf(*third), "port 8081 name after kill\n");
    EXPECT_EQ(third->unmount(), Exited(0)) << third->stderrText();
}

TEST_F(KeepOptionsMount, AKeptFileThatDoesNotParseStopsTheStart) {
    auto m = start(std::string("{\n  \"port\": 8081,\n  \"name\": \"half"));
    EXPECT_EQ(m->waitExit(), Exited(1)) << m->stderrText();
    EXPECT_THAT(m->stderrLines(), Contains("E: running skarn file: sk.keepOptions: " + kept(*m) +
                                           ": line 3, column 11: unterminated string"));
    EXPECT_THAT(m->stderrLines(), Contains("E: Failed to execute the skarn file."));
    EXPECT_EQ(e2e::fileText(kept(*m)), "{\n  \"port\": 8081,\n  \"name\": \"half") << "left as it was";
}

TEST_F(KeepOptionsMount, AFailedSaveFailsTheCloseWithEio) {
    auto m = start(std::nullopt);
    ASSERT_TRUE(m->waitMounted());
    // A directory in the file's place: the rename onto it fails.
    m->workspace().mkdir("state/options.json/sub");
    auto r = m->run({"/usr/bin/python3", "-c",
                     "import os\n"
                     "fd = os.open('mnt/_skfs/eval', os.O_WRONLY)\n"
                     "os.write(fd, b'sk.opt.port = 1')\n"
                     "try:\n"
                     "    os.close(fd)\n"
                     "    print('closed')\n"
                     "except OSError as e:\n"
                     "    print(e.errno)\n"});
    ASSERT_EQ(r.status, Exited(0)) << r.err;
    EXPECT_EQ(r.out, std::to_string(EIO) + "\n");
    EXPECT_THAT(m->stderrText(), HasSubstr("E: unable to save the options to " + kept(*m) +
                                           ": renaming the temporary file: "));
    EXPECT_FALSE(exists(kept(*m) + ".tmp"));
    EXPECT_EQ(m->unmount(), Exited(0)) << m->stderrText();
}

// Saves of a few megabytes run back to back while the program is killed at
// a random moment; every time, the kept file is one whole save: the last
// one whose close succeeded, or the one in flight.
TEST_F(KeepOptionsMount, ASigkillDuringASaveLeavesTheOldOrTheNewFileWhole) {
    const char* site = R"(
        local parts = {}
        for i = 1, 4096 do parts[i] = string.format("%07d:", i) end
        sk.opt.big = string.rep(table.concat(parts), 16)
        sk.opt.list = {}
        for i = 1, 20000 do sk.opt.list[i] = i + 0.5 end
        sk.opt.n = -1
        sk.keepOptions("state/options.json")
        sk.addString("n", "<% opt.n %>")
    )";
    // Checks a kept file with Python's own reader; prints n, or why not.
    const std::string checker =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "parts = ''.join('%07d:' % i for i in range(1, 4097))\n"
        "assert d['big'] == parts * 16, 'big differs'\n"
        "assert d['list'] == [i + 0.5 for i in range(1, 20001)], 'list differs'\n"
        "print(d['n'])\n";

    std::mt19937 rng(std::random_device{}());
    std::optional<std::string> kept_text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int rounds = 0;
    for (; rounds < 6 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        SCOPED_TRACE("round " + std::to_string(rounds));
        auto m = start(kept_text, site);
        ASSERT_TRUE(m->waitMounted()) << m->stderrText();
        // The writer evals n = 0, 1, 2, ... and prints each n whose close
        // succeeded; it stops at the first failure, once the mount is gone.
        e2e::Child writer({.program = "/usr/bin/python3",
                           .argv = {"python3", "-c",
                                    "import os\n"
                                    "i = 0\n"
                                    "while True:\n"
                                    "    try:\n"
                                    "        fd = os.open('mnt/_skfs/eval', os.O_WRONLY)\n"
                                    "        os.write(fd, b'sk.opt.n = %d' % i)\n"
                                    "        os.close(fd)\n"
                                    "    except OSError:\n"
                                    "        break\n"
                                    "    print(i, flush=True)\n"
                                    "    i += 1\n"},
                           .cwd = m->workspace().root()});
        ASSERT_TRUE(writer.started());
        // At least one save first, then a random moment in the next 300 ms.
        const auto saved = std::chrono::steady_clock::now() + 20s;
        while (writer.out().empty() && std::chrono::steady_clock::now() < saved) std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(writer.out().empty()) << "no eval succeeded\n" << m->stderrText();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        m->signal(SIGKILL);
        ASSERT_EQ(m->waitExit(), e2e::KilledBy(SIGKILL));
        // The writer fails at its next eval and stops.
        ASSERT_NE(writer.wait(20s), e2e::StillRunning()) << writer.err();

        std::istringstream confirmed(writer.out());
        long last = -1;
        for (std::string line; std::getline(confirmed, line);) last = std::stol(line);
        auto check = e2e::runProgram({"/usr/bin/python3", "-c", checker, kept(*m)});
        ASSERT_EQ(check.status, Exited(0)) << "a torn or wrong file:\n" << check.err;
        const long n = std::stol(check.out);
        EXPECT_TRUE(n == last || n == last + 1) << "kept n = " << n << ", last confirmed " << last << "\nwriter:\n" << writer.out() << writer.err() << "\nskarnfs:\n" << m->stderrText();
        kept_text = e2e::fileText(kept(*m));
    }
    EXPECT_GE(rounds, 2) << "too few rounds before the deadline";
}

}  // namespace
