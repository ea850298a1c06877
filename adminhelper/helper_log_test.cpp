/*
 * Checks the log's file mode, its size cap and its silence on failure, then the process runner's
 * status and output handling. The log tests share a fixture that prepares the log's folder, while
 * the runner tests need none and start real shell commands.
 */
#include "adminhelper/helper_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::adminhelper {
namespace {

namespace fs = std::filesystem;

class HelperLog : public ::testing::Test {
protected:
    // The log creates its file but not the folder, which must exist before the first line.
    void SetUp() override { fs::create_directories(helperLogPath().parent_path()); }
    testing::TempHome home_;
};

TEST_F(HelperLog, TheFirstLineCreatesTheFileReadableByAll) {
    ::umask(077);
    helperLog("Helper 7 listening on com.halvorn.corvane.adminhelper.");
    ::umask(022);
    // The umask belongs to the whole process, so it is set back before the first assertion that
    // could end the test early.
    struct stat status {};
    ASSERT_EQ(::stat(helperLogPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    const std::string text = platform::readFile(helperLogPath());
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ Helper 7 listening on com\.halvorn\.corvane\.adminhelper\.\n)")))
        << text;
}

TEST_F(HelperLog, AFilePastTheCapIsEmptiedAndOneAtTheCapGrows) {
    {
        // The temporary stream closes at the end of the statement, so all 600000 bytes are in the
        // file before the log measures it.
        std::ofstream(helperLogPath()) << std::string(600000, 'x');
    }
    helperLog("after");
    std::string text = platform::readFile(helperLogPath());
    EXPECT_TRUE(text.ends_with(" after\n"));
    EXPECT_EQ(text.find('x'), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    {
        // Exactly the cap, which pins the comparison as "greater than": the old bytes must survive
        // and the new line follow them.
        std::ofstream(helperLogPath(), std::ios::trunc) << std::string(524288, 'x');
    }
    helperLog("grows");
    text = platform::readFile(helperLogPath());
    EXPECT_EQ(text.substr(0, 524288), std::string(524288, 'x'));
    EXPECT_TRUE(text.ends_with(" grows\n"));
}

TEST_F(HelperLog, AnUnwritableFolderDropsTheLine) {
    fs::remove_all(helperLogPath().parent_path());
    helperLog("lost");  // no folder: nothing happens, nothing throws
    EXPECT_FALSE(fs::exists(helperLogPath()));
}

TEST(HelperProcess, AProgramThatCannotStartGivesMinusOneAndItsReason) {
    const auto result = runProcess("/nonexistent/tool", {"-x"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_FALSE(result.standardError.empty());
    EXPECT_EQ(combinedOutput(result), trimmedLines(result.standardError));
}

TEST(HelperProcess, BothPipesAreReadAndCombinedTrimmed) {
    const auto result = runProcess("/bin/sh", {"-c", "printf '  \\n'; printf 'busy\\n' >&2; exit 3"});
    EXPECT_EQ(result.status, 3);
    // Standard output holds only blanks and a newline, so it trims to nothing and adds no leading
    // newline.
    EXPECT_EQ(combinedOutput(result), "busy");
    const auto both = runProcess("/bin/sh", {"-c", "echo ' out '; echo err >&2"});
    EXPECT_EQ(combinedOutput(both), "out\nerr");
    // A child that fills one pipe while the other is unread doesn't stall us.
    const auto large = runProcess("/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a >&2; echo done"});
    // 300000 bytes exceed what a pipe buffers, and "done" is printed only after they are written,
    // so reading standard output to its end first would hang.
    EXPECT_EQ(large.standardError.size(), 300000u);
    EXPECT_EQ(large.standardOutput, "done\n");
    // The byte FF can't occur in UTF-8 and becomes U+FFFD. The literal is split because "b" would
    // otherwise be read as another hex digit of the escape.
    EXPECT_EQ(repairedUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace corvane::adminhelper
