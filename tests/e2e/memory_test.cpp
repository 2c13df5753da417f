// Memory of large renders, seen through a real mount: whatever a render
// ends with, what it wrote is given back once it is over, so the resident
// size of the process returns to where it was before the render.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;

class Memory : public e2e::FuseTest {};

// Both templates write 32 MiB of output (32768 lines of 1 KiB): one then
// fails when opt.fail is set, the other hands its output to a
// post-processor that returns a new string of the same size.
const char* kLargeScript = R"lua(
sk.opt.fail = false
local line = string.rep('x', 1023)
sk.addString('late_failure', '<! for i = 1, 32768 do !>' .. line .. '\n<! end !><! if opt.fail then error("late") end !>')
sk.addString('processed', '<! tmpl:setPostProcessor(function(s) return s:upper() end) for i = 1, 32768 do !>'
                          .. line .. '\n<! end !>')
)lua";
constexpr long kOutputKiB = 32 * 1024;

std::string evalCode(const e2e::Mount& m, const std::string& code) {
    return e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {code}); });
}

// Opens the file `times` times, each expected to fail with `err`.
std::string failOpens(const e2e::Mount& m, const std::string& rel, int times, const char* err) {
    return e2e::probe(
        [&]() -> std::string {
            for (int i = 0; i < times; ++i)
                if (auto r = e2e::openError(m.path(rel), O_RDONLY); r != err) return "open " + r;
            return "done";
        },
        60s);
}

// Opens, reads to the end and closes the file `times` times; "done" when
// every read gave `size` bytes.
std::string readWhole(const e2e::Mount& m, const std::string& rel, int times, long size) {
    return e2e::probe(
        [&]() -> std::string {
            std::string buf(1 << 20, '\0');
            for (int i = 0; i < times; ++i) {
                const int fd = ::open(m.path(rel).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return "open " + e2e::errName(errno);
                long total = 0;
                for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
                ::close(fd);
                if (total != size) return "read " + std::to_string(total) + " bytes";
            }
            return "done";
        },
        60s);
}

// Forgets the peak resident size of `pid` (VmHWM), so that the next one
// read is the peak from now on.
bool resetPeak(pid_t pid) {
    std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
    f << "5";
    f.flush();
    return f.good();
}

// The peak resident size (less file pages) of `pid` while `rel` is read
// `times` times, and whether the peak could be reset first.
std::tuple<bool, std::string, long> peakOf(const e2e::Mount& m, const std::string& rel, int times) {
    const bool reset = resetPeak(m.pid());
    std::string r = readWhole(m, rel, times, kOutputKiB * 1024);
    const long peak = e2e::statusKiB(m.pid(), "VmHWM") - e2e::statusKiB(m.pid(), "RssFile");
    return {reset, std::move(r), peak};
}

TEST_F(Memory, LargeRendersGiveTheirOutputBackWhateverTheOutcome) {
    e2e::Mount m({.files = {{"site.lua", {kLargeScript}}}});
    ASSERT_TRUE(m.waitMounted());
    // The first lookups render once each, with opt.fail unset.
    ASSERT_EQ(readWhole(m, "late_failure", 1, kOutputKiB * 1024), "done");
    ASSERT_EQ(readWhole(m, "processed", 1, kOutputKiB * 1024), "done");
    // The reference for the post-processed renders below: the peak of a
    // render of the same size without one, measured in this run.
    const auto [plainReset, plain, plainPeak] = peakOf(m, "late_failure", 1);
    ASSERT_EQ(plain, "done");
    ASSERT_EQ(evalCode(m, "sk.opt.fail = true"), "0");
    ASSERT_EQ(failOpens(m, "late_failure", 1, "EPERM"), "done");  // the heaps reach their working size

    // Failed renders: what each wrote before failing is released with it.
    const long before = e2e::statusKiB(m.pid(), "RssAnon");
    ASSERT_GT(before, 0);
    ASSERT_EQ(failOpens(m, "late_failure", 8, "EPERM"), "done");
    const long afterFailures = e2e::statusKiB(m.pid(), "RssAnon");

    // Post-processed renders: the output, the strings handed to and returned
    // by the post-processor, and the content once the file is closed.
    // The peak of one such render, measured in this run, is the reference
    // for the peak of three in a row: each gives its memory back before the
    // next, so three need no more than one, give or take the heaps' slack.
    const auto [oneReset, one, onePeak] = peakOf(m, "processed", 1);
    ASSERT_EQ(one, "done");
    const auto [peakReset, three, peak] = peakOf(m, "processed", 3);
    ASSERT_EQ(three, "done");
    // The kernel sends the release of the last file after close() has
    // returned: give it a moment to arrive.
    long afterProcessed = -1;
    e2e::eventually(
        [&] {
            afterProcessed = e2e::statusKiB(m.pid(), "RssAnon");
            return afterProcessed - before < kOutputKiB / 2;
        },
#ifndef __SANITIZE_ADDRESS__
        20s);
#else
        0s);
#endif
    std::printf(
        "RssAnon %ld KiB before; after 8 failed renders of 32 MiB %ld KiB; after 3 post-processed "
        "renders of 32 MiB, read and closed, %ld KiB (peak%s about %ld KiB)\n",
        before, afterFailures, afterProcessed, peakReset ? "" : " since start", peak);
    std::printf("peak of a render of 32 MiB: about %ld KiB; of one post-processed: about %ld KiB; of three in a "
                "row: about %ld KiB\n",
                plainPeak, onePeak, peak);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine, so the resident size
    // stays up there whatever happens; its leak check at exit guards that
    // build. Half an output of slack: the heaps may keep some free pages.
    EXPECT_LT(afterFailures - before, kOutputKiB / 2) << "after the failed renders";
    EXPECT_LT(afterProcessed - before, kOutputKiB / 2) << "after the post-processed renders";
    // One output of margin: a render that kept even one of its copies of
    // the output past its end would pass it by twice that after three.
    if (oneReset && peakReset) {
        EXPECT_LT(peak, onePeak + kOutputKiB) << "three renders in a row peaked above one by more than an output";
    }
    // A post-processor costs one output more than a plain render (the
    // output goes to Lua as one string, and that string is collected before
    // its result is copied): about 32 MiB more was measured. Half an output
    // of margin, and a render that kept one copy more fails.
    if (plainReset && oneReset) {
        EXPECT_LT(onePeak, plainPeak + kOutputKiB * 3 / 2)
            << "a post-processed render peaked at " << onePeak << " KiB, a plain one at " << plainPeak << " KiB";
    }
#endif

    EXPECT_EQ(evalCode(m, "sk.opt.fail = false"), "0");
    EXPECT_EQ(readWhole(m, "late_failure", 1, kOutputKiB * 1024), "done");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

}  // namespace
