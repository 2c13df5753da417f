// A very large tree through the mount: 100,000 declared files in 5,000
// directories can be walked completely. The deadlines only keep a hang from
// running into CTest's timeout; how long the walk took is printed.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using e2e::Exited;
using namespace std::chrono_literals;

class LargeTree : public e2e::FuseTest {};

// 100,000 declared files in 5,000 directories (below 50 top directories):
// the whole tree can be walked. Each copied file has the same small source.
TEST_F(LargeTree, HundredThousandFilesInFiveThousandDirectories) {
    e2e::Mount m({.files = {{"site.lua", {R"lua(
for d = 0, 4999 do
  local dir = 'top' .. (d % 50) .. '/d' .. d
  for f = 1, 20 do sk.addFile('src.txt', dir .. '/f' .. f) end
end
)lua"}},
                            {"src.txt", {"src\n"}}}});
    ASSERT_TRUE(m.waitMounted(60s));
    const auto start = std::chrono::steady_clock::now();
    // This suite's budget is 300 s (tests/CMakeLists.txt): a hang is cut at
    // 180 s, however slow a loaded machine under ASan walks.
    auto find = m.sh("find mnt | wc -l", 180s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(find.status, Exited(0)) << "find did not complete within 180 s: " << find.err;
    // The root, _skfs and its eval and log files, 50 + 5,000 directories, 100,000 files.
    EXPECT_EQ(find.out, "105054\n") << find.err;
    RecordProperty("find_ms", std::to_string(took.count()));
    std::printf("find over 105,054 entries took %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("top7/d4957")); }),
              ". .. f1 f10 f11 f12 f13 f14 f15 f16 f17 f18 f19 f2 f20 f3 f4 f5 f6 f7 f8 f9");
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("top49/d4999/f20")); }), "src\n");
    EXPECT_EQ(m.unmount(), Exited(0));
}

}  // namespace
