// The cache of compiled templates seen through a real mount: reads of a
// template large enough to be cached follow the options, the template's
// source on disk and its errors exactly as when it is compiled afresh.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using e2e::Exited;

class TemplateCacheMount : public e2e::FuseTest {};

// About 2 KB of generated Lua: 40 lines with one value block each, and an
// error when opt.fail is set.
std::string largeTemplate(const std::string& expr) {
    std::string t = "<! if opt.fail then error('asked to fail') end !>";
    for (int i = 0; i < 40; ++i) t += "line " + std::to_string(i) + ": <% " + expr + " %>\n";
    return t;
}

std::string expected(const std::string& value) {
    std::string out;
    for (int i = 0; i < 40; ++i) out += "line " + std::to_string(i) + ": " + value + "\n";
    return out;
}

TEST_F(TemplateCacheMount, CachedTemplateFollowsOptionsSourceAndErrors) {
    e2e::Mount m({.files = {{"site.lua", {"sk.opt.value = 'one'; sk.opt.fail = false; sk.addFile('big.skt')"}},
                            {"big.skt", {largeTemplate("opt.value")}}}});
    ASSERT_TRUE(m.waitMounted());
    const auto cat = [&] { return e2e::probe([&] { return e2e::readAll(m.path("big")); }); };
    const auto eval = [&](const std::string& code) {
        return e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {code}); });
    };
    // The lookup renders once, the first open stores the chunk, the later
    // ones load it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cat(), expected("one")) << i;
    ASSERT_EQ(eval("sk.opt.value = 'two'"), "0");
    EXPECT_EQ(cat(), expected("two"));
    ASSERT_EQ(eval("sk.opt.fail = true"), "0");
    EXPECT_EQ(cat(), "!EPERM");
    ASSERT_EQ(eval("sk.opt.fail = false"), "0");
    // A source changed on disk is read at the next open, and its new code
    // runs, under the same chunk name.
    m.workspace().write({{"big.skt", {largeTemplate("opt.value:upper()")}}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cat(), expected("TWO")) << i;
    // And back to the first text, whose chunk is still cached.
    m.workspace().write({{"big.skt", {largeTemplate("opt.value")}}});
    EXPECT_EQ(cat(), expected("two"));

    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
    const auto log = m.stderrLines();
    EXPECT_THAT(log, ::testing::Contains("E: failed to run template: [string \"big\"]:1: asked to fail"));
    EXPECT_THAT(log, ::testing::Contains("E: generating 'big': error.RunTemplate"));
}

}  // namespace
