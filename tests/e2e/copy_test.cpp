// Copied files of many megabytes through the kernel: each open reads the
// source straight into the buffer the open file keeps.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::Exited;

class Copies : public e2e::FuseTest {};

std::string blob(std::size_t n) {
    std::string s(n, '\0');
    unsigned x = 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Read back whole, by large and by odd-sized reads, from two opens at once
// and again after the source has grown.
TEST_F(Copies, BigFileReadsBackEqualToItsSource) {
    e2e::Mount m({.files = {
                      {"site.lua", {"sk.addFile('big.bin')\nsk.addString('t', 'small <% 1 %>')\n"}},
                      {"big.bin", {blob((24u << 20) + 4097)}},
                  }});
    ASSERT_TRUE(m.waitMounted());
    const std::string big = m.path("big.bin");
    auto whole = m.sh("cmp big.bin " + big, e2e::Millis(30000));
    EXPECT_EQ(whole.status, Exited(0)) << whole.out << whole.err;
    // Two opens hold their own copies; odd read sizes cross every boundary.
    auto both = m.sh("exec 3<" + big + " 4<" + big +
                         " && dd bs=1000003 <&3 2>/dev/null | cmp - big.bin && "
                         "dd bs=65536 <&4 2>/dev/null | cmp - big.bin",
                     e2e::Millis(30000));
    EXPECT_EQ(both.status, Exited(0)) << both.out << both.err;
    // A later open sees the source as it is then, at its new size.
    auto grow = m.sh("head -c 100000 big.bin >> big.bin && cmp big.bin " + big, e2e::Millis(30000));
    EXPECT_EQ(grow.status, Exited(0)) << grow.out << grow.err;
    auto small = m.sh("cat " + m.path("t"));
    EXPECT_EQ(small.out, "small 1");
    EXPECT_EQ(m.unmount(), Exited(0));
}

}  // namespace
