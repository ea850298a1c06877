/*
 * Runs the log against real files in a temporary home and judges it by the bytes that end up on
 * disk. The tests cover the first write, a log that is removed or replaced while open, rotation
 * around kMaxLogBytes, a folder that can't be used, and eight threads writing at once. Each test
 * makes its TempHome before the log, so the log's path lies inside that home, and then reads the
 * file back after writing.
 */
#include "platform/foundation/rotating_file_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(RotatingFileLogTest, FirstLineCreatesTheFolderAndIsStampedAndTagged) {
    testing::TempHome home;
    RotatingFileLog log("Test.log");
    EXPECT_FALSE(fs::exists(home.supportDirectory() / "logs"));  // creation touches nothing
    log.write("[Service]", "first\nsecond");
    const auto path = home.supportDirectory() / "logs" / "Test.log";
    EXPECT_EQ(log.fileURL(), path);
    const auto text = platform::readFile(path);
    // regex_match has to cover the whole text, so this also shows that a message with a line feed
    // inside gets one stamp, not one per line, and that a single line feed is added at the end.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[Service\] first\nsecond\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The tag is written as given: the brackets above came from the caller, not from the log.
    log.write("tag", "x");
    EXPECT_TRUE(platform::readFile(path).ends_with(" tag x\n"));
}

TEST(RotatingFileLogTest, ALogRemovedOrReplacedUnderItIsWrittenAnew) {
    testing::TempHome home;
    RotatingFileLog log("Test.log");
    log.write("tag", "before");
    const auto path = home.supportDirectory() / "logs" / "Test.log";
    // The folder goes too, so the next write has to make both the folder and the file again.
    fs::remove_all(path.parent_path());  // the user cleared the logs
    log.write("tag", "after removal");
    EXPECT_TRUE(platform::readFile(path).ends_with(" tag after removal\n"));
    EXPECT_EQ(platform::readFile(path).find("before"), std::string::npos);
    platform::writeFileAtomically(path, "replaced\n");  // another writer replaced it
    log.write("tag", "after replacement");
    const auto text = platform::readFile(path);
    // The old content is still in front, so the line was appended to the file now at the path,
    // neither truncating it nor going to the one it replaced.
    EXPECT_TRUE(text.starts_with("replaced\n")) << text;
    EXPECT_TRUE(text.ends_with(" tag after replacement\n")) << text;
}

TEST(RotatingFileLogTest, RotatesOnceTheCapIsReachedAndReplacesTheOldGeneration) {
    struct Case {
        const char* name;
        std::uint64_t startSize;  // bytes already in the file when the instance opens it
        bool rotates;
    };
    // A line is 24 bytes of stamp, a blank, the tag "t", a blank, the message, a line feed.
    const std::string message(10, 'm');
    // With the ten-character message this is 24 + 1 + 1 + 1 + 10 + 1 = 38 bytes.
    const std::uint64_t lineBytes = 24 + 1 + 1 + 1 + message.size() + 1;
    // The first two cases are one byte apart: starting at the cap less 39, the 38-byte line ends
    // at the cap less one and the file stays; starting at the cap less 38, it ends on the cap and
    // the file rotates.
    const Case cases[] = {
        {"ends one byte below the cap", kMaxLogBytes - lineBytes - 1, false},
        {"ends exactly at the cap", kMaxLogBytes - lineBytes, true},
        {"already over the cap when opened", 9u * 1024 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        const auto folder = home.supportDirectory() / "logs";
        fs::create_directories(folder);
        std::ofstream(folder / "Test.log", std::ios::binary) << std::string(c.startSize, 'x');
        // An earlier generation with known content, to tell whether rotation replaced it or left
        // it alone.
        std::ofstream(folder / "Test.log.1") << "older";
        RotatingFileLog log("Test.log");
        log.write("t", message);
        if (c.rotates) {
            EXPECT_FALSE(fs::exists(folder / "Test.log"));
            // The line that reaches the cap is written before the rotation, so it moves along with
            // the old file, even when that file was over the cap from the start.
            EXPECT_EQ(fs::file_size(folder / "Test.log.1"), c.startSize + lineBytes);
            log.write("t", message);
            EXPECT_EQ(fs::file_size(folder / "Test.log"), lineBytes);
        } else {
            EXPECT_EQ(fs::file_size(folder / "Test.log"), c.startSize + lineBytes);
            EXPECT_EQ(platform::readFile(folder / "Test.log.1"), "older");
        }
    }
}

TEST(RotatingFileLogTest, AnUnwritableFolderDropsLinesSilentlyAndRetries) {
    testing::TempHome home;
    // A file where the logs folder should be: nothing can be opened.
    fs::create_directories(home.supportDirectory());
    std::ofstream(home.supportDirectory() / "logs") << "";
    RotatingFileLog log("Test.log");
    // An exception from this call would fail the test. The same instance is used again below, so
    // one failed write must not disable it.
    log.write("t", "lost");
    fs::remove(home.supportDirectory() / "logs");
    log.write("t", "kept");
    EXPECT_TRUE(platform::readFile(log.fileURL()).ends_with(" t kept\n"));
}

// Threads that log at once write outside each other's way: every line
// arrives once and whole, none cut into another.
TEST(RotatingFileLogTest, LinesWrittenFromManyThreadsAtOnceArriveWholeAndOnce) {
    testing::TempHome home;
    RotatingFileLog log("Test.log");
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i)
                log.write("[T]", "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& writer : writers) writer.join();

    std::istringstream text(platform::readFile(log.fileURL()));
    // The pattern must match a complete line, so two lines run together or one cut by another fail
    // here.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[T\] (thread \d+ line \d+))");
    std::set<std::string> seen;
    std::string line;
    int count = 0;
    while (std::getline(text, line)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        // The insert reports false for text seen before. With the count of 8 * 200 = 1600 below,
        // that means 1600 different lines.
        EXPECT_TRUE(seen.insert(match[1]).second) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_TRUE(seen.contains("thread 0 line 0"));
    EXPECT_TRUE(seen.contains("thread 7 line 199"));
}

}  // namespace
}  // namespace corvane::platform
