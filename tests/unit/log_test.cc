// HELP_LOG: level filter, sinks, syslog priority, console line format, a
// daemon's own sink, and the string helpers' failure report.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "libvynhelper.h"
#include "test_support.h"

namespace {

using vyn::test::SyslogCapture;

// Runs first: the settings as the process finds them at load.
TEST(LogSettings, StartAtLevelFiveAndSyslogOnly) {
    // LogTest::TearDown puts back these same two values, so a changed default has to be changed
    // there as well.
    EXPECT_EQ(unlibvynhelperLogLevel, 5);
    EXPECT_EQ(unlibvynhelperLogType, 1);
}

// Level and sink type are process-wide globals. Restoring them after each test, even one cut short
// by a failed ASSERT, lets tests set them freely and keeps the plain TEST cases further down on
// the default settings.
class LogTest : public ::testing::Test {
  protected:
    void TearDown() override {
        unlibvynhelperLogLevel = 5;
        unlibvynhelperLogType = 1;
    }
};

// Counts how often a log statement's argument was really evaluated. Tests set it to 0 before
// logging, since it carries over between them.
int g_formatted = 0;
const char *countingArg() {
    ++g_formatted;
    return "arg";
}

// HELP_LOG takes the bare level name, so a level chosen at run time needs one statement per case.
// The numbers 10 to 13 stand in the place of a source line, which keeps the expected texts stable
// when this code moves; __func__ gives "logAt".
void logAt(int level) {
    switch (level) {
        case HELP_LOG_CRITICAL: HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:crit %s\n", __func__, 10, countingArg()); break;
        case HELP_LOG_ERROR: HELP_LOG(ERROR, "libvynhelper{%s, %d}:err %s\n", __func__, 11, countingArg()); break;
        case HELP_LOG_INFO: HELP_LOG(INFO, "libvynhelper{%s, %d}:info %s\n", __func__, 12, countingArg()); break;
        case HELP_LOG_DEBUG: HELP_LOG(DEBUG, "libvynhelper{%s, %d}:debug %s\n", __func__, 13, countingArg()); break;
    }
}

TEST_F(LogTest, LevelAndSinkSettingsDecideWhatIsWritten) {
    struct Case {
        // A statement passes when its number is not above the level: INFO is dropped at 5 and
        // written at 6. The type acts as bits, 1 for syslog and 2 for the console, so 3 means
        // both, while 0 and 4 select neither.
        uint16_t level, type;
        int statement;
        bool toSyslog, toConsole;
    } cases[] = {
        {5, 1, HELP_LOG_ERROR, true, false},     {5, 1, HELP_LOG_CRITICAL, true, false},
        {5, 1, HELP_LOG_INFO, false, false},     {5, 1, HELP_LOG_DEBUG, false, false},
        {6, 1, HELP_LOG_INFO, true, false},      {6, 1, HELP_LOG_DEBUG, false, false},
        {7, 3, HELP_LOG_DEBUG, true, true},      {1, 3, HELP_LOG_CRITICAL, false, false},
        {0, 3, HELP_LOG_CRITICAL, false, false}, {2, 2, HELP_LOG_CRITICAL, false, true},
        {7, 0, HELP_LOG_CRITICAL, false, false}, {7, 4, HELP_LOG_ERROR, false, false},
        {200, 2, HELP_LOG_DEBUG, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << " type " << c.type
                                          << " statement " << c.statement);
        unlibvynhelperLogLevel = c.level;
        unlibvynhelperLogType = c.type;
        // Built anew for each case, so the entry count below covers one statement only.
        SyslogCapture sys;
        g_formatted = 0;
        ::testing::internal::CaptureStdout();
        logAt(c.statement);
        std::string out = ::testing::internal::GetCapturedStdout();
        // ASSERT rather than EXPECT, because the next check indexes the first entry.
        ASSERT_EQ(sys.entries().size(), c.toSyslog ? 1u : 0u);
        if (c.toSyslog) {
            // The statement's level number is itself the syslog priority, with no mapping between
            // them.
            EXPECT_EQ(sys.entries()[0].priority, c.statement);
        }
        EXPECT_EQ(!out.empty(), c.toConsole) << out;
        // A suppressed statement does not even evaluate its arguments.
        if (!c.toSyslog && !c.toConsole && unlibvynhelperLogLevel < c.statement) {
            // Only statements stopped by the level are held to this. A row such as level 7 with
            // type 0 passes the level and merely has no sink, so its argument count is left open.
            EXPECT_EQ(g_formatted, 0);
        }
    }
}

TEST_F(LogTest, SyslogReceivesTheWholePrefixedMessage) {
    SyslogCapture sys;
    logAt(HELP_LOG_ERROR);
    ASSERT_EQ(sys.entries().size(), 1u);
    // Syslog gets the prefix and the line end unchanged, whereas a daemon's own sink gets them
    // split off.
    EXPECT_EQ(sys.entries()[0].text, "libvynhelper{logAt, 11}:err arg\n");
}

TEST_F(LogTest, ConsoleLineHasColourTimestampLevelAndReset) {
    struct Case {
        int statement;
        const char *colour, *name, *text;
    } cases[] = {
        {HELP_LOG_CRITICAL, "\033[31m", "CRITICAL", "libvynhelper{logAt, 10}:crit arg\n"},
        {HELP_LOG_ERROR, "\033[38;5;214m", "ERROR", "libvynhelper{logAt, 11}:err arg\n"},
        {HELP_LOG_INFO, "\033[0m", "INFO", "libvynhelper{logAt, 12}:info arg\n"},
        {HELP_LOG_DEBUG, "\033[0m", "DEBUG", "libvynhelper{logAt, 13}:debug arg\n"},
    };
    unlibvynhelperLogLevel = 7;
    unlibvynhelperLogType = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStdout();
        logAt(c.statement);
        std::string out = ::testing::internal::GetCapturedStdout();
        // The colour is compared as plain text because its escape sequence contains "[", which a
        // regex would read as the start of a bracket expression.
        const std::string head = std::string(c.colour) + "<";
        ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
        const std::string rest = out.substr(head.size());
        std::regex line("[0-3][0-9]-[01][0-9]-[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]> \\[" +
                        std::string(c.name) + "\\] ");
        std::smatch m;
        // match_continuous ties the match to the start of the rest, so m.length() is exactly the
        // length of the timestamp and level, and what follows must be the message.
        ASSERT_TRUE(std::regex_search(rest, m, line, std::regex_constants::match_continuous)) << out;
        // The reset comes after the message's own line end, not before it.
        EXPECT_EQ(rest.substr(m.length()), std::string(c.text) + "\033[0m");
    }
}

TEST_F(LogTest, MessageWithoutLineEndLeavesResetOnTheSameLine) {
    unlibvynhelperLogType = 2;
    ::testing::internal::CaptureStdout();
    // Level 5, left in place by the fixture, lets CRITICAL through.
    HELP_LOG(CRITICAL, "libvynhelper{%s, %d}:ubus look-up failed", "f", 1);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("libvynhelper{f, 1}:ubus look-up failed\033[0m"), std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST_F(LogTest, BothSinksWriteSyslogThenConsole) {
    unlibvynhelperLogType = 3;
    SyslogCapture sys;
    ::testing::internal::CaptureStdout();
    logAt(HELP_LOG_CRITICAL);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(sys.entries().size(), 1u);
    // The console line must contain the syslog text exactly, prefix and line end included.
    EXPECT_NE(out.find(sys.entries()[0].text), std::string::npos);
}

// What a daemon's sink (help_setLogSink) was handed.
struct SinkLine {
    void *priv;
    int level;
    std::string function;  // "(null)" for none
    int line;
    std::string text;
};
std::vector<SinkLine> g_sunk;
void recordLine(void *priv, int level, const char *function, int line, const char *text) {
    g_sunk.push_back({priv, level, function != nullptr ? function : "(null)", line, text});
}

class LogSinkTest : public LogTest {
  protected:
    void SetUp() override {
        g_sunk.clear();
        // The address of g_sunk serves as a recognisable priv value, which the tests expect back
        // with each line.
        help_setLogSink(recordLine, &g_sunk);
    }
    void TearDown() override {
        // The sink is process-wide too; left installed, it would take the lines that later tests
        // expect in syslog.
        help_setLogSink(nullptr, nullptr);
        // This override replaces the base version, so the settings are restored only through this
        // explicit call.
        LogTest::TearDown();
    }
};

TEST_F(LogSinkTest, TakesEveryLineTheLevelLetsThroughInsteadOfSyslogAndConsole) {
    struct Case {
        int statement;
        const char *function;
        int line;
        const char *text;
    } cases[] = {
        {HELP_LOG_CRITICAL, "logAt", 10, "crit arg"},
        {HELP_LOG_ERROR, "logAt", 11, "err arg"},
        {HELP_LOG_INFO, "logAt", 12, "info arg"},
        {HELP_LOG_DEBUG, "logAt", 13, "debug arg"},
    };
    unlibvynhelperLogLevel = 7;
    // Both default outputs are switched on, so their silence below is due to the sink and not to
    // the setting.
    unlibvynhelperLogType = 3;
    SyslogCapture sys;
    ::testing::internal::CaptureStdout();
    for (const Case &c : cases)
        logAt(c.statement);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sys.entries().empty());
    ASSERT_EQ(g_sunk.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(g_sunk[i].priv, &g_sunk);
        EXPECT_EQ(g_sunk[i].level, cases[i].statement);
        EXPECT_EQ(g_sunk[i].function, cases[i].function);
        EXPECT_EQ(g_sunk[i].line, cases[i].line);
        EXPECT_EQ(g_sunk[i].text, cases[i].text);
    }
}

TEST_F(LogSinkTest, SuppressedStatementsDoNotReachIt) {
    unlibvynhelperLogLevel = 5;
    g_formatted = 0;
    logAt(HELP_LOG_INFO);
    logAt(HELP_LOG_DEBUG);
    EXPECT_TRUE(g_sunk.empty());
    EXPECT_EQ(g_formatted, 0);
    // At level 0 even CRITICAL is stopped before it reaches the sink.
    unlibvynhelperLogLevel = 0;
    logAt(HELP_LOG_CRITICAL);
    EXPECT_TRUE(g_sunk.empty());
}

TEST_F(LogSinkTest, TextsAreWholeWithOrWithoutPrefixOrLineEnd) {
    const std::string longText(3000, 'x');
    HELP_LOG(ERROR, "libvynhelper{%s, %d}:%s\n", "f", 7, longText.c_str());
    HELP_LOG(ERROR, "libvynhelper{%s, %d}:no line end", "g", 8);
    // A message with nothing after its prefix still arrives, as an empty text.
    HELP_LOG(ERROR, "libvynhelper{%s, %d}:\n", "h", 9);
    // Without the prefix there is no function or line to extract, so the sink gets null and 0; the
    // line end is still removed.
    HELP_LOG(ERROR, "no prefix %d\n", 42);
    ASSERT_EQ(g_sunk.size(), 4u);
    EXPECT_EQ(g_sunk[0].function, "f");
    EXPECT_EQ(g_sunk[0].text, longText);
    EXPECT_EQ(g_sunk[1].line, 8);
    EXPECT_EQ(g_sunk[1].text, "no line end");
    EXPECT_EQ(g_sunk[2].text, "");
    EXPECT_EQ(g_sunk[3].function, "(null)");
    EXPECT_EQ(g_sunk[3].line, 0);
    EXPECT_EQ(g_sunk[3].text, "no prefix 42");
}

TEST_F(LogSinkTest, GetsTheLibrarysOwnLinesAndNullRestoresTheDefault) {
    {
        // The inner block ends the forced failure before the rest of the test runs.
        vyn::test::AllocFailure fail(1);
        EXPECT_EQ(HELP_STRDUP("abc"), nullptr);
    }
    ASSERT_EQ(g_sunk.size(), 1u);
    EXPECT_EQ(g_sunk[0].level, HELP_LOG_ERROR);
    EXPECT_EQ(g_sunk[0].function, "HELP_STRDUP");
    // This is a real source line of the library, so only its being positive is checked.
    EXPECT_GT(g_sunk[0].line, 0);
    EXPECT_EQ(g_sunk[0].text, "Memory alloc Failed");

    help_setLogSink(nullptr, nullptr);
    SyslogCapture sys;
    logAt(HELP_LOG_ERROR);
    // Still the one line from before: the new statement went to syslog alone.
    EXPECT_EQ(g_sunk.size(), 1u);
    ASSERT_EQ(sys.entries().size(), 1u);
    EXPECT_EQ(sys.entries()[0].text, "libvynhelper{logAt, 11}:err arg\n");
}

TEST(StrDup, CopiesIntoABlockOfLengthPlusOne) {
    // The empty string is included because it too must get a block of its own, for its terminator.
    for (const char *s : {"", "abc", "a longer string with spaces"}) {
        SCOPED_TRACE(s);
        long before = vyn::test::allocCalls();
        char *copy = HELP_STRDUP(s);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, s);
        EXPECT_STREQ(copy, s);
        EXPECT_EQ(vyn::test::allocCalls(), before + 1);
        EXPECT_EQ(HELP_STRDUP_FREE(copy), 0);
    }
}

// Not built on LogTest, so it relies on the default settings: level 5 lets ERROR through and type
// 1 sends it to syslog.
TEST(StrDup, AllocationFailureGivesNullAndOneErrorLine) {
    SyslogCapture sys;
    vyn::test::AllocFailure fail(1);
    EXPECT_EQ(HELP_STRDUP("abc"), nullptr);
    ASSERT_EQ(sys.entries().size(), 1u);
    EXPECT_EQ(sys.entries()[0].priority, LOG_ERR);
    EXPECT_TRUE(std::regex_match(sys.entries()[0].text,
                                 std::regex("libvynhelper\\{HELP_STRDUP, [0-9]+\\}:Memory alloc Failed\n")));
}

TEST(StrDup, NullStringIsRefusedWithALogLine) {
    SyslogCapture sys;
    EXPECT_EQ(HELP_STRDUP(nullptr), nullptr);
    EXPECT_EQ(sys.entries().size(), 1u);
}

}  // namespace
