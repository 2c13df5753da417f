// Thirty seconds of readers that trust sizes, against an eval every 10 ms
// that changes every length, in the rendered-size mode.
//
// Each reader stats a file, reads exactly the size it got from one open and
// the whole file from another, and checks both against the rendering of
// the generation the content names: a read that mixes generations, or
// content older than the last eval that had run before the stat, is an
// error; a size that differs from the content is one unless an eval came
// between the stat and the end of the reads (see reader()). The filesystem
// sends the kernel its orders to drop attributes from the one loop that
// also serves the readers' READs, which is where a deadlock would be: the
// readers, the writer and the filesystem must all go on to the end. A hang
// is freed by aborting the FUSE connection.
//
// What is asserted is correctness only: no error, no torn or stale read, no
// size that differs from the content without an eval to excuse it, and once
// the writer has stopped, every reader's last rounds exact. How much got
// done (evals, reads) depends on the machine and is printed and recorded as
// test properties, never asserted. Each round is judged by one function,
// judge(); a stricter rule for sizes (no excuse for an eval in between)
// changes that function alone.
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
    std::atomic<long> consistent{0}, excused{0}, errors{0}, wrong{0}, inconsistent{0};
    // Of the rounds made once the writer had stopped: how many, and how
    // many of them exact.
    std::atomic<long> quiet{0}, quiet_consistent{0};
    char problem[256];  // the first problem seen
};

// Lives in memory shared with the children.
struct Shared {
    std::atomic<std::uint64_t> started{0}, completed{0};
    std::atomic<bool> stop{false}, writer_done{false};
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

// Reads `path` to its end, or `limit` bytes, whichever comes first. False
// when the open or a read fails.
bool readFile(const std::string& path, std::size_t limit, std::vector<char>& buf, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (out.size() < limit) {
        const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - out.size()));
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// The generation `text` names, when it is a prefix of that generation's
// content; when `zeros` allows, a prefix followed by zero bytes in place of
// the rest or after it.
std::optional<std::uint64_t> generationOf(const std::string& text, bool multi, bool zeros) {
    unsigned long long gen = 0;
    if (std::sscanf(text.c_str(), "gen %llu begin", &gen) != 1) return std::nullopt;
    const std::string want = expected(multi, gen);
    std::size_t same = 0;
    while (same < text.size() && same < want.size() && text[same] == want[same]) ++same;
    if (same == text.size()) return gen;
    if (zeros && text.find_first_not_of('\0', same) == std::string::npos) return gen;
    return std::nullopt;
}

enum class Verdict { consistent, excused, wrong, inconsistent };

// What one round saw, and the eval counters around it: c0/s0 completed and
// started before the stat, s_mid/c_mid between the two reads, s1 after them.
struct Round {
    bool multi;
    std::size_t size;  // what stat gave
    const std::string& trusted;
    const std::string& whole;
    std::uint64_t c0, s0, s_mid, c_mid, s1;
};

// The bytes read up to the size are always a prefix of one generation's
// content, of none older than the last eval completed before the stat.
// When no eval began from before the stat to the end of the round, both
// reads are that generation's content exactly, of the size stat gave.
// Otherwise a read may end short or long: through the page cache the
// kernel reads a file up to the one size it holds for all of its opens,
// so an open made before an eval reads its bytes cut at the new length, or
// followed by zero bytes up to it.
Verdict judge(const Round& r, std::string& why) {
    const auto gt = generationOf(r.trusted, r.multi, r.s_mid != r.c0);
    // Zero bytes at the end when an eval may have run during the read.
    const auto gw = generationOf(r.whole, r.multi, r.s1 != r.c_mid);
    const auto show = [](const std::string& t) {
        return std::to_string(t.size()) + " bytes, \"" + t.substr(0, 20) + "...\"";
    };
    if (!gt || !gw) {
        why = "torn or mixed: read up to the size " + show(r.trusted) + ", whole " + show(r.whole);
        return Verdict::wrong;
    }
    if (*gt < r.c0 || *gw < r.c0) {
        why = "generation " + std::to_string(std::min(*gt, *gw)) + " after eval " + std::to_string(r.c0) + " had run";
        return Verdict::wrong;
    }
    if (r.trusted.size() == r.size && r.trusted == r.whole && r.whole == expected(r.multi, *gw))
        return Verdict::consistent;
    if (r.s1 != r.c0 || r.s0 != r.c0) return Verdict::excused;
    why = "stat said " + std::to_string(r.size) + ", read " + show(r.trusted) + ", whole " + show(r.whole) +
          ", no eval since " + std::to_string(r.c0);
    return Verdict::inconsistent;
}

// One round on `path`: stat, read exactly the size from one open (what a
// program that trusts the size does), then the whole file from another.
Verdict round(Shared& sh, ReaderCounts& rc, const std::string& path, bool multi, std::vector<char>& buf) {
    std::string trusted, whole, why;
    const std::uint64_t c0 = sh.completed;
    const std::uint64_t s0 = sh.started;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !readFile(path, static_cast<std::size_t>(st.st_size), buf, trusted)) {
        ++rc.errors;
        note(rc.problem, path + ": " + std::strerror(errno));
        return Verdict::wrong;
    }
    const std::uint64_t s_mid = sh.started, c_mid = sh.completed;
    if (!readFile(path, SIZE_MAX, buf, whole)) {
        ++rc.errors;
        note(rc.problem, path + ": " + std::strerror(errno));
        return Verdict::wrong;
    }
    const std::uint64_t s1 = sh.started;
    const Verdict v = judge({multi, static_cast<std::size_t>(st.st_size), trusted, whole, c0, s0, s_mid, c_mid, s1}, why);
    switch (v) {
    case Verdict::consistent: ++rc.consistent; break;
    case Verdict::excused: ++rc.excused; break;
    case Verdict::wrong: ++rc.wrong; break;
    case Verdict::inconsistent: ++rc.inconsistent; break;
    }
    if (!why.empty()) note(rc.problem, path + ": " + why);
    return v;
}

// Rounds on both files until the end; then, once the writer has stopped,
// one round on each, which no eval can excuse.
void reader(Shared& sh, ReaderCounts& rc, const std::string& mnt, int id, Clock::time_point end) {
    std::vector<char> buf(1 << 17);
    const auto pathOf = [&](bool multi) { return mnt + (multi ? "/multi.txt" : "/small.txt"); };
    for (long k = id; Clock::now() < end && !sh.stop; ++k) {
        const bool multi = k % 2 == 1;
        round(sh, rc, pathOf(multi), multi, buf);
    }
    // The writer gives up on an eval after 10 s.
    while (!sh.writer_done && !sh.stop && Clock::now() < end + 12s) std::this_thread::sleep_for(5ms);
    for (const bool multi : {false, true}) {
        if (sh.stop) break;
        ++rc.quiet;
        if (round(sh, rc, pathOf(multi), multi, buf) == Verdict::consistent) ++rc.quiet_consistent;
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
    bool spawned = spawn([&] {
        writer(*sh, m.path(), end);
        sh->writer_done = true;
    });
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
        EXPECT_EQ(rc.inconsistent, 0);
        // With no eval any more, each file reads exactly as stat says.
        if (ended) {
            EXPECT_EQ(rc.quiet, 2);
            EXPECT_EQ(rc.quiet_consistent, rc.quiet.load());
        }
        consistent += rc.consistent;
        excused += rc.excused;
    }
    EXPECT_EQ(sh->eval_errors, 0) << sh->writer_problem;
    // However slow the machine, the writer completes evals: a run that
    // changed nothing would have tested nothing.
    EXPECT_GT(sh->evals, 0);
    const double seconds = std::chrono::duration<double>(kRun).count();
    std::printf(
        "[ stress   ] %ld evals (%.0f/s, one every %d ms asked); %ld consistent reads, %ld with an eval between "
        "the stat and the end of the reads; %ld stats of the writer's that saw the old size once\n",
        sh->evals.load(), static_cast<double>(sh->evals) / seconds, static_cast<int>(kEvalEvery.count()), consistent,
        excused, sh->stale_first.load());
    RecordProperty("evals", std::to_string(sh->evals.load()));
    RecordProperty("consistent_reads", std::to_string(consistent));
    RecordProperty("excused_reads", std::to_string(excused));
    RecordProperty("stale_first_stats", std::to_string(sh->stale_first.load()));
    sh->~Shared();
    ::munmap(mem, sizeof(Shared));

    if (ended) {
        EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
        EXPECT_THAT(m.stderrText(), ::testing::Not(::testing::HasSubstr("E: ")));
    }
}

}  // namespace
