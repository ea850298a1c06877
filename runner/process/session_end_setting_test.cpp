/*
 * Writes a series of preference files and checks that only the exact lower-case text turns
 * suspending on.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/testsupport/temp_home.h"
#include "runner/process/session_end_setting.h"

namespace corvane::runner {
namespace {

TEST(SessionEndSetting, OnlyTheTextSuspendSuspends) {
    corvane::testing::TempHome home;
    EXPECT_FALSE(sessionEndActionIsSuspend());  // no defaults at all
    const std::pair<const char*, bool> cases[] = {
        {"<string>suspend</string>", true},   {"<string>shutdown</string>", false},
        {"<integer>1</integer>", false},      {"<string>Suspend</string>", false},
    };
    const auto file = applicationPreferencesFile();
    std::filesystem::create_directories(file.parent_path());
    for (const auto& [value, suspends] : cases) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the next line reads it; opening it also truncates the previous case.
        std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                               "<key>sessionEnd.vmAction</key>"
                            << value << "</dict></plist>\n";
        EXPECT_EQ(sessionEndActionIsSuspend(), suspends) << value;
    }
    // A file that can't be parsed counts as no setting.
    std::ofstream(file) << "damaged";
    EXPECT_FALSE(sessionEndActionIsSuspend());
}

}  // namespace
}  // namespace corvane::runner
