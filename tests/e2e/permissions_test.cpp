// File modes with allow_other: the mount lets other users in, so the kernel
// must check the modes the files report (default_permissions), or a file
// that a template made 0600 is anybody's to read.
#include "harness.hpp"
#include "os_probe.hpp"
#include "other_user.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using e2e::Exited;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const char* kScript = R"lua(
sk.addString('private', '<! tmpl:setMode("600") !>secret')
sk.addString('public', 'public')
sk.addFile('private.txt')
)lua";

const char* kAddedLine = "I: adding default_permissions to allow_other, so that file modes apply to every user";

struct OptionsCase {
    const char* name;
    std::vector<std::string> extraArgs;
    bool added;  // whether the program adds default_permissions itself
};
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

const OptionsCase kCases[] = {
    {"allow_other", {"--", "-o", "allow_other"}, true},
    {"allow_other_in_a_list", {"--", "-oro,allow_other"}, true},
    {"default_permissions_given", {"--", "-o", "allow_other", "-odefault_permissions"}, false},
};

class AllowOther : public e2e::FuseTest, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(AllowOther, OtherUsersMeetTheFilesModes) {
    const OptionsCase& c = GetParam();
    e2e::OtherUser other;
    if (!other.ok()) GTEST_SKIP() << other.why();
    e2e::Mount m(
        {.files = {{"site.lua", {kScript}}, {"private.txt", {"copied secret\n", 0600}}}, .extraArgs = c.extraArgs});
    // The other user must be able to walk to the mount point.
    ASSERT_EQ(::chmod(m.workspace().root().c_str(), 0755), 0);
    ASSERT_TRUE(m.waitMounted());
    const auto entry = m.mountEntry();
    ASSERT_TRUE(entry);
    EXPECT_THAT(entry->superOptions, HasSubstr("default_permissions"));
    if (c.added) EXPECT_THAT(m.stderrLines(), Contains(kAddedLine));
    else EXPECT_THAT(m.stderrLines(), Not(Contains(kAddedLine)));

    for (const char* path : {"private", "private.txt"}) {
        SCOPED_TRACE(path);
        const auto r = m.run(other.run({"cat", m.path(path)}));
        EXPECT_EQ(r.status, Exited(1));
        EXPECT_THAT(r.err, HasSubstr("Permission denied"));
        EXPECT_EQ(r.out, "");
    }
    const auto pub = m.run(other.run({"cat", m.path("public")}));
    EXPECT_EQ(pub.status, Exited(0)) << pub.err;
    EXPECT_EQ(pub.out, "public");

    // The owner still reads them, also without root's permission bypass.
    const std::vector<std::string> owner = {"setpriv",
                                            "--bounding-set=-dac_override,-dac_read_search",
                                            "--",
                                            "cat",
                                            m.path("private"),
                                            m.path("private.txt")};
    const auto own = m.run(owner);
    EXPECT_EQ(own.status, Exited(0)) << own.err;
    EXPECT_EQ(own.out, "secretcopied secret\n");
    EXPECT_EQ(m.unmount(), Exited(0)) << m.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Cases, AllowOther, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OptionsCase>& p) { return std::string(p.param.name); });

}  // namespace
