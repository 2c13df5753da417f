// Many clients that each hold at most one file, opening and closing as fast
// as they can, while eval code arrives every 50 ms: no open and no eval is
// refused, in both size modes. The table of open files counts the files
// really held, so the 513th held file is refused, and that is logged once.
//
// Each case runs SKARNFS_LOAD_SECONDS seconds (default 8); 60 makes the long
// run.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

int loadSeconds() {
    const char* s = std::getenv("SKARNFS_LOAD_SECONDS");
    const int v = s ? std::atoi(s) : 0;
    return v > 0 ? v : 8;
}

const char* kSite = R"lua(
sk.opt.n = 0
sk.addString('page', 'n=<% opt.n %> <% string.rep("x", 100) %>')
)lua";

struct LoadCase {
    int clients;
    bool rendered;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.clients << (c.rendered ? " rendered" : " zero"); }

class Load : public e2e::FuseTest, public ::testing::WithParamInterface<LoadCase> {};

// In a forked child: `clients` threads open, read and close `file` in a
// loop, one more writes an eval every 50 ms; all for `seconds`. Returns
// "opens=N enfile=N failed=N evals=N refused=N".
std::string flood(const std::string& file, const std::string& eval, int clients, int seconds) {
    std::atomic<long> opens{0}, enfile{0}, failed{0}, evals{0}, refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            char buf[4096];
            while (!stop.load()) {
                const int fd = ::open(file.c_str(), O_RDONLY);
                if (fd < 0) {
                    ++(errno == ENFILE ? enfile : failed);
                    continue;
                }
                ++opens;
                while (::read(fd, buf, sizeof buf) > 0) {}
                ::close(fd);
            }
        });
    }
    threads.emplace_back([&] {
        long k = 0;
        while (!stop.load()) {
            const std::string code = "sk.opt.n = " + std::to_string(++k) + "\n";
            const int fd = ::open(eval.c_str(), O_WRONLY);
            bool ok = fd >= 0;
            if (ok) ok = ::write(fd, code.data(), code.size()) == static_cast<ssize_t>(code.size());
            if (fd >= 0 && ::close(fd) != 0) ok = false;
            ++evals;
            if (!ok) ++refused;
            ::usleep(50 * 1000);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop.store(true);
    for (auto& t : threads) t.join();
    return "opens=" + std::to_string(opens.load()) + " enfile=" + std::to_string(enfile.load()) +
           " failed=" + std::to_string(failed.load()) + " evals=" + std::to_string(evals.load()) +
           " refused=" + std::to_string(refused.load());
}

long field(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 1);
}

TEST_P(Load, OpenCloseFloodGetsNoEnfile) {
    const LoadCase c = GetParam();
    e2e::Mount m({.files = {{"site.lua", {std::string(c.rendered ? "sk.setSizes('rendered')\n" : "") + kSite}}}});
    ASSERT_TRUE(m.waitMounted());
    const int seconds = loadSeconds();
    const std::string r = e2e::probe([&] { return flood(m.path("page"), m.path("_skfs/eval"), c.clients, seconds); },
                                     std::chrono::seconds(seconds + 60));
    std::cout << "[ figures  ] " << c.clients << " clients, " << (c.rendered ? "rendered" : "zero")
              << "-size mode, " << seconds << " s: " << r << "\n";
    EXPECT_GT(field(r, "opens"), 0) << r;
    EXPECT_EQ(field(r, "enfile"), 0) << r;
    EXPECT_EQ(field(r, "failed"), 0) << r;
    EXPECT_GT(field(r, "evals"), 0) << r;
    EXPECT_EQ(field(r, "refused"), 0) << r << "\n" << m.stderrText();
    EXPECT_EQ(m.unmount(), Exited(0));
    EXPECT_THAT(m.stderrLines(), Not(Contains(HasSubstr("open-file slots"))));
}

INSTANTIATE_TEST_SUITE_P(Clients, Load,
                         ::testing::Values(LoadCase{64, false}, LoadCase{64, true}, LoadCase{256, false},
                                           LoadCase{256, true}),
                         [](const ::testing::TestParamInfo<LoadCase>& p) {
                             return std::to_string(p.param.clients) + (p.param.rendered ? "_rendered" : "_zero");
                         });

class FullTable : public e2e::FuseTest {};

// 512 files held by one process fill the table: the next open, the eval
// file's too, gets ENFILE, and the log says so once, with who holds them.
// Once they are closed, opens work again.
TEST_F(FullTable, TheFileAfterFiveHundredTwelveHeldGetsEnfileAndIsLoggedOnce) {
    e2e::Mount m({.files = {{"site.lua", {kSite}}}});
    ASSERT_TRUE(m.waitMounted());
    const std::string r = e2e::probe([&] {
        std::vector<int> held;
        std::string out;
        for (int i = 0; i < 512; ++i) {
            const int fd = ::open(m.path("page").c_str(), O_RDONLY);
            if (fd < 0) return "open " + std::to_string(i) + ": " + e2e::errName(errno);
            held.push_back(fd);
        }
        for (const char* rel : {"page", "page"}) {
            const int fd = ::open(m.path(rel).c_str(), O_RDONLY);
            out += e2e::errName(fd < 0 ? errno : 0) + " ";
            if (fd >= 0) ::close(fd);
        }
        const int efd = ::open(m.path("_skfs/eval").c_str(), O_WRONLY);
        out += e2e::errName(efd < 0 ? errno : 0);
        if (efd >= 0) ::close(efd);
        for (int fd : held) ::close(fd);
        return out;
    });
    EXPECT_EQ(r, "ENFILE ENFILE ENFILE");
    // The releases arrive in the background; a fresh open works once they have.
    std::string after;
    for (int i = 0; i < 200 && after != "n=0"; ++i) {
        after = e2e::probe([&] { return e2e::readAll(m.path("page")).substr(0, 3); });
        if (after != "n=0") ::usleep(20 * 1000);
    }
    EXPECT_EQ(after, "n=0");
    EXPECT_EQ(m.unmount(), Exited(0));
    const auto logged = m.stderrLines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "E: all 512 open-file slots are taken (512 by the mounting user, 0 by other users): opens "
                         "fail with ENFILE until files are closed"),
              1)
        << m.stderrText();
}

}  // namespace
