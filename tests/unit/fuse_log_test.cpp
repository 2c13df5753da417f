#include "skfs/fuse_log.hpp"

#include <gtest/gtest.h>

#include <wchar.h>
#include <cstdarg>
#include <ostream>
#include <string>

#include "capture_stderr.hpp"

namespace {

using sk::test::CaptureStderr;

const std::string kFormatFailure = "E: failed to format FUSE log message, output might be missing!\n";

// FUSE hands the bridge a va_list; this builds one the same way.
__attribute__((format(printf, 2, 3))) std::string fuseLog(enum fuse_log_level level, const char* fmt, ...) {
    CaptureStderr cap;
    va_list ap;
    va_start(ap, fmt);
    skfs::fuseLogFn(level, fmt, ap);
    va_end(ap);
    skfs::flushFuseLog();
    return cap.finish();
}

struct LevelCase {
    const char* name;
    enum fuse_log_level level;
    const char* prefix;  // nullptr: dropped
};
// Test names and failure messages show the case by its name.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

const LevelCase kLevels[] = {
    {"emerg", FUSE_LOG_EMERG, "[FUSE] E: "},     {"alert", FUSE_LOG_ALERT, "[FUSE] E: "},
    {"crit", FUSE_LOG_CRIT, "[FUSE] E: "},       {"err", FUSE_LOG_ERR, "[FUSE] E: "},
    {"warning", FUSE_LOG_WARNING, "[FUSE] W: "}, {"notice", FUSE_LOG_NOTICE, "[FUSE] I: "},
    {"info", FUSE_LOG_INFO, "[FUSE] I: "},       {"debug", FUSE_LOG_DEBUG, nullptr},
};

class FuseLogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(FuseLogLevel, MappedToTheLogLevelInTheFuseScope) {
    const LevelCase& c = GetParam();
    const std::string out = fuseLog(c.level, "mount %s: %d", "/mnt", 5);
    EXPECT_EQ(out, c.prefix ? std::string(c.prefix) + "mount /mnt: 5\n" : std::string());
}

INSTANTIATE_TEST_SUITE_P(Levels, FuseLogLevel, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<LevelCase>& p) { return std::string(p.param.name); });

// FUSE hands several messages to the bridge in turn, as its own calls make
// them; the bridge makes log lines of the text, not of the calls.
__attribute__((format(printf, 2, 3))) void fuseLogRaw(enum fuse_log_level level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    skfs::fuseLogFn(level, fmt, ap);
    va_end(ap);
}

TEST(FuseLog, OneLogLinePerLineOfText) {
    // The newline that ends FUSE's message ends the log line: no empty line.
    EXPECT_EQ(fuseLog(FUSE_LOG_ERR, "fuse: bad mount point `%s': %s\n", "/x", "No such file or directory"),
              "[FUSE] E: fuse: bad mount point `/x': No such file or directory\n");
    // Lines in one message each get the prefix; empty ones are dropped.
    EXPECT_EQ(fuseLog(FUSE_LOG_INFO, "one\n\ntwo\nthree"), "[FUSE] I: one\n[FUSE] I: two\n[FUSE] I: three\n");
    EXPECT_EQ(fuseLog(FUSE_LOG_ERR, "\n"), "");
}

TEST(FuseLog, PiecesOfALineAreJoinedUntilItsNewline) {
    CaptureStderr cap;
    // How FUSE reports an unknown option: three calls, one line.
    fuseLogRaw(FUSE_LOG_ERR, "fuse: unknown option(s): `");
    fuseLogRaw(FUSE_LOG_ERR, "%s ", "-o");
    const std::string beforeNewline = cap.finish();
    CaptureStderr cap2;
    fuseLogRaw(FUSE_LOG_ERR, "%s'\n", "nosuchopt");
    EXPECT_EQ(beforeNewline, "") << "an unfinished line waits for the rest";
    EXPECT_EQ(cap2.finish(), "[FUSE] E: fuse: unknown option(s): `-o nosuchopt'\n");

    // A joined line takes the most severe level of its pieces; flushing
    // writes what is unfinished, once.
    CaptureStderr cap3;
    fuseLogRaw(FUSE_LOG_INFO, "starts as information, ");
    fuseLogRaw(FUSE_LOG_WARNING, "turns into a warning");
    skfs::flushFuseLog();
    skfs::flushFuseLog();
    EXPECT_EQ(cap3.finish(), "[FUSE] W: starts as information, turns into a warning\n");
}

TEST(FuseLog, JoinedLinesAreCutAt1023Characters) {
    CaptureStderr cap;
    fuseLogRaw(FUSE_LOG_ERR, "%s", std::string(1000, 'a').c_str());
    // Too long to join: the line so far goes alone, the piece starts the next.
    fuseLogRaw(FUSE_LOG_ERR, "%s\n", std::string(100, 'b').c_str());
    EXPECT_EQ(cap.finish(), "[FUSE] E: " + std::string(1000, 'a') + "\n[FUSE] E: " + std::string(100, 'b') + "\n");

    CaptureStderr cap2;
    skfs::FuseLines lines;
    lines.add(sk::log::Level::err, std::string(2100, 'c'));  // text of other sources can be longer
    lines.flush();
    EXPECT_EQ(cap2.finish(), "[FUSE] E: " + std::string(1023, 'c') + "\n[FUSE] E: " + std::string(1023, 'c') +
                                 "\n[FUSE] E: " + std::string(54, 'c') + "\n");
}

TEST(FuseLog, MessagesUpTo1023CharactersAreWrittenWhole) {
    const std::string fits(1023, 'x');
    EXPECT_EQ(fuseLog(FUSE_LOG_INFO, "%s", fits.c_str()), "[FUSE] I: " + fits + "\n");
    // The limit applies to the formatted text, not to the format string.
    EXPECT_EQ(fuseLog(FUSE_LOG_INFO, "%1023d", 7), "[FUSE] I: " + std::string(1022, ' ') + "7\n");
    const std::string withNewline = std::string(1022, 'y') + "\n";
    EXPECT_EQ(fuseLog(FUSE_LOG_WARNING, "%s", withNewline.c_str()), "[FUSE] W: " + withNewline);
}

TEST(FuseLog, LongerMessagesGiveOnlyTheFailureLine) {
    const std::string tooLong(1024, 'x');
    EXPECT_EQ(fuseLog(FUSE_LOG_INFO, "%s", tooLong.c_str()), kFormatFailure);
    EXPECT_EQ(fuseLog(FUSE_LOG_ERR, "%1024d", 7), kFormatFailure);
    EXPECT_EQ(fuseLog(FUSE_LOG_ERR, "%s%s", std::string(1000, 'a').c_str(), std::string(100, 'b').c_str()),
              kFormatFailure);
    // Even a message that would be dropped is checked first.
    EXPECT_EQ(fuseLog(FUSE_LOG_DEBUG, "%s", tooLong.c_str()), kFormatFailure);
}

TEST(FuseLog, FormattingErrorGivesTheFailureLine) {
    // In the "C" locale a wide character outside ASCII cannot be converted,
    // so vsnprintf reports an error.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0xE9), 0};
    EXPECT_EQ(fuseLog(FUSE_LOG_ERR, "%ls", unconvertible), kFormatFailure);
}

}  // namespace
