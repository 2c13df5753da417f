// Changes to the tree are refused the way a read-only mount refuses them,
// and access(2) agrees with the modes and with what open allows.
#include "harness.hpp"
#include "os_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::HasSubstr;

class ReadOnly : public e2e::FuseTest {};

const char* kScript = R"lua(
sk.addString('conf', 'conf\n')
sk.addString('bin/tool', '<! tmpl:setMode("755") !>#!/bin/sh\n')
sk.addFile('copied.txt')
)lua";

const e2e::Files kFiles = {{"site.lua", {kScript}}, {"copied.txt", {"copied\n", 0644}}};

std::string listingOf(const e2e::Mount& m) {
    return e2e::probe([&] { return e2e::listing(m.path()) + " | " + e2e::listing(m.path("bin")); });
}

struct Refused {
    const char* command;
    const char* error;  // what the command's message must hold
};

// Each command runs in the mount; it must fail with the system's text for
// the error, and leave the tree as it was.
void expectRefused(const e2e::Mount& m, const std::vector<Refused>& rows) {
    const std::string before = listingOf(m);
    ASSERT_EQ(before, ". .. _skfs bin conf copied.txt | . .. tool");
    for (const Refused& r : rows) {
        SCOPED_TRACE(r.command);
        auto res = m.sh("cd " + m.path() + " && " + r.command);
        EXPECT_NE(res.status, Exited(0)) << res.out;
        EXPECT_THAT(res.err, HasSubstr(r.error));
        EXPECT_THAT(res.err, ::testing::Not(HasSubstr("Function not implemented")));
    }
    EXPECT_EQ(listingOf(m), before);
    EXPECT_EQ(e2e::probe([&] { return e2e::readAll(m.path("conf")); }), "conf\n");
}

TEST_F(ReadOnly, ModifyingCommandsFailWithTheErrorsOfAReadOnlyMount) {
    e2e::Mount m({.files = kFiles});
    ASSERT_TRUE(m.waitMounted());
    expectRefused(m, {
                         {"mkdir new", "Read-only file system"},
                         {"mkdir bin", "File exists"},
                         {"touch new", "Read-only file system"},
                         {"touch -c conf", "Read-only file system"},
                         {"rm conf", "Read-only file system"},
                         {"rm -f copied.txt", "Read-only file system"},
                         {"rm nothing", "No such file or directory"},
                         {"rmdir bin", "Read-only file system"},
                         {"rmdir _skfs", "Read-only file system"},
                         {"mv conf moved", "Read-only file system"},
                         {"mv bin/tool tool", "Read-only file system"},
                         {"ln conf hard", "Read-only file system"},
                         {"ln -s conf soft", "Read-only file system"},
                         {"ln -s conf copied.txt", "File exists"},
                         {"chmod 600 conf", "Read-only file system"},
                         {"chmod 700 bin", "Read-only file system"},
                         {"chown 0 copied.txt", "Read-only file system"},
                         {"mknod pipe p", "Read-only file system"},
                         {"mkfifo fifo", "Read-only file system"},
                         {"echo x > new", "Read-only file system"},
                         // Opening a declared file for writing keeps its own
                         // error, and so do the commands that open before
                         // they change anything.
                         {"echo x > conf", "Permission denied"},
                         {"truncate -s 0 conf", "Permission denied"},
                         {"touch conf", "Permission denied"},
                     });
    EXPECT_EQ(m.unmount(), Exited(0));
}

// The calls no shell command makes alone: truncate(2) without an open,
// utime, extended attributes; and the one change that is fine.
TEST_F(ReadOnly, SystemCallsFromPythonFailTheSameWay) {
    if (!e2e::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed (scripts/setup-deps installs it)";
    e2e::Mount m({.files = kFiles});
    ASSERT_TRUE(m.waitMounted());
    expectRefused(m, {
                         {"python3 -c 'import os; os.truncate(\"conf\", 0)'", "Read-only file system"},
                         {"python3 -c 'import os; os.utime(\"conf\", (1, 1))'", "Read-only file system"},
                         {"python3 -c 'import os; os.setxattr(\"conf\", \"user.k\", b\"v\")'", "Read-only file system"},
                         {"python3 -c 'import os; os.removexattr(\"conf\", \"user.k\")'", "Read-only file system"},
                         {"python3 -c 'import os; os.truncate(\"_skfs/eval\", 5)'", "Read-only file system"},
                     });
    // Cutting the eval file to nothing, as an open with O_TRUNC asks, is fine.
    auto cut = m.sh("cd " + m.path() + " && python3 -c 'import os; os.truncate(\"_skfs/eval\", 0)'");
    EXPECT_EQ(cut.status, Exited(0)) << cut.err;
    EXPECT_EQ(m.unmount(), Exited(0));
}

// test(1) asks access(2); the answers follow the modes and the open rules.
TEST_F(ReadOnly, AccessAgreesWithModesAndOpen) {
    e2e::Mount m({.files = kFiles});
    ASSERT_TRUE(m.waitMounted());
    struct Row {
        const char* test;
        const char* path;
        bool holds;
    } rows[] = {
        {"-e", "conf", true},       {"-r", "conf", true},        {"-w", "conf", false},
        {"-x", "conf", false},      {"-x", "bin/tool", true},    {"-w", "bin/tool", false},
        {"-r", "copied.txt", true}, {"-w", "copied.txt", false}, {"-x", "copied.txt", false},
        {"-r", "bin", true},        {"-w", "bin", false},        {"-x", "bin", true},
        {"-w", "", false},          {"-x", "_skfs", true},       {"-r", "_skfs/eval", false},
        {"-w", "_skfs/eval", true}, {"-x", "_skfs/eval", false}, {"-e", "nothing", false},
        {"-r", "_skfs/log", true},  {"-w", "_skfs/log", false},  {"-x", "_skfs/log", false},
    };
    std::string script;
    for (const Row& r : rows)
        script += std::string("if test ") + r.test + " '" + m.path(r.path) + "'; then echo yes; else echo no; fi; ";
    auto res = m.sh(script);
    ASSERT_EQ(res.status, Exited(0)) << res.err;
    const auto answers = e2e::lines(res.out);
    ASSERT_EQ(answers.size(), std::size(rows)) << res.out;
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], rows[i].holds ? "yes" : "no") << "test " << rows[i].test << " " << rows[i].path;
    // Running agrees with test -x.
    auto run = m.sh(m.path("bin/tool") + " && echo ran; " + m.path("conf") + " || echo refused");
    EXPECT_EQ(run.out, "ran\nrefused\n") << run.err;
    EXPECT_EQ(m.unmount(), Exited(0));
}

}  // namespace
