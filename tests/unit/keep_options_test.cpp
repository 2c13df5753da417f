// sk.keepOptions through the site: the file is read over the defaults when
// the skarn file runs, written after each eval that ran without error and
// never after a failing one, and a file that does not parse, a path inside
// the mount or a failed save are refused with a message that names them.
#include "sk/keep_options.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "capture_stderr.hpp"
#include "failing_allocator.hpp"
#include "fs_fixture.hpp"
#include "sk/lua_access.hpp"
#include "sk/mount_guard.hpp"
#include "sk/site.hpp"

namespace {

using sk::test::CaptureStderr;
using sk::test::TempTree;

// Returns nullopt when the path can't be opened, so a missing file stays distinct from an empty
// one, which gives "". Tests compare whole optionals, before against after, and a file that
// vanished would therefore show as a difference.
std::optional<std::string> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat doesn't follow a symlink, so even a dangling link left at the path counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class KeepOptions : public ::testing::Test {
protected:
    // The skarn file lives in conf/, so that "relative to its directory" is
    // seen to differ from the working directory.
    std::string skarnfile() const { return tree.path("conf/site.lua"); }
    // Where the scripts' relative 'options.json' must end up: beside the skarn file. A file
    // written to the working directory instead would be missed by the checks on this path.
    std::string kept() const { return tree.path("conf/options.json"); }

    // Builds the site of `script`; on failure returns nothing and keeps the
    // log in `log`.
    static sk::SiteOptions offlineOptions() {
        sk::SiteOptions o;
        o.offline = true;
        return o;
    }

    // Writes `script` as the skarn file and runs it. `log` is replaced on success as well as on
    // failure, so a test can check either outcome. After a failure `site` still holds whatever it
    // held before.
    bool start(const std::string& script, const sk::SiteOptions& options = {}) {
        tree.write("conf/site.lua", script);
        CaptureStderr cap;
        auto made = sk::Site::create(sk::heapAllocator(), skarnfile(), options);
        log = cap.finish();
        if (!made) {
            // Checked here for each failed start, so tests that expect false needn't repeat it.
            // EXPECT is used because ASSERT can't return from a function with a bool result.
            EXPECT_EQ(made.error(), sk::Error::RootfileExec);
            return false;
        }
        // The new site has already run its script when it takes the old one's place. A test that
        // wants the old one gone first calls site.reset() before start(), as the read-back test
        // does.
        site = std::move(*made);
        return true;
    }

    // Runs eval code; returns whether it succeeded, the log in `log`.
    bool eval(const std::string& code) {
        // Needs a successful start() first, since `site` is dereferenced unchecked. A false result
        // can come from the code itself or from the save that follows it.
        CaptureStderr cap;
        const sk::Status st = site->eval(code);
        log = cap.finish();
        return st.has_value();
    }

    // Evaluates `expr` in the site's interpreter as a string.
    std::string lua(const std::string& expr) {
        // Errors come back as text starting with "error: " instead of failing here, so the
        // caller's EXPECT_EQ prints the Lua message beside the expected value.
        lua_State* L = site->lua();
        const std::string code = "return " + expr;
        const int top = lua_gettop(L);
        std::string out;
        // The || skips the call when loading fails. Either failure leaves its message on top of
        // the stack, and success leaves the single result there, so index -1 is right in all three
        // cases.
        if (luaL_loadbuffer(L, code.data(), code.size(), "=test") != 0 || lua_pcall(L, 0, 1, 0) != 0)
            out = "error: ";
        out += std::string(sk::luaToString(L, -1));
        lua_settop(L, top);
        return out;
    }

    // Whether the kept file reads as JSON equal to the current sk.opt.
    std::string keptMatchesOptions() {
        // Compares parsed values rather than text because pairs() gives no fixed key order. The
        // second loop in `same` catches keys found only in b: with a = {x=1} and b = {x=1, y=2}
        // the first loop passes and the second finds a.y nil. The result is a string so that a
        // mismatch shows the file's text.
        const auto text = slurp(kept());
        if (!text) return "no file";
        lua_State* L = site->lua();
        // Handed over as a global, so the JSON needs no quoting inside the Lua source below.
        lua_pushlstring(L, text->data(), text->size());
        lua_setglobal(L, "kept_text");
        return lua(R"((function()
            local function same(a, b)
              if type(a) ~= "table" or type(b) ~= "table" then return a == b end
              for k, v in pairs(a) do if not same(v, b[k]) then return false end end
              for k in pairs(b) do if a[k] == nil then return false end end
              return true
            end
            return same(sk.fromJSON(kept_text), sk.opt) and "same" or ("differs: " .. kept_text)
          end)())");
    }

    // Declared before `site`, so it is destroyed after it: the site goes while its directory still
    // exists.
    TempTree tree;
    sk::SitePtr site;
    std::string log;
};

TEST_F(KeepOptions, TheFileSetsItsTopLevelKeysOverTheDefaults) {
    // "nested" shares no key with the script's default {b = 2}, which tells replacing from
    // merging: a merge would print "1 2" below.
    tree.write("conf/options.json", R"({"port": 8081, "nested": {"a": 1}, "off": null, "list": [1, 2]})");
    ASSERT_TRUE(start(R"(
        sk.opt.port = 80
        sk.opt.name = "default name"
        sk.opt.nested = {b = 2}
        sk.keepOptions("options.json")
        seen_at_start = sk.opt.port
    )")) << log;
    EXPECT_EQ(lua("seen_at_start"), "8081") << "the file is read by the call itself";
    EXPECT_EQ(lua("sk.opt.port"), "8081");
    EXPECT_EQ(lua("sk.opt.name"), "default name") << "a default the file lacks stays";
    EXPECT_EQ(lua("tostring(sk.opt.nested.a) .. ' ' .. tostring(sk.opt.nested.b)"), "1 nil")
        << "a top-level key is replaced whole, not merged";
    // A JSON null arrives as sk.null. A plain nil would drop the key from the table, and "off"
    // would look as if the file lacked it.
    EXPECT_EQ(lua("tostring(sk.opt.off == sk.null)"), "true");
    EXPECT_EQ(lua("#sk.opt.list"), "2");
    EXPECT_NE(log.find("I: keeping the options in " + kept()), std::string::npos) << log;
}

TEST_F(KeepOptions, SavedAfterAGoodEvalAndReadBackAtTheNextStart) {
    ASSERT_TRUE(start("sk.opt.port = 80 sk.keepOptions('options.json')")) << log;
    EXPECT_FALSE(exists(kept())) << "nothing is written before an eval";

    ASSERT_TRUE(eval("sk.opt.port = 9000 sk.opt.host = 'a \"quoted\" name' sk.opt.tags = {'x', 'y'}")) << log;
    EXPECT_EQ(keptMatchesOptions(), "same");
    struct stat st {};
    ASSERT_EQ(::stat(kept().c_str(), &st), 0);
    // The mask 07777 drops the file type from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new file is private to the user";
    EXPECT_FALSE(exists(kept() + ".tmp"));

    // The next start of the same skarn file sees the eval'd values.
    site.reset();
    // The script assigns port 80 again, so 9000 below can only come from the file, while `extra`,
    // which the file lacks, can only come from the script.
    ASSERT_TRUE(start("sk.opt.port = 80 sk.opt.extra = 1 sk.keepOptions('options.json')")) << log;
    EXPECT_EQ(lua("sk.opt.port .. ' ' .. sk.opt.host .. ' ' .. sk.opt.tags[2] .. ' ' .. sk.opt.extra"),
              "9000 a \"quoted\" name y 1");
}

TEST_F(KeepOptions, NotSavedAfterAFailingEval) {
    ASSERT_TRUE(start("sk.opt.port = 80 sk.keepOptions('options.json')")) << log;
    ASSERT_TRUE(eval("sk.opt.port = 1"));
    const auto before = slurp(kept());
    ASSERT_TRUE(before);
    // Three ways to fail: an error raised after an assignment, a syntax error where nothing runs,
    // and indexing the nil sk.opt.x after an assignment. Lua doesn't undo assignments made before
    // an error, so port goes 1, 2, 2, 3 in memory while the file stays at 1.
    for (const char* code : {"sk.opt.port = 2 error('no')", "sk.opt.port =", "sk.opt.port = 3 sk.opt.x.y = 1"}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(eval(code));
        EXPECT_EQ(slurp(kept()), before) << "the file keeps the last good options";
    }
    ASSERT_TRUE(eval("")) << "an eval that changes nothing still saves";
    EXPECT_EQ(keptMatchesOptions(), "same") << "the failing code's own changes are saved with the next good eval";
}

TEST_F(KeepOptions, NoSizeLimitButACycleIsRefused) {
    ASSERT_TRUE(start("sk.keepOptions('options.json')")) << log;
    // The string alone is 10 * 50000 = 500000 bytes, so with its quotes and the 20000 list items
    // the file must exceed the bound checked below. Multiples of 0.5 are exact in binary.
    ASSERT_TRUE(eval("sk.opt.big = string.rep('0123456789', 50000) sk.opt.list = {} "
                     "for i = 1, 20000 do sk.opt.list[i] = i * 0.5 end"))
        << log;
    const auto text = slurp(kept());
    ASSERT_TRUE(text);
    EXPECT_GT(text->size(), 500000u) << "far beyond sk.toJSON's 16 KiB";
    EXPECT_EQ(keptMatchesOptions(), "same");

    const auto good = slurp(kept());
    // The assignment itself is valid Lua; it is the save that fails and turns the eval into a
    // failure. The cycle stays in sk.opt until later code replaces it.
    EXPECT_FALSE(eval("sk.opt.self = sk.opt"));
    EXPECT_NE(log.find("E: unable to save the options to " + kept() +
                       ": sk.opt contains itself"),
              std::string::npos)
        << log;
    EXPECT_EQ(slurp(kept()), good);
    EXPECT_FALSE(eval("sk.opt.self = {deeper = {sk.opt}}"));
    EXPECT_NE(log.find(": sk.opt contains itself"), std::string::npos) << log;
    // Clears `self` first, so that the cycle left by the previous eval can't be what is reported.
    // Counting sk.opt as level 1 and `deep` as level 2, the loop reaches level 8194.
    EXPECT_FALSE(eval("sk.opt.self = nil local t = {} sk.opt.deep = t for i = 1, 8192 do t[1] = {} t = t[1] end"));
    EXPECT_NE(log.find(": sk.opt nests deeper than 8192 levels"), std::string::npos) << log;
    // Replaces the too deep table, after which saving works again. This depth must also be read
    // back by sk.fromJSON and walked by the recursive `same`.
    ASSERT_TRUE(eval("local t = {} sk.opt.deep = t for i = 1, 500 do t[1] = {} t = t[1] end")) << log;
    EXPECT_EQ(keptMatchesOptions(), "same");
    EXPECT_FALSE(eval("sk.opt = 'text'"));
    EXPECT_NE(log.find("E: unable to save the options to " + kept() + ": sk.opt is not a table"), std::string::npos)
        << log;
    EXPECT_TRUE(eval("sk.opt = {fresh = true}")) << log;
    EXPECT_EQ(keptMatchesOptions(), "same") << "a replaced sk.opt is what is saved";
}

TEST_F(KeepOptions, AFailedSaveIsLoggedFailsTheEvalAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(start("sk.keepOptions('options.json')")) << log;
    ASSERT_TRUE(eval("sk.opt.v = 1"));
    // A non-empty directory where the file was: the rename cannot replace it.
    ASSERT_EQ(::unlink(kept().c_str()), 0);
    tree.write("conf/options.json/inside", "x");
    EXPECT_FALSE(eval("sk.opt.v = 2"));
    // The text searched for ends before the system's reason, so the test doesn't depend on which
    // errno the rename gives.
    EXPECT_NE(log.find("E: unable to save the options to " + kept() + ": renaming the temporary file: "),
              std::string::npos)
        << log;
    EXPECT_FALSE(exists(kept() + ".tmp"));

    // The directory itself gone.
    TempTree other;
    other.write("site.lua", "sk.keepOptions('sub/options.json')");
    // `sub` exists while the skarn file runs and is removed only afterwards, so the failure falls
    // on the save and not on sk.keepOptions.
    other.mkdir("sub");
    CaptureStderr cap;
    auto made = sk::Site::create(sk::heapAllocator(), other.path("site.lua"));
    ASSERT_TRUE(made) << cap.finish();
    // rmdir takes only an empty directory, so this also shows that the start wrote nothing into
    // it.
    ASSERT_EQ(::rmdir(other.path("sub").c_str()), 0);
    EXPECT_EQ((*made)->eval("sk.opt.v = 3").error(), sk::Error::FileNotFound);
    log = cap.finish();
    EXPECT_NE(log.find("E: unable to save the options to " + other.path("sub/options.json") +
                       ": opening its directory: No such file or directory"),
              std::string::npos)
        << log;
}

TEST_F(KeepOptions, TheSaveKeepsTheFilesPermissionBits) {
    tree.write("conf/options.json", "{}", 0640);
    ASSERT_TRUE(start("sk.keepOptions('options.json')")) << log;
    // Under this umask a file created with mode 0640 would get 0640 & ~077 = 0600, so the expected
    // 0640 needs the bits to be set explicitly.
    const mode_t old = ::umask(077);
    // The result is held until the umask is restored: it is process-wide, and an ASSERT returning
    // early would leave it changed for later tests.
    const bool ok = eval("sk.opt.v = 1");
    ::umask(old);
    ASSERT_TRUE(ok) << log;
    struct stat st {};
    ASSERT_EQ(::stat(kept().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "also under a umask that would take the group's bit";
}

struct Corrupt {
    const char* name;
    const char* content;
    const char* message;  // after "sk.keepOptions: PATH"
};

TEST_F(KeepOptions, AFileThatDoesNotParseFailsTheSkarnFileNamingItAndTheLine) {
    const Corrupt cases[] = {
        {"a missing value", "{\n  \"port\": 80,\n  \"host\": \n}", ": line 4, column 1: unexpected character, expected a value"},
        {"a torn end", "{\"port\": 8", ": line 1, column 11: unexpected end of text, expected ',' or '}'"},
        {"an empty file", "", ": line 1, column 1: unexpected end of text, expected a value"},
        {"an array", "[1, 2]", ": the options must be a JSON object"},
        {"a string", " \"x\"", ": the options must be a JSON object"},
    };
    for (const Corrupt& c : cases) {
        SCOPED_TRACE(c.name);
        tree.write("conf/options.json", c.content);
        EXPECT_FALSE(start("sk.opt.port = 80 sk.keepOptions('options.json')"));
        EXPECT_NE(log.find("sk.keepOptions: " + kept() + c.message), std::string::npos) << log;
        EXPECT_NE(log.find("E: running skarn file: "), std::string::npos) << log;
        EXPECT_EQ(slurp(kept()), std::string(c.content)) << "a file that does not parse is left alone";
    }
    // A missing file is accepted at the start, as other tests show, but a path that exists and
    // can't be read as a file is an error.
    tree.mkdir("conf/options.json.d");
    EXPECT_FALSE(start("sk.keepOptions('options.json.d')"));
    EXPECT_NE(log.find("sk.keepOptions: " + kept() + ".d: Is a directory"), std::string::npos) << log;
}

TEST_F(KeepOptions, OnlyOnceAndOnlyInTheSkarnFile) {
    // The second call names another file, yet the message must name the first, the one already in
    // force.
    EXPECT_FALSE(start("sk.keepOptions('options.json') sk.keepOptions('other.json')"));
    EXPECT_NE(log.find("sk.keepOptions: the options are already kept in " + kept()), std::string::npos) << log;
    // None of these arguments ends in a usable file name. Only the function's name is looked for
    // in the log, which leaves the wording of each refusal open.
    for (const char* bad : {"sk.keepOptions('')", "sk.keepOptions('.')", "sk.keepOptions('sub/..')", "sk.keepOptions()"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(start(bad));
        EXPECT_NE(log.find("keepOptions"), std::string::npos) << log;
    }
    ASSERT_TRUE(start("sk.opt.v = 1")) << log;
    EXPECT_FALSE(eval("sk.keepOptions('options.json')"));
    EXPECT_NE(log.find("sk.keepOptions: only the skarn file can call it"), std::string::npos) << log;
    EXPECT_FALSE(exists(kept()));
}

TEST_F(KeepOptions, OfflineReadsButNeverWrites) {
    tree.write("conf/options.json", R"({"port": 8081})");
    ASSERT_TRUE(start("sk.opt.port = 80 sk.keepOptions('options.json')", offlineOptions())) << log;
    EXPECT_EQ(lua("sk.opt.port"), "8081");
    // Offline the eval still succeeds; the skipped save isn't an error.
    ASSERT_TRUE(eval("sk.opt.port = 1")) << log;
    EXPECT_EQ(slurp(kept()), std::string(R"({"port": 8081})"));
    EXPECT_FALSE(exists(kept() + ".tmp"));
}

// Every allocation of the site's allocator failing in turn, while the kept
// file is read and while it is saved: an error each time, nothing leaked,
// and the file is the old one or the new one.
TEST_F(KeepOptions, EveryAllocationFailureIsAnErrorAndLeaksNothing) {
    // An escape, a list, a nested object and a null, so that the sweep below hits allocations for
    // several kinds of value.
    const std::string original = R"({"port": 8081, "name": "caf\u00e9", "list": [1, {"deep": [true, null]}]})";
    tree.write("conf/options.json", original);
    tree.write("conf/site.lua", "sk.opt.port = 80 sk.keepOptions('options.json')");
    sk::FailingAllocator fa;
    bool started = false, saved = false;
    // Each round moves the failure one allocation later, first through the start and then through
    // the eval and its save, until a round gets through it all. The upper bound ends the loop if
    // that never happens.
    for (long n = 0; n < 100000 && !saved; ++n) {
        {
            fa.failAfter(n);
            CaptureStderr quiet;
            // `made` lives in the inner block, so the site is destroyed before the outstanding
            // allocations are counted. Counting inside the block would report a live site as a
            // leak.
            auto made = sk::Site::create(&fa, skarnfile());
            if (made) {
                started = true;
                saved = (*made)->eval("sk.opt.port = 9000").has_value();
            } else {
                EXPECT_TRUE(made.error() == sk::Error::RootfileExec || made.error() == sk::Error::OutOfMemory)
                    << sk::errorName(made.error());
            }
            fa.neverFail();
        }
        ASSERT_EQ(fa.outstanding(), 0) << "after failing allocation " << n;
        const auto text = slurp(kept());
        ASSERT_TRUE(text);
        // A round whose eval failed must leave the file byte for byte as it was; the new content
        // may appear only with a successful eval.
        if (!saved) {
            ASSERT_EQ(*text, original) << "after failing allocation " << n;
        }
    }
    EXPECT_TRUE(started);
    ASSERT_TRUE(saved);
    EXPECT_NE(slurp(kept())->find("\"port\": 9000"), std::string::npos);
    EXPECT_FALSE(exists(kept() + ".tmp"));
}

TEST_F(KeepOptions, APathInsideTheMountIsRefused) {
    tree.mkdir("mnt");
    tree.mkdir("conf");
    // The link's target is relative to conf/, so conf/to-mount leads to the mount directory.
    ASSERT_EQ(::symlink("../mnt", tree.path("conf/to-mount").c_str()), 0);
    const sk::MountGuard guard(tree.path("mnt"), tree.root());
    sk::SiteOptions guarded;
    guarded.guard = &guard;
    // The mount is reached by "..", through a linked directory, and by a link as the last
    // component. The linked paths don't show it in their text, so comparing path prefixes would
    // miss them.
    const char* paths[] = {"../mnt/options.json", "to-mount/options.json", "to-mount"};
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(start(std::string("sk.keepOptions('") + p + "')", guarded));
        EXPECT_NE(log.find(": is inside the mounted tree"), std::string::npos) << log;
    }
    // The same guard must let a path outside the mount through, which shows that the refusals
    // above come from the location and not from having a guard.
    const bool outside = start("sk.keepOptions('options.json')", guarded);
    EXPECT_TRUE(outside) << log;
    EXPECT_FALSE(exists(tree.path("mnt/options.json")));
}

}  // namespace
