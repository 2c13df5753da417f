// The skarn program beside a real mount: `skarn eval` sending code to it,
// `skarn render` refusing it, and the same bytes and modes through the
// mount, `skarn render` and `skarn cat` for every example, in both size
// modes.
#include "harness.hpp"
#include "other_user.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Exited;
using ::testing::HasSubstr;
using ::testing::Not;

// The binary and the source tree come in as macros at compile time, so the tests run that build of
// skarn and not one found through PATH.
const std::string kSkarn = SKARN_BINARY;
const std::string kSource = SKARNFS_SOURCE_DIR;

class SkarnWithMount : public e2e::FuseTest {
protected:
    // Runs skarn through the mount's own runner, in the workspace, which is why relative names
    // such as "site.lua" and "mnt" work in these tests. The arguments are taken by value, so
    // putting the program in front leaves the caller's list alone.
    e2e::RunResult skarn(const e2e::Mount& m, std::vector<std::string> args) {
        args.insert(args.begin(), kSkarn);
        return m.run(args, 30s);
    }
};

TEST_F(SkarnWithMount, EvalSendsCodeAndSaysWhyItFailed) {
    // The template n prints opt.n, so reading it through the mount shows which eval took effect
    // last. Each eval below sets a number of its own for that reason.
    e2e::Mount m({.files = {{"site.lua", {"sk.opt.n = 1\nsk.addString('n', '<% opt.n %>')\n"}}}});
    ASSERT_TRUE(m.waitMounted());

    const e2e::RunResult good = skarn(m, {"eval", m.path(), "sk.opt.n = 2"});
    EXPECT_EQ(good.status, Exited(0)) << good.err;
    EXPECT_EQ(good.out, "");
    EXPECT_EQ(m.run({"cat", m.path("n")}).out, "2");

    // The code from standard input, and a relative mount point.
    const e2e::RunResult piped = m.sh("printf 'sk.opt.n = 3' | " + kSkarn + " eval mnt");
    EXPECT_EQ(piped.status, Exited(0)) << piped.err;
    EXPECT_EQ(m.run({"cat", m.path("n")}).out, "3");

    // The assignment comes before the error, so the code fails only after it has changed
    // something. Status 1 means that the code reached the mount and failed there.
    const e2e::RunResult bad = skarn(m, {"eval", m.path(), "sk.opt.n = 4; error('not today')"});
    EXPECT_EQ(bad.status, Exited(1));
    EXPECT_THAT(bad.err, HasSubstr("E: the eval code failed"));
    // The mount logged why, and skarn shows it from the mount's _skfs/log.
    EXPECT_THAT(m.stderrText(), HasSubstr("E: unable to run eval code: [string \"<skfs-eval>\"]:1: not today"));
    EXPECT_THAT(bad.err, HasSubstr("E: unable to run eval code: [string \"<skfs-eval>\"]:1: not today"));
    // What ran before the error stays done, as with any eval.
    EXPECT_EQ(m.run({"cat", m.path("n")}).out, "4");

    // An unfinished statement fails while loading, which has its own message, and none of it runs.
    const e2e::RunResult noLoad = skarn(m, {"eval", m.path(), "sk.opt.n ="});
    EXPECT_EQ(noLoad.status, Exited(1));
    EXPECT_THAT(m.stderrText(), HasSubstr("E: unable to load eval code"));

    m.workspace().mkdir("plain");
    // An ordinary directory, the directory that holds the mount, a directory inside the mount and
    // a path that does not exist: only the root of a mount is accepted. Status 2 sets these
    // refusals apart from code that failed.
    const struct {
        std::string dir;
        const char* err;
    } refused[] = {
        {m.workspace().path("plain"), "is not a skarnfs mount"},
        {m.workspace().root(), "is not a skarnfs mount"},
        {m.path("_skfs"), "is not a skarnfs mount"},
        {m.workspace().path("nowhere"), "No such file or directory"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.dir);
        const e2e::RunResult r = skarn(m, {"eval", c.dir, "sk.opt.n = 9"});
        EXPECT_EQ(r.status, Exited(2));
        EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    // Still 4: neither the code that did not load nor a refused eval, which would have left 9,
    // changed the option.
    EXPECT_EQ(m.run({"cat", m.path("n")}).out, "4");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

TEST_F(SkarnWithMount, EvalRefusesTheMountOfAnotherUser) {
    e2e::OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    // By default FUSE lets only the mounting user into a mount. Without allow_other the kernel
    // would turn the second user away before skarn could see whose mount it is.
    e2e::Mount m({.files = {{"site.lua", {"sk.opt.n = 1\nsk.addString('n', '<% opt.n %>')\n"}}},
                  .extraArgs = {"--", "-o", "allow_other"}});
    ASSERT_TRUE(m.waitMounted());
    // The other user needs search permission on the workspace root to reach the mount point below
    // it.
    ASSERT_EQ(::chmod(m.workspace().root().c_str(), 0755), 0);
    const e2e::RunResult r = m.run(other.run({kSkarn, "eval", m.path(), "sk.opt.n = 2"}), 30s);
    EXPECT_EQ(r.status, Exited(2)) << r.err;
    // The message holds the uid of the mount's owner, so this expectation needs the mount to be
    // made by root.
    EXPECT_THAT(r.err, HasSubstr("is the skarnfs mount of user 0"));
    EXPECT_EQ(m.run({"cat", m.path("n")}).out, "1");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

TEST_F(SkarnWithMount, RenderRefusesAMount) {
    e2e::Mount m({.files = {{"site.lua", {"sk.addString('a/b', 'x')\n"}}}});
    ASSERT_TRUE(m.waitMounted());
    // The third path has components that do not exist yet, so the refusal cannot depend on the
    // target being there. The last one names the mount by a relative path.
    const struct {
        std::string dir;
        const char* err;
    } cases[] = {
        {m.path(), "is a skarnfs mount"},
        {m.path("a"), "lies inside the skarnfs mount at"},
        {m.path("a/new/deeper"), "lies inside the skarnfs mount at"},
        {"mnt", "is a skarnfs mount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const e2e::RunResult r = skarn(m, {"render", "site.lua", c.dir});
        EXPECT_EQ(r.status, Exited(2)) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.err));
        EXPECT_THAT(r.err, Not(HasSubstr("loading skarnfile")));  // refused before anything ran
    }
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

// ---- the same files three ways ----------------------------------------------

e2e::Files exampleFiles(const std::string& name) {
    e2e::Files files;
    const fs::path root = kSource + "/examples/" + name;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // The permission bits are copied along with the text, because the test compares modes too
        // and an executable example has to stay executable in the workspace.
        const auto perms = static_cast<mode_t>(entry.status().permissions() & fs::perms::mask);
        files[fs::relative(entry.path(), root).string()] = {e2e::fileText(entry.path().string()), perms};
    }
    return files;
}

struct Shown {
    std::string bytes;
    std::string mode;  // octal, as find prints it
};

// The same content, byte for byte; JSON whose object keys a Lua table gave
// may list them in another order in another process, so two JSON texts of
// the same value count as the same when the bytes differ.
::testing::AssertionResult sameContent(const std::string& path, const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    if (path.ends_with(".json")) {
        // With exceptions turned off, text that does not parse gives a discarded value. Checking
        // ja is enough: if only b fails to parse, its discarded value does not equal a valid one.
        // {"a":1,"b":2} and {"b":2,"a":1} compare equal here, while a different order inside an
        // array still counts as a difference.
        const auto ja = nlohmann::json::parse(a, nullptr, false), jb = nlohmann::json::parse(b, nullptr, false);
        if (!ja.is_discarded() && ja == jb) return ::testing::AssertionSuccess();
    }
    // Only the first 400 bytes of each side are printed, to keep a failure readable.
    return ::testing::AssertionFailure() << path << ": " << a.size() << " bytes vs " << b.size() << " bytes\n"
                                         << a.substr(0, 400) << "\n----\n" << b.substr(0, 400);
}

struct ExampleCase {
    const char* example;
    const char* sizes;
};

class SameBytes : public e2e::FuseTest, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(SameBytes, MountRenderAndCatAgree) {
    const ExampleCase& c = GetParam();
    e2e::Mount m({.files = exampleFiles(c.example), .skarnfileArg = "site.lua"});
    ASSERT_TRUE(m.waitMounted());
    // One string serves the mount's eval file and every --eval below, so all the runs use the same
    // size mode, such as sk.setSizes('zero').
    const std::string sizes = std::string("sk.setSizes('") + c.sizes + "')";
    ASSERT_EQ(m.sh("echo " + e2e::shellQuoted(sizes) + " > mnt/_skfs/eval").status, Exited(0)) << m.stderrText();

    // What the mount shows.
    const e2e::RunResult found = m.sh("cd mnt && find . -path ./_skfs -prune -o -type f -printf '%P\\t%m\\n'");
    ASSERT_EQ(found.status, Exited(0)) << found.err;
    std::map<std::string, Shown> mounted;
    // Each line is a path, a tab and an octal mode. find's %P drops the leading "./", so the paths
    // have the form that skarn list prints, and _skfs is pruned because render does not write it.
    for (const std::string& line : e2e::lines(found.out)) {
        const std::size_t tab = line.find('\t');
        const std::string path = line.substr(0, tab);
        const e2e::RunResult r = m.run({"cat", m.path(path)});
        ASSERT_EQ(r.status, Exited(0)) << path << ": " << r.err;
        mounted[path] = {r.out, line.substr(tab + 1)};
    }
    // With nothing found, the loop over the mounted files would compare nothing.
    ASSERT_FALSE(mounted.empty());

    const e2e::RunResult rendered = m.run({kSkarn, "render", "site.lua", "out", "--eval", sizes}, 30s);
    ASSERT_EQ(rendered.status, Exited(0)) << rendered.err;
    // The manifest is the render's own record and not a declared file, so it is left out of the
    // comparison.
    const e2e::RunResult listed = m.sh("cd out && find . -type f ! -name .skarn-manifest -printf '%P\\t%m\\n'");
    std::map<std::string, std::string> renderedModes;
    for (const std::string& line : e2e::lines(listed.out)) {
        const std::size_t tab = line.find('\t');
        renderedModes[line.substr(0, tab)] = line.substr(tab + 1);
    }
    const e2e::RunResult listing = m.run({kSkarn, "list", "site.lua", "--eval", sizes}, 30s);
    ASSERT_EQ(listing.status, Exited(0)) << listing.err;
    std::vector<std::string> declared = e2e::lines(listing.out);

    std::vector<std::string> mountedPaths;
    for (const auto& [path, shown] : mounted) mountedPaths.push_back(path);
    std::vector<std::string> renderedPaths;
    for (const auto& [path, mode] : renderedModes) renderedPaths.push_back(path);
    EXPECT_EQ(renderedPaths, mountedPaths);
    // The mounted paths come out of a std::map in byte order and the listing is compared as
    // printed, so this also checks the listing's order and that no path appears twice.
    EXPECT_EQ(declared, mountedPaths);

    for (const auto& [path, shown] : mounted) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(sameContent(path, shown.bytes, e2e::fileText(m.workspace().path("out/" + path))));
        // For a path that was not rendered, the lookup adds an empty mode, which then differs from
        // the mounted one. The list of rendered paths has already been built, so the addition does
        // not disturb it.
        EXPECT_EQ(renderedModes[path], shown.mode);
        // Each cat is a process of its own, so the key order of a Lua table may differ from the
        // mount's; sameContent allows for that in JSON.
        const e2e::RunResult cat = m.run({kSkarn, "cat", "site.lua", path, "--eval", sizes}, 30s);
        EXPECT_EQ(cat.status, Exited(0)) << cat.err;
        EXPECT_TRUE(sameContent(path, shown.bytes, cat.out));
    }
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Examples, SameBytes,
                         ::testing::Values(ExampleCase{"quickstart", "zero"}, ExampleCase{"quickstart", "rendered"},
                                           ExampleCase{"tutorial", "zero"}, ExampleCase{"tutorial", "rendered"},
                                           ExampleCase{"dotfiles", "zero"}, ExampleCase{"dotfiles", "rendered"},
                                           ExampleCase{"json", "zero"}, ExampleCase{"json", "rendered"},
                                           ExampleCase{"nginx", "zero"}, ExampleCase{"nginx", "rendered"}),
                         [](const ::testing::TestParamInfo<ExampleCase>& p) {
                             // Gives names such as quickstart_zero. GoogleTest takes only letters,
                             // digits and underscores here and the names must be unique, so an
                             // example with a hyphen in its name would need it replaced.
                             return std::string(p.param.example) + "_" + p.param.sizes;
                         });

}  // namespace
