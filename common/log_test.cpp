/*
 * Pins the text of log lines: quoting, field order, time offset, level filter, fatal exit and the
 * coloured form. The formatting functions are called directly with fixed times, while the Logger
 * tests catch real output through a pipe or from a child process. Tests that compare local times
 * set TZ themselves, as rfc3339Local depends on the time zone of the process.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/result.h"

namespace corvelle::log {
namespace {

// The empty string stays bare. A colon is not an allowed character, so a timestamp is quoted.
// Valid UTF-8 passes unchanged inside the quotes, while the lone byte FF becomes \xff.
TEST(LogQuoting, BareOnlyForTheAllowedCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a-b.c/d_e@f^g+h09", "a-b.c/d_e@f^g+h09"},
        {"", ""},
        {"two words", "\"two words\""},
        {"key=value", "\"key=value\""},
        {"2020-07-01T10:20:30Z", "\"2020-07-01T10:20:30Z\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
        {"nul\x01", "\"nul\\x01\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff", "\"bad\\xff\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatValue(c.in), c.out) << c.in;
}

TEST(LogLine, FixedKeysFirstThenFieldsSortedByKey) {
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so tzset must follow setenv.
    tzset();
    auto t = std::chrono::system_clock::from_time_t(1593598830);  // 2020-07-01 10:20:30 UTC
    auto line = formatLine(t, Level::Error, "main read configure file error",
                           {{"zeta", "1"}, {"error", "open /x: no such file or directory"}});
    EXPECT_EQ(line,
              "time=\"2020-07-01T10:20:30Z\" level=error msg=\"main read configure file error\" "
              "error=\"open /x: no such file or directory\" zeta=1\n");
}

TEST(LogTime, OffsetWrittenWithColon) {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    auto t = std::chrono::system_clock::from_time_t(1593570030);  // 02:20:30 UTC
    EXPECT_EQ(rfc3339Local(t), "2020-07-01T10:20:30+08:00");
    // TZ belongs to the whole process, so it is set to UTC again for tests that run later.
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST(Logger, LevelFiltersAndWritesOneLinePerEntry) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Logger logger(fds[1], Level::Info);
    logger.setForm(Logger::Form::Text);
    logger.debug("hidden");
    logger.info("shown", {errorField(Error("boom"))});
    logger.setLevel(Level::Debug);
    logger.debug("now shown");
    // The read loop ends at end of file, which a pipe reports only once its write end is closed.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("level=info msg=shown error=boom\n"), std::string::npos);
    EXPECT_NE(out.find("level=debug msg=\"now shown\"\n"), std::string::npos);
}

// The statement runs in a child process because fatal ends it. The pattern is matched against the
// child's standard error, hence descriptor 2.
TEST(LoggerDeathTest, FatalLogsAndExitsOne) {
    EXPECT_EXIT(
        {
            Logger logger(2, Level::Debug);
            logger.setForm(Logger::Form::Text);
            logger.fatal("get machine code error", {errorField("nope")});
        },
        testing::ExitedWithCode(1), "level=fatal msg=\"get machine code error\" error=nope");
}

TEST(LogTerminal, ColouredFormCarriesLevelAndFields) {
    auto t = std::chrono::system_clock::from_time_t(0);
    auto line = formatTerminalLine(t, Level::Warning, "careful", {{"error", "x y"}});
    EXPECT_NE(line.find("\x1b[33mWARN\x1b[0m["), std::string::npos);
    EXPECT_NE(line.find("error\x1b[0m=\"x y\""), std::string::npos);
}

}  // namespace
}  // namespace corvelle::log
