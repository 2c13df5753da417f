// Thirty seconds of readers that trust sizes, against an eval every 10 ms
// that changes every length, in the rendered-size mode.
//
// Each reader stats a file, reads exactly the size it got from one open
// and then on to its end, and the whole file from another open, in reads of
// 4 KiB, so that an eval often lands between two reads of one open. What
// each open read, whole, must be exactly one generation's rendering: no
// byte of another, no zero byte, not cut; and of no generation older than
// the last eval whose close had returned before the open. The size must be
// that rendering's length unless an eval began between the stat and the
// end of the reads (see reader()). The filesystem sends the kernel its
// orders to drop attributes from the one loop that also serves the
// readers' READs, which is where a deadlock would be: the readers, the
// writer and the filesystem must all go on to the end. A hang is freed by
// aborting the FUSE connection. How many reads and evals were done is
// printed, not checked: it depends on the machine.
#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Exited;

constexpr int kReaders = 8;
constexpr auto kRun = 30s;
constexpr auto kEvalEvery = 10ms;
constexpr int kRepeats = 30;  // of the body in multi.txt: several pages

// The number of lines of generation `gen`: consecutive generations always
// differ (7919 % 60 is 59), so every eval changes every length.
long linesOf(std::uint64_t gen) { return 5 + static_cast<long>(gen * 7919 % 60); }

const char* kSite = R"lua(
sk.setSizes("rendered")
sk.opt.gen = 0
sk.opt.lines = 5
local body = "gen <% opt.gen %> begin\n<! for i = 1, opt.lines do !>gen <% opt.gen %> line <% i %>\n<! end !>gen <% opt.gen %> end\n"
sk.addString("small.txt", body)
sk.addString("multi.txt", "<! for r = 1, 30 do !>" .. body .. "<! end !>")
sk.addString("gen", "<% opt.gen %>")
)lua";

std::string bodyOf(std::uint64_t gen) {
    const std::string g = std::to_string(gen);
    std::string s = "gen " + g + " begin\n";
    for (long i = 1; i <= linesOf(gen); ++i) s += "gen " + g + " line " + std::to_string(i) + "\n";
    return s + "gen " + g + " end\n";
}
std::string expected(bool multi, std::uint64_t gen) {
    std::string one = bodyOf(gen), s;
    for (int r = 0; r < (multi ? kRepeats : 1); ++r) s += one;
    return s;
}

struct ReaderCounts {
    std::atomic<long> consistent{0}, excused{0}, errors{0}, wrong{0}, stale{0}, inconsistent{0};
    char problem[256];  // the first problem seen
};

// Lives in memory shared with the children.
struct Shared {
    std::atomic<std::uint64_t> started{0}, completed{0};
    std::atomic<bool> stop{false};
    std::atomic<long> evals{0}, eval_errors{0}, stale_first{0};
    char writer_problem[256];
    ReaderCounts readers[kReaders];
};

void note(char* slot, const std::string& what) {
    if (slot[0] == '\0') std::snprintf(slot, 256, "%s", what.c_str());
}

std::string readGen(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "!";
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n < 0 ? "!" : std::string(buf, static_cast<std::size_t>(n));
}

// Sends "sk.opt.gen = N" every 10 ms, and counts an eval completed once the
// filesystem serves its generation (a request through the loop, after the
// release that ran it).
void writer(Shared& sh, const std::string& mnt, Clock::time_point end) {
    const std::string evalPath = mnt + "/_skfs/eval";
    auto next = Clock::now();
    for (std::uint64_t gen = 1; Clock::now() < end && !sh.stop; ++gen) {
        std::this_thread::sleep_until(next);
        next += kEvalEvery;
        sh.started = gen;
        const std::string code =
            "sk.opt.gen = " + std::to_string(gen) + "; sk.opt.lines = " + std::to_string(linesOf(gen));
        const int fd = ::open(evalPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, code.data(), code.size()) != static_cast<ssize_t>(code.size()) || ::close(fd) != 0) {
            ++sh.eval_errors;
            note(sh.writer_problem, "eval " + std::to_string(gen) + ": " + std::strerror(errno));
            return;
        }
        const auto give_up = Clock::now() + 10s;
        while (readGen(mnt + "/gen") != std::to_string(gen)) {
            if (Clock::now() > give_up) {
                ++sh.eval_errors;
                note(sh.writer_problem, "eval " + std::to_string(gen) + " not served after 10 s");
                return;
            }
        }
        // The eval is complete once the kernel has the new attributes,
        // which a stat of each file shows. A stat made while another
        // process refreshes the same attributes can still get the size from
        // before (the kernel marks them valid before it writes the size), so
        // it is asked again; had the filesystem not told the kernel to drop
        // them, the first stat would mostly see the old size.
        for (const char* name : {"/small.txt", "/multi.txt"}) {
            const std::size_t want = expected(name[1] == 'm', gen).size();
            struct stat st {};
            bool first = true;
            while (::stat((mnt + name).c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != want) {
                if (first) ++sh.stale_first;
                first = false;
                if (Clock::now() > give_up) {
                    ++sh.eval_errors;
                    note(sh.writer_problem, std::string(name) + " after eval " + std::to_string(gen) + ": size " +
                                                std::to_string(st.st_size) + ", not " + std::to_string(want));
                    return;
                }
            }
        }
        sh.completed = gen;
        ++sh.evals;
    }
}

constexpr std::size_t kPiece = 4096;

// Reads from `fd` up to `limit` bytes more, or to its end, in reads of
// kPiece bytes. False when a read fails.
bool readOn(int fd, std::size_t limit, std::string& out) {
    char buf[kPiece];
    for (std::size_t got = 0; got < limit;) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got));
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The generation whose rendering `text` is, exactly.
std::optional<std::uint64_t> generationOf(const std::string& text, bool multi) {
    unsigned long long gen = 0;
    if (std::sscanf(text.c_str(), "gen %llu begin", &gen) != 1) return std::nullopt;
    if (text != expected(multi, gen)) return std::nullopt;
    return gen;
}

// Each round: stat; from one open, read exactly the size (what a program
// that trusts the size does), then on to the end; then the whole file from
// another open.
void reader(Shared& sh, ReaderCounts& rc, const std::string& mnt, int id, Clock::time_point end) {
    std::string trusting, whole;
    const auto show = [](const std::string& t) {
        std::string head = t.substr(0, 24);
        for (char& c : head) c = c == '\0' ? '@' : c == '\n' ? '|' : c;
        return std::to_string(t.size()) + " bytes, \"" + head + "...\"" +
               (t.find('\0') != std::string::npos ? " with a zero byte" : "");
    };
    for (long k = id; Clock::now() < end && !sh.stop; ++k) {
        const bool multi = k % 2 == 1;
        const std::string path = mnt + (multi ? "/multi.txt" : "/small.txt");
        const std::uint64_t c0 = sh.completed;
        const std::uint64_t s0 = sh.started;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            ++rc.errors;
            note(rc.problem, path + ": stat: " + std::strerror(errno));
            continue;
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        // Each open, read whole: exactly one rendering, of no generation
        // older than the last eval completed before it was opened.
        bool ok = true;
        const auto check = [&](const char* which, std::uint64_t done, const std::string& text) {
            const auto gen = generationOf(text, multi);
            if (!gen) {
                ++rc.wrong;
                note(rc.problem, path + ": " + which + " read not one rendering: " + show(text));
                ok = false;
            } else if (*gen < done) {
                ++rc.stale;
                note(rc.problem, path + ": " + which + " read generation " + std::to_string(*gen) +
                                     ", opened after eval " + std::to_string(done) + " had run");
                ok = false;
            }
        };
        const auto readWhole = [&](const char* which, std::size_t first, std::string& out) {
            out.clear();
            const std::uint64_t done = sh.completed;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || !readOn(fd, first, out) || !readOn(fd, SIZE_MAX, out)) {
                ++rc.errors;
                note(rc.problem, path + ": " + which + ": " + std::strerror(errno));
                if (fd >= 0) ::close(fd);
                return false;
            }
            ::close(fd);
            check(which, done, out);
            return true;
        };
        if (!readWhole("trusting", size, trusting) || !readWhole("whole", SIZE_MAX, whole) || !ok) continue;
        const std::uint64_t s1 = sh.started;
        if (trusting.size() == size && trusting == whole) {
            ++rc.consistent;
        } else if (s1 != c0 || s0 != c0) {
            ++rc.excused;  // an eval began between the stat and the end of the reads
        } else {
            ++rc.inconsistent;
            note(rc.problem, path + ": stat said " + std::to_string(size) + ", read " + show(trusting) +
                                 ", whole " + show(whole) + ", no eval since " + std::to_string(c0));
        }
    }
}

class SizesStress : public e2e::FuseTest {};

TEST_F(SizesStress, ReadersTrustingSizesAgainstAnEvalEveryTenMilliseconds) {
    e2e::Mount m({.files = {{"site.lua", {kSite}}}});
    ASSERT_TRUE(m.waitMounted());
    ASSERT_EQ(readGen(m.path("gen")), "0");  // from this process: the mount answers

    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* sh = new (mem) Shared();
    const auto end = Clock::now() + kRun;

    std::vector<pid_t> children;
    const auto spawn = [&](auto&& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            body();
            ::_exit(0);
        }
        if (pid > 0) children.push_back(pid);
        return pid > 0;
    };
    bool spawned = spawn([&] { writer(*sh, m.path(), end); });
    for (int r = 0; r < kReaders && spawned; ++r)
        spawned = spawn([&, r] { reader(*sh, sh->readers[r], m.path(), r, end); });

    // Everyone ends by the deadline by itself, unless stuck in the
    // filesystem: then the connection is aborted to free them.
    const auto reap = [&](Clock::time_point until) {
        bool all = true;
        for (pid_t& pid : children) {
            while (pid > 0) {
                int ws = 0;
                const pid_t r = ::waitpid(pid, &ws, WNOHANG);
                if (r == pid || (r < 0 && errno != EINTR)) {
                    pid = 0;
                    break;
                }
                if (Clock::now() > until) {
                    all = false;
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
        return all;
    };
    const bool ended = reap(end + 15s);
    if (!ended) {
        sh->stop = true;
        EXPECT_TRUE(e2e::abortFuseConnection(m.mountpoint())) << "the stuck mount could not be aborted";
        for (pid_t pid : children)
            if (pid > 0) ::kill(pid, SIGKILL);
        reap(Clock::now() + 10s);
    }
    EXPECT_TRUE(spawned) << "fork failed";
    EXPECT_TRUE(ended) << "readers or the writer were still blocked 15 s after the end: a deadlock\n" << m.stderrText();

    long consistent = 0, excused = 0;
    for (int r = 0; r < kReaders; ++r) {
        const ReaderCounts& rc = sh->readers[r];
        SCOPED_TRACE("reader " + std::to_string(r) + ": " + rc.problem);
        EXPECT_EQ(rc.errors, 0);
        EXPECT_EQ(rc.wrong, 0);
        EXPECT_EQ(rc.stale, 0);
        EXPECT_EQ(rc.inconsistent, 0);
        // It read at all: the checks above were not vacuous.
        EXPECT_GT(rc.consistent + rc.excused, 0);
        consistent += rc.consistent;
        excused += rc.excused;
    }
    EXPECT_EQ(sh->eval_errors, 0) << sh->writer_problem;
    EXPECT_GT(sh->evals, 0);
    std::printf(
        "[ stress   ] %ld evals in %lld s; %ld rounds of reads (two opens each) whose size was the "
        "content's, %ld with an eval between the stat and the end of the reads; %ld stats of the "
        "writer's that saw the old size once\n",
        sh->evals.load(), static_cast<long long>(kRun.count()), consistent, excused, sh->stale_first.load());
    sh->~Shared();
    ::munmap(mem, sizeof(Shared));

    if (ended) {
        EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
        EXPECT_THAT(m.stderrText(), ::testing::Not(::testing::HasSubstr("E: ")));
    }
}

}  // namespace
