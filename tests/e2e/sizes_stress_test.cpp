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
// end of the reads (see judge()), or the stat met the kernel's own race
// with another process's refresh, which a second stat tells (counted and
// printed; see round()). After each eval the filesystem has the kernel
// drop the entries of the files, which takes each directory's lock in the
// kernel while readers' lookups in it wait for the loop, which is where a
// deadlock would be: the readers, the writer and the filesystem must all go
// on to the end. A hang is freed by aborting the FUSE connection.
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
    // Rounds whose stat raced with another process's refresh of the same
    // attributes (see round()).
    std::atomic<long> raced{0};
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

// Opens `path` and reads `first` bytes, then on to the end, into `out`.
// False when the open or a read fails.
bool readOpen(const std::string& path, std::size_t first, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = readOn(fd, first, out) && readOn(fd, SIZE_MAX, out);
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

// The generation whose rendering `text` is, exactly.
std::optional<std::uint64_t> generationOf(const std::string& text, bool multi) {
    unsigned long long gen = 0;
    if (std::sscanf(text.c_str(), "gen %llu begin", &gen) != 1) return std::nullopt;
    if (text != expected(multi, gen)) return std::nullopt;
    return gen;
}

enum class Verdict { consistent, excused, wrong, inconsistent };

// What one round saw, and the eval counters around it: c0/s0 completed and
// started before the stat, done_t/done_w completed before each open, s1
// started after the reads.
struct Round {
    bool multi;
    std::size_t size;             // what stat gave
    const std::string& trusting;  // the open that read `size` bytes first, read to its end
    const std::string& whole;     // the other open
    std::uint64_t c0, s0, done_t, done_w, s1;
};

// Each open read whole is exactly one generation's rendering, of none older
// than the last eval completed before it was opened. When no eval began
// from before the stat to the end of the round, both are that
// generation's, of the size stat gave.
Verdict judge(const Round& r, std::string& why) {
    const auto show = [](const std::string& t) {
        std::string head = t.substr(0, 24);
        for (char& c : head) c = c == '\0' ? '@' : c == '\n' ? '|' : c;
        return std::to_string(t.size()) + " bytes, \"" + head + "...\"" +
               (t.find('\0') != std::string::npos ? " with a zero byte" : "");
    };
    const auto gt = generationOf(r.trusting, r.multi);
    const auto gw = generationOf(r.whole, r.multi);
    if (!gt || !gw) {
        why = "not one rendering: the open that trusted the size read " + show(r.trusting) + ", the other " +
              show(r.whole);
        return Verdict::wrong;
    }
    if (*gt < r.done_t || *gw < r.done_w) {
        why = "generation " + std::to_string(*gt) + " and " + std::to_string(*gw) + ", opened after evals " +
              std::to_string(r.done_t) + " and " + std::to_string(r.done_w) + " had run";
        return Verdict::wrong;
    }
    if (r.trusting.size() == r.size && r.trusting == r.whole) return Verdict::consistent;
    if (r.s1 != r.c0 || r.s0 != r.c0) return Verdict::excused;
    why = "stat said " + std::to_string(r.size) + ", read " + show(r.trusting) + ", whole " + show(r.whole) +
          ", no eval since " + std::to_string(r.c0);
    return Verdict::inconsistent;
}

// One round on `path`: stat; from one open, read exactly the size (what a
// program that trusts the size does), then on to the end; then the whole
// file from another open.
Verdict round(Shared& sh, ReaderCounts& rc, const std::string& path, bool multi) {
    std::string trusting, whole, why;
    const std::uint64_t c0 = sh.completed;
    const std::uint64_t s0 = sh.started;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        ++rc.errors;
        note(rc.problem, path + ": stat: " + std::strerror(errno));
        return Verdict::wrong;
    }
    const std::uint64_t done_t = sh.completed;
    if (!readOpen(path, static_cast<std::size_t>(st.st_size), trusting)) {
        ++rc.errors;
        note(rc.problem, path + ": " + std::strerror(errno));
        return Verdict::wrong;
    }
    const std::uint64_t done_w = sh.completed;
    if (!readOpen(path, SIZE_MAX, whole)) {
        ++rc.errors;
        note(rc.problem, path + ": " + std::strerror(errno));
        return Verdict::wrong;
    }
    const std::uint64_t s1 = sh.started;
    Verdict v = judge({multi, static_cast<std::size_t>(st.st_size), trusting, whole, c0, s0, done_t, done_w, s1}, why);
    if (v == Verdict::inconsistent) {
        // The kernel marks a file's attributes valid just before it writes
        // the size a refresh brought: a stat at that moment, while another
        // process refreshes them, gets the size from before (the writer
        // sees it too). A size that is really stale stays so: stat again.
        struct stat again {};
        if (::stat(path.c_str(), &again) == 0 && static_cast<std::size_t>(again.st_size) == whole.size() &&
            sh.started == c0) {
            ++rc.raced;
            return Verdict::excused;
        }
    }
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
    const auto pathOf = [&](bool multi) { return mnt + (multi ? "/multi.txt" : "/small.txt"); };
    for (long k = id; Clock::now() < end && !sh.stop; ++k) {
        const bool multi = k % 2 == 1;
        round(sh, rc, pathOf(multi), multi);
    }
    // The writer gives up on an eval after 10 s.
    while (!sh.writer_done && !sh.stop && Clock::now() < end + 12s) std::this_thread::sleep_for(5ms);
    for (const bool multi : {false, true}) {
        if (sh.stop) break;
        ++rc.quiet;
        if (round(sh, rc, pathOf(multi), multi) == Verdict::consistent) ++rc.quiet_consistent;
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

    long consistent = 0, excused = 0, raced = 0;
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
        raced += rc.raced;
    }
    EXPECT_EQ(sh->eval_errors, 0) << sh->writer_problem;
    // However slow the machine, the writer completes evals: a run that
    // changed nothing would have tested nothing.
    EXPECT_GT(sh->evals, 0);
    const double seconds = std::chrono::duration<double>(kRun).count();
    std::printf(
        "[ stress   ] %ld evals (%.0f/s, one every %d ms asked); %ld consistent reads, %ld with an eval between "
        "the stat and the end of the reads; %ld stats of the readers' and %ld of the writer's that saw the old "
        "size once\n",
        sh->evals.load(), static_cast<double>(sh->evals) / seconds, static_cast<int>(kEvalEvery.count()), consistent,
        excused, raced, sh->stale_first.load());
    RecordProperty("evals", std::to_string(sh->evals.load()));
    RecordProperty("consistent_reads", std::to_string(consistent));
    RecordProperty("excused_reads", std::to_string(excused));
    RecordProperty("stale_first_stats", std::to_string(sh->stale_first.load()));
    RecordProperty("raced_reader_stats", std::to_string(raced));
    sh->~Shared();
    ::munmap(mem, sizeof(Shared));

    if (ended) {
        EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
        EXPECT_THAT(m.stderrText(), ::testing::Not(::testing::HasSubstr("E: ")));
    }
}

}  // namespace
