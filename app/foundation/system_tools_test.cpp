// The stand-ins of the system tools the application runs for its copy and its
// command-line links: xattr and osascript, as built into the installed tree.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// The path leads into the bundle under the test binary's directory, so a tool of the same name
// elsewhere on the machine isn't the one that runs.
fs::path builtTool(const char* name) {
    return corvane::testing::testBinaryDirectory() / "Corvane.app/Contents/Resources/platform-tools" / name;
}

TEST(SystemTools, XattrSucceedsAndChangesNothing) {
    corvane::testing::TempDir dir;
    const auto result = platform::runProcess(builtTool("xattr"), {"-dr", "com.apple.quarantine", dir.path().string()});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "");
}

TEST(SystemTools, OsascriptRunsOnlyTheAdministratorShellScript) {
    // Each list misses the accepted form in its own way: no arguments, `-e` without a script, a
    // script that runs no shell command, one without the administrator clause, one joining two
    // strings, and another language.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{},
                                               {"-e"},
                                               {"-e", "display dialog \"hi\""},
                                               {"-e", "do shell script \"true\""},
                                               {"-e", "do shell script \"a\" & \"b\" with administrator privileges"},
                                               {"-l", "JavaScript", "-e", "1"}}) {
        // Calling back() on an empty vector is undefined, so the first case is traced by a fixed
        // word.
        SCOPED_TRACE(arguments.empty() ? std::string("none") : arguments.back());
        const auto result = platform::runProcess(builtTool("osascript"), arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find("only -e 'do shell script"), std::string::npos);
    }
}

TEST(SystemTools, OsascriptWithoutAnAdministratorsAnswerIsCancelled) {
    if (fs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "pkexec would ask the desktop's agent";
    corvane::testing::TempDir dir;
    const fs::path marker = dir.path() / "ran";
    // Two levels of quoting: for a marker /tmp/x/ran the script reads do shell script "touch
    // \"/tmp/x/ran\"" with administrator privileges. Had the command run, the marker would exist.
    const auto result = platform::runProcess(
        builtTool("osascript"),
        {"-e", "do shell script \"touch \\\"" + marker.string() + "\\\"\" with administrator privileges"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "User canceled. (-128)\n");
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace corvane::app
