// Declared paths that the mounted tree could never list or reach are
// refused when they are declared, with a Lua error naming the path and the
// rule; sk.addPath leaves out such entries of its directory with a warning.
// Every listing keeps working whatever was tried.
#include "fault_helpers.hpp"
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;

class DeclaredPaths : public e2e::FuseTest {};

// 20 directories of 199 bytes: 4000 bytes with their slashes.
std::string deepDirs() {
    std::string dirs;
    for (int i = 0; i < 20; ++i) dirs += std::string(199, static_cast<char>('a' + i)) + "/";
    return dirs;
}

struct PathCase {
    const char* name;
    std::string call;      // a declaration function and its arguments, for pcall
    std::string expected;  // "ok" or the Lua error
};

std::vector<PathCase> cases() {
    const std::string dirs = deepDirs();
    const std::string tooDeep = dirs + std::string(96, 'z');  // 4096 bytes
    const std::string deepest = dirs + std::string(95, 'z');  // 4095 bytes
    auto refused = [](const std::string& fn, const std::string& shown, const std::string& rule) {
        return fn + ": the path '" + shown + "' can never be reached: " + rule;
    };
    return {
        {"longest_name", "sk.addString, 'sub/' .. string.rep('q', 255), 'x'", "ok"},
        {"name_too_long", "sk.addString, 'sub/' .. string.rep('q', 256), 'x'",
         "sk.addString: the path 'sub/" + std::string(76, 'q') +
             "...' (260 bytes) can never be reached: it has a name longer than 255 bytes"},
        {"longest_path", "sk.addString, '" + deepest + "', 'deep'", "ok"},
        {"path_too_long", "sk.addString, '" + tooDeep + "', 'x'",
         "sk.addString: the path '" + tooDeep.substr(0, 80) +
             "...' (4096 bytes) can never be reached: it is 4096 bytes or longer"},
        {"name_of_5000_bytes", "sk.addString, 'sub/' .. string.rep('q', 5000), 'x'",
         "sk.addString: the path 'sub/" + std::string(76, 'q') +
             "...' (5004 bytes) can never be reached: it is 4096 bytes or longer"},
        {"empty", "sk.addString, '', 'x'", refused("sk.addString", "", "it is empty")},
        {"leading_slash", "sk.addString, '/x.conf', 'x'",
         refused("sk.addString", "/x.conf", "it has an empty name (a leading, doubled or trailing '/')")},
        {"double_slash", "sk.addString, 'a//b', 'x'",
         refused("sk.addString", "a//b", "it has an empty name (a leading, doubled or trailing '/')")},
        {"trailing_slash", "sk.addString, 'trail/', 'x'",
         refused("sk.addString", "trail/", "it has an empty name (a leading, doubled or trailing '/')")},
        {"escape", "sk.addString, '../escape', 'x'", refused("sk.addString", "../escape", "it has a name '.' or '..'")},
        {"dot_dot_inside", "sk.addString, 'a/../b', 'x'", refused("sk.addString", "a/../b", "it has a name '.' or '..'")},
        {"dot", "sk.addString, './a', 'x'", refused("sk.addString", "./a", "it has a name '.' or '..'")},
        {"nul_byte", "sk.addString, 'nul\\0byte', 'x'", refused("sk.addString", "nul\\0byte", "it holds a NUL byte")},
        {"add_file_target", "sk.addFile, 'src/a.txt', 'up/../a'",
         refused("sk.addFile", "up/../a", "it has a name '.' or '..'")},
        {"add_file_derived", "sk.addFile, '../outside.skt'",
         refused("sk.addFile", "../outside", "it has a name '.' or '..'")},
        {"add_path_target", "sk.addPath, 'src', '../up'", refused("sk.addPath", "../up", "it has a name '.' or '..'")},
        {"add_path_dot_target", "sk.addPath, 'src', '.'", refused("sk.addPath", ".", "it has a name '.' or '..'")},
        {"add_path_unresolved_default", "sk.addPath, './src/../src/'",
         refused("sk.addPath", "./src/../src/", "it has a name '.' or '..'")},
        {"add_path_target_slash", "sk.addPath, 'src', 'copied/'", "ok"},
    };
}

std::string skarnFile(const std::vector<PathCase>& rows) {
    std::string s =
        "local results = {}\n"
        "local function try(name, ...)\n"
        "  local ok, err = pcall(...)\n"
        "  results[#results + 1] = name .. ': ' .. (ok and 'ok' or tostring(err))\n"
        "end\n"
        "sk.addString('ok', 'fine')\n";
    for (const auto& r : rows) s += "try('" + std::string(r.name) + "', " + r.call + ")\n";
    // One entry of the walked directory would lie 4096 bytes deep or more.
    s += "try('add_path_skips', sk.addPath, 'walked', '" + deepDirs().substr(0, 3999) + "')\n";
    s += "sk.addString('results', table.concat(results, '\\n'))\n";
    return s;
}

// Each refused declaration is a Lua error that pcall catches, and the tree
// keeps every listing: the root's, that of a directory beside the refused
// paths, and those of the deepest paths that fit.
TEST_F(DeclaredPaths, UnreachablePathsAreRefusedAndListingsWork) {
    const auto rows = cases();
    const std::string dirs = deepDirs();
    e2e::Mount m({.files = {{"site.lua", {skarnFile(rows)}},
                            {"src/a.txt", {"a"}},
                            {"walked/short", {"s"}},
                            {"walked/" + std::string(150, 'L'), {"l"}}}});
    ASSERT_TRUE(m.waitMounted()) << m.stderrText();
    const std::string results = e2e::probe([&] { return e2e::readAll(m.path("results")); });
    const auto got = e2e::lines(results + "\n");
    ASSERT_EQ(got.size(), rows.size() + 1) << results;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        EXPECT_EQ(got[k], std::string(rows[k].name) + ": " + rows[k].expected);
    }
    EXPECT_EQ(got.back(), "add_path_skips: ok");
    EXPECT_THAT(m.stderrLines(),
                Contains("W: sk.addPath('walked') skips '" + std::string(150, 'L') +
                         "': its path in the mount can never be reached: it is 4096 bytes or longer"));

    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path()); }),
              ". .. _skfs " + dirs.substr(0, 199) + " copied ok results sub");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("sub")); }), ". .. " + std::string(255, 'q'));
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("copied")); }), ". .. a.txt");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path(dirs.substr(0, dirs.size() - 1))); }),
              ". .. short " + std::string(95, 'z'));
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("sub/" + std::string(255, 'q'))); }), "x");
    EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path("_skfs")); }), ". .. eval log");
    EXPECT_EQ(m.unmount(), Exited(0));
}

// In eval code the refusal fails the eval like any Lua error, and the
// refused path is not declared; in the skarn file, without pcall, it fails
// the mount.
TEST_F(DeclaredPaths, RefusedInEvalAndInTheSkarnFile) {
    {
        e2e::Mount m({.files = {{"site.lua", {"sk.addString('ok', 'fine')\n"}}}});
        ASSERT_TRUE(m.waitMounted());
        EXPECT_EQ(e2e::probe([&] { return e2e::writeChunks(m.path("_skfs/eval"), {"sk.addString('../e', 'x')"}); }),
                  "close EIO");
        EXPECT_THAT(m.stderrLines(),
                    Contains("E: unable to run eval code: [string \"<skfs-eval>\"]:1: sk.addString: the path '../e' "
                             "can never be reached: it has a name '.' or '..'"));
        EXPECT_EQ(e2e::probe([&] { return e2e::listing(m.path()); }), ". .. _skfs ok");
        EXPECT_EQ(m.unmount(), Exited(0));
    }
    {
        e2e::Mount m({.files = {{"site.lua", {"sk.addString('ok', 'fine')\nsk.addString('a//b', 'x')\n"}}}});
        EXPECT_EQ(m.waitExit(), Exited(1)) << m.stderrText();
        EXPECT_THAT(m.stderrLines(), Contains(HasSubstr("site.lua:2: sk.addString: the path 'a//b' can never be "
                                                        "reached: it has an empty name")));
        EXPECT_FALSE(m.isMounted());
    }
}

}  // namespace
