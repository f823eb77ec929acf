/*
 * Checks the shape of one log line. zr::log writes the time of day from zr::now_str inside
 * brackets, then a colour escape and a level tag, the message, a colour reset and a newline. It
 * flushes the line as soon as it is written.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "shared/log.h"
#include "test_support.h"

using testing_support::StreamCapture;

TEST(LogLine, ClockIsTwentyFourHourTimeOfDay) {
    EXPECT_TRUE(std::regex_match(zr::now_str(), std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)"))) << zr::now_str();
}

TEST(LogLine, PiecesInOrderForEachLevel) {
    struct Case { int level; const char* head; };
    const Case cases[] = {
        {zr::Info, "\033[36m[INFO] "}, {zr::Ok, "\033[32m[OK]   "},  {zr::Warn, "\033[33m[WARN] "},
        {zr::Error, "\033[31m[ERRO] "}, {7, "\033[0m"},              {-1, "\033[0m"},
    };
    for (const auto& c : cases) {
        StreamCapture out;
        zr::log(static_cast<zr::LogLevel>(c.level), "TEST PASSED :: x");
        const std::string line = out.str();
        ASSERT_GE(line.size(), 11u);
        // The first 11 characters are "[HH:MM:SS] ", so the level head always starts at offset 11.
        EXPECT_TRUE(std::regex_match(line.substr(0, 11), std::regex(R"(\[\d\d:\d\d:\d\d\] )"))) << line;
        EXPECT_EQ(line.substr(11), std::string(c.head) + "TEST PASSED :: x\033[0m\n") << c.level;
    }
}

TEST(LogLine, EmptyMessageIsStillAWholeLineAndIsFlushed) {
    testing_support::TempDir dir;
    const auto file = dir / "log.txt";
    // Anything still buffered in the parent would be copied into the child's stdout and written to
    // the file as well.
    std::cout.flush();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit skips every flush at exit: only what zr::log flushed reaches the file.
        if (std::freopen(file.c_str(), "w", stdout) == nullptr) ::_exit(2);
        zr::log(zr::Error, "");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = testing_support::read_text(file);
    // 11 for the time, 5 for the red escape, 7 for "[ERRO] ", 4 for the reset and 1 for the
    // newline: 28 bytes even when the message is empty.
    ASSERT_EQ(text.size(), 11u + 5 + 7 + 4 + 1) << text;
    EXPECT_EQ(text.substr(11), "\033[31m[ERRO] \033[0m\n");
}
