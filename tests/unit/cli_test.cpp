/*
 * Checks the command line of skarnfs at three points: splitting arguments into positionals and
 * error lines, searching the FUSE arguments for options, and the layout of the help text. The
 * parse tests pass in the descriptor for error lines, so a test can read back the exact text,
 * break the write, or starve the parser of memory through its allocator argument. The option tests
 * work on plain argument lists without mounting anything. Most checks are tables, and a new case
 * there is a new row.
 */
#include "skfs/cli.hpp"
#include "failing_allocator.hpp"
#include "process_state.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One parse and its full outcome. When `ok` is false the result holds an error instead of a list,
// so `positionals` stays empty and is not compared.
struct CliCase {
    const char* name;
    std::vector<const char*> args;  // after the program name
    std::string errors;             // the error lines, exactly
    bool ok;
    std::vector<std::string> positionals;
};

// Reads back everything written to a temporary descriptor.
struct TempFd {
    // The descriptor from fd() belongs to this stream and is closed with it, so it must not be
    // used after the object is gone.
    FILE* f = std::tmpfile();
    int fd() const { return fileno(f); }
    std::string contents() const {
        std::string out;
        // Writes through the descriptor moved the file offset it shares with the stream; without
        // going back to the start the read would find nothing.
        std::rewind(f);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        return out;
    }
    ~TempFd() { std::fclose(f); }
};

// One bad option fails the whole parse, yet the others are still reported: "-xy" gives a line for
// x, a line for y and one closing line, and "a" and "b" are lost with the result. Only the first
// "--" is dropped; what follows it is kept as it stands, even a second "--".
const CliCase kCases[] = {
    {"none", {}, "", true, {}},
    {"one", {"a"}, "", true, {"a"}},
    {"two", {"a", "m"}, "", true, {"a", "m"}},
    {"long_help", {"--help"}, "The option help does not exist\n", false, {}},
    {"short_h", {"-h"}, "The option -h does not exist\nShort command line options are not supported.\n", false, {}},
    {"short_group",
     {"-xy", "a", "b"},
     "The option -x does not exist\nThe option -y does not exist\nShort command line options are not supported.\n",
     false,
     {}},
    {"long_with_value", {"--foo=bar", "a", "b"}, "The option foo does not exist\n", false, {}},
    {"empty_long_name", {"--=x", "a", "b"}, "The option  does not exist\n", false, {}},
    {"two_long", {"--a", "--b", "a", "b"}, "The option a does not exist\nThe option b does not exist\n", false, {}},
    {"bad_before_dashdash", {"--bad", "--", "a", "b"}, "The option bad does not exist\n", false, {}},
    {"lone_dash", {"-", "MNT"}, "", true, {"-", "MNT"}},
    {"fuse_opts_after_dashdash", {"a", "m", "--", "-o", "ro"}, "", true, {"a", "m", "-o", "ro"}},
    {"extra_positional", {"a", "m", "extra"}, "", true, {"a", "m", "extra"}},
    {"dashdash_first", {"--", "-f", "m"}, "", true, {"-f", "m"}},
    {"second_dashdash_kept", {"a", "m", "--", "x", "--", "y"}, "", true, {"a", "m", "x", "--", "y"}},
};

class CliTable : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTable, ErrorLinesAndPositionals) {
    const CliCase& c = GetParam();
    // The program name takes the first place and must not come back among the positionals.
    std::vector<const char*> argv{"skarnfs"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TempFd err;
    auto r = skfs::parseArgs(sk::heapAllocator(), argv, err.fd());
    // Compared before the assertion below can end the test, so a wrong outcome still shows which
    // lines were written.
    EXPECT_EQ(err.contents(), c.errors);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
        EXPECT_EQ(r.error(), skfs::ProgramError::InvalidArguments);
        return;
    }
    std::vector<std::string> got(r->begin(), r->end());
    EXPECT_EQ(got, c.positionals);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CliTable, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Cli, EmptyArgumentVectorHasNoExecutableName) {
    TempFd err;
    auto r = skfs::parseArgs(sk::heapAllocator(), {}, err.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), skfs::ProgramError::NoExecutableName);
    EXPECT_EQ(err.contents(), "Failed to get executable name from the argument list!\n");
}

TEST(Cli, FailedErrorLineEndsParsingWithTheWriteError) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);  // reader gone: the write fails with EPIPE
    // Must be in place before the parse: under the default action of SIGPIPE the write would kill
    // the test process instead of returning an error.
    sk::test::IgnoreSigpipe ignore;
    const char* argv[] = {"skarnfs", "--x", "--y"};
    auto r = skfs::parseArgs(sk::heapAllocator(), argv, p[1]);
    ::close(p[1]);
    ASSERT_FALSE(r);
    // Both options are bad, but the failed write wins over InvalidArguments.
    EXPECT_EQ(r.error(), sk::Error::BrokenPipe);

    const char* argv2[] = {"skarnfs", "-q"};
    // Descriptor -1 is never open, so this write fails with EBADF, a different error from the
    // broken pipe.
    auto r2 = skfs::parseArgs(sk::heapAllocator(), argv2, -1);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error(), sk::Error::NotOpenForWriting);
}

TEST(Cli, OutOfMemoryWhileCopyingReleasesEverything) {
    sk::FailingAllocator fa;
    const char* argv[] = {"skarnfs", "a-long-enough-argument-to-need-the-heap", "another-long-argument-on-the-heap"};
    // Each allocation in turn fails, until the parse needs no more than
    // were allowed: at least one failure must have been injected (the
    // copies use the allocator given), and a parse must finally succeed.
    long failures = 0;
    bool parsed = false;
    for (long n = 0; n < 64 && !parsed; ++n) {
        SCOPED_TRACE(n);
        // Sets the budget anew each round. If a parse needs three allocations, n = 0, 1 and 2 fail
        // and n = 3 succeeds, leaving `failures` at 3.
        fa.failAfter(n);
        auto r = skfs::parseArgs(&fa, argv, 2);
        if (r) {
            parsed = true;
            ASSERT_EQ(r->size(), 2u);
            EXPECT_EQ((*r)[0], argv[1]);
            EXPECT_EQ((*r)[1], argv[2]);
            break;
        }
        ++failures;
        EXPECT_EQ(r.error(), sk::Error::OutOfMemory);
        // The same allocator serves every round and its count is not reset, so a block leaked in
        // one round would show here.
        EXPECT_EQ(fa.outstanding(), 0);
    }
    EXPECT_GT(failures, 0) << "no allocation of the copy failed: it does not use the allocator given";
    EXPECT_TRUE(parsed) << "no parse succeeded within 64 allocations";
}

struct OptionCase {
    std::vector<const char*> fuseArgs;
    bool allowOther;  // fuseOptionGiven(..., "allow_other")
};

// An option matches only as a whole item of a comma-separated list, attached to "-o" or in the
// next argument. So "ro,allow_other,auto_unmount" matches on its second item, while a longer name
// or an added "=1" does not.
const OptionCase kOptionCases[] = {
    {{}, false},
    {{"-o", "allow_other"}, true},
    {{"-oallow_other"}, true},
    {{"-o", "ro,allow_other,auto_unmount"}, true},
    {{"-oro,allow_other"}, true},
    {{"-o", "ro", "-o", "allow_other"}, true},
    {{"-oro", "-oallow_other"}, true},
    {{"-o", "allow_other_not"}, false},
    {{"-o", "not_allow_other"}, false},
    {{"-o", "allow_other=1"}, false},
    {{"-o", "fsname=a\\,allow_other"}, false},  // an escaped comma stays inside fsname's value
    {{"-o", "allow\\_other"}, true},            // FUSE drops the backslash
    {{"-o", ",,allow_other,"}, true},
    {{"allow_other"}, false},  // a bare argument is no option
    {{"-o"}, false},
    {{"-o", "-o", "allow_other"}, false},  // the second "-o" is the first one's list
    {{"--", "-o", "allow_other"}, false},  // after "--" FUSE takes nothing as an option
    {{"-f", "-oallow_other"}, true},
};

// The FUSE arguments as the command line holds them, and as a trace shows
// them.
std::pair<std::vector<sk::Bytes>, std::string> fuseArgsOf(const std::vector<const char*>& fuseArgs) {
    std::vector<sk::Bytes> args;
    std::string shown = "fuse arguments:";
    for (const char* a : fuseArgs) {
        args.emplace_back(a);
        shown += std::string(" ") + a;
    }
    return {args, shown};
}

TEST(Cli, FuseOptionGivenReadsOptionListsAsFuseDoes) {
    for (const OptionCase& c : kOptionCases) {
        const auto [args, shown] = fuseArgsOf(c.fuseArgs);
        SCOPED_TRACE(shown);
        EXPECT_EQ(skfs::fuseOptionGiven(args, "allow_other"), c.allowOther);
        // No row names this option, so a search that answers yes to anything fails here.
        EXPECT_FALSE(skfs::fuseOptionGiven(args, "default_permissions"));
    }
    const std::vector<sk::Bytes> both{sk::Bytes("-oallow_other"), sk::Bytes("-o"), sk::Bytes("default_permissions")};
    EXPECT_TRUE(skfs::fuseOptionGiven(both, "default_permissions"));
    // A mere prefix of a given option must not match.
    EXPECT_FALSE(skfs::fuseOptionGiven(both, "allow"));
}

// The answer is the first refused option, with its value: "uid=1000,gid=1000" yields "uid=1000".
// As uid_ok passes, the name has to match in full, not just at its start.
TEST(Cli, FuseOptionsOfTheKernelCacheAndAttributesAreRefused) {
    const struct {
        std::vector<const char*> fuseArgs;
        std::optional<std::string> refused;
    } cases[] = {
        {{"-o", "ro,allow_other,auto_unmount,default_permissions,fsname=x,subtype=y,max_read=4096"}, std::nullopt},
        {{"-d", "-o", "debug"}, std::nullopt},
        {{"-o", "ro,attr_timeout=5"}, "attr_timeout=5"},
        {{"-oentry_timeout=0"}, "entry_timeout=0"},
        {{"-o", "ro", "-o", "kernel_cache"}, "kernel_cache"},
        {{"-o", "uid=1000,gid=1000"}, "uid=1000"},
        {{"-o", "umask=022"}, "umask=022"},
        {{"-o", "fsname=a\\,uid=5"}, std::nullopt},  // inside fsname's value
        {{"-o", "uid_ok"}, std::nullopt},
        {{"--", "-o", "direct_io"}, std::nullopt},  // FUSE takes nothing after "--" as an option
    };
    for (const auto& c : cases) {
        const auto [args, shown] = fuseArgsOf(c.fuseArgs);
        SCOPED_TRACE(shown);
        EXPECT_EQ(skfs::fuseOptionRefused(args), c.refused);
    }
}

TEST(Cli, HelpTextLinesAndDescriptionColumn) {
    const std::string help(skfs::helpText());
    std::vector<std::string> lines;
    size_t start = 0;
    // `start` ends just past the last newline, which equals the text's size only if nothing
    // follows that newline.
    for (size_t nl; (nl = help.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(help.substr(start, nl - start));
    EXPECT_EQ(start, help.size()) << "help text must end in a newline";
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "==== SkarnFS - FUSE3 filesystem for the Skarn template engine ====");
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "Options:");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "Usage:");
    // Its length, 59 with the trailing spaces, is the column where both descriptions must begin.
    const std::string synopsis = "    skarnfs [SKARNFILE] [MOUNTPOINT] <-- [FUSE_ARG]...>    ";
    ASSERT_EQ(lines[7].substr(0, synopsis.size()), synopsis);
    EXPECT_EQ(lines[7].substr(synopsis.size()),
              "Mount the configs for SKARNFILE at MOUNTPOINT, passing optional additional arguments to FUSE");
    // Guards the substr calls below, which throw when the start lies beyond the end of the line.
    ASSERT_GT(lines[4].size(), synopsis.size());
    EXPECT_EQ(lines[4].substr(0, 14), "    --help, -h");
    // The option text fills the first 14 characters; from there only spaces may come before the
    // description column.
    EXPECT_EQ(lines[4].find_first_not_of(' ', 14), synopsis.size());
    EXPECT_EQ(lines[4].substr(synopsis.size()), "Show this help");
}

}  // namespace
