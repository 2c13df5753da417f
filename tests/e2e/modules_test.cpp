// `require` finds modules beside the skarn file and in the system's
// directories, never in skarnfs's working directory, which may be anybody's
// (a world-writable directory, with another user's file planted there).
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using e2e::Exited;

class Modules : public e2e::FuseTest {};

TEST_F(Modules, RequireIgnoresTheWorkingDirectory) {
    const char* probeTemplate =
        "<% (function() local ok, v = pcall(require, 'planted'); return ok and 'planted FOUND' or 'planted not found' "
        "end)() %> <% require('own') %>";
    e2e::Mount m({.files = {{"conf/site.lua", {std::string("sk.addString('probe', [[") + probeTemplate + "]])\n"}},
                            {"conf/own.lua", {"return 'own found'\n"}},
                            // Run, these would leave a mark beside them.
                            {"work/planted.lua", {"io.open('work/RAN', 'w'):close() return 1\n"}},
                            {"work/planted/init.lua", {"io.open('work/RAN', 'w'):close() return 1\n"}}},
                  .skarnfile = "conf/site.lua",
                  .cwd = "work"});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("probe")); }), "planted not found own found");
    struct stat st {};
    EXPECT_NE(::stat(m.workspace().path("work/RAN").c_str(), &st), 0);
    EXPECT_EQ(m.unmount(), Exited(0));
}

}  // namespace
