/*
 * Runs the log against real descriptors: a file near the cap, a pipe, and this process's own
 * standard error swapped for a file. These tests read back what arrived and use patterns or a
 * search, because the time stamps come from the clock. The formatter is checked alone with a fixed
 * date.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "runner/process/runner_log.h"

namespace corvane::runner {
namespace {

TEST(RunnerLog, LineFormat) {
    EXPECT_EQ(formatRunnerLogLine(Date::fromSecondsSince1970(1772356502.481), "WARN", "Runtime", "[Runner] x y"),
              "2026-03-01T09:15:02.481Z [WARN] [Runtime] [Runner] x y\n");
}

TEST(RunnerLog, ARegularFileIsEmptiedPastTheCapWithANotice) {
    corvane::testing::TempDir folder;
    const auto path = folder.path() / "runner.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    // An existing log just under the cap: its size counts.
    ASSERT_EQ(::ftruncate(fd, kRunnerLogCapBytes - 100), 0);
    // The size is read at the first append, not here, so the file has to be extended before that.
    RunnerLogFile log(fd);
    log.appendLine("INFO", "Runtime", "fits");  // 44 bytes: still under
    EXPECT_GT(platform::fileAttributes(path)->size, kRunnerLogCapBytes - 100);
    // The file is now less than 100 bytes below the cap, so these 100 characters alone pass it:
    // the file is emptied, then gets the notice and this line.
    log.appendLine("INFO", "Runtime", std::string(100, 'x'));
    ::close(fd);
    const std::string text = platform::readFile(path);
    const std::regex expected(
        "[0-9T:.-]+Z \\[NOTICE\\] \\[Log\\] This log passed 64 MB and was emptied\\.\n"
        "[0-9T:.-]+Z \\[INFO\\] \\[Runtime\\] x{100}\n");
    // regex_match covers the whole text, so leftover bytes of the old log would fail here.
    EXPECT_TRUE(std::regex_match(text, expected)) << text.substr(0, 300);
}

TEST(RunnerLog, APipeIsNeverTruncated) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    RunnerLogFile log(fds[1]);
    // fstat reports no regular file, so capped_ stays false and the line goes straight to the
    // pipe.
    log.appendLine("ERROR", "Store", "one");
    ::close(fds[1]);
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buffer, static_cast<std::size_t>(n)).find("[ERROR] [Store] one\n"), std::string::npos);
}

TEST(RunnerLog, UnderASystemRootEachLineIsWrittenOnce) {
    // The service points the runner's standard error at its log; under a
    // system root the system log goes to standard error too, so a line sent
    // to both came out twice in the Runner Log window.
    corvane::testing::TempHome home;
    const auto path = home.home() / "runner.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Flushes what stdio holds so that earlier output doesn't land in the file.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
    {
        RunnerLogFile log(STDERR_FILENO);
        runtime::LogLine line{runtime::LogLevel::notice, "Lifecycle", "VM started"};
        writeRunnerLogLine(log, line);
        std::fflush(stderr);
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    const std::string text = platform::readFile(path);
    const std::regex expected("[0-9T:.-]+Z \\[NOTICE\\] \\[Lifecycle\\] VM started\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
}  // namespace corvane::runner
