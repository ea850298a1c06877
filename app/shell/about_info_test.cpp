/*
 * Checks the three text builders against small dictionaries written inline, with present, missing
 * and non-text entries.
 */
#include "app/shell/about_info.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

TEST(AboutInfo, VersionLine)
{
    EXPECT_EQ(aboutVersionLine({{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", "212"}}),
              "Version 1.4 (212)");
    EXPECT_EQ(aboutVersionLine({}), "Version \xE2\x80\x94 (\xE2\x80\x94)");
    // The build number is an integer here, so it counts as not text and turns into the dash while
    // the version beside it still shows.
    EXPECT_EQ(aboutVersionLine({{"CFBundleShortVersionString", "1.4"}, {"CFBundleVersion", 212}}),
              "Version 1.4 (\xE2\x80\x94)");
}

TEST(AboutInfo, CommitHiddenWhenUnknownOrEmpty)
{
    EXPECT_EQ(aboutGitCommit({{"GitCommit", "09f34c3"}}), "09f34c3");
    EXPECT_FALSE(aboutGitCommit({{"GitCommit", "unknown"}}));
    EXPECT_FALSE(aboutGitCommit({{"GitCommit", ""}}));
    // An absent key gives the same empty optional as the two hidden values above.
    EXPECT_FALSE(aboutGitCommit({}));
    EXPECT_EQ(aboutGitCommit({{"GitCommit", "Unknown"}}), "Unknown");  // exact comparison
}

TEST(AboutInfo, CopyrightFallsBackToTheFixedLine)
{
    EXPECT_EQ(aboutCopyrightLine({{"NSHumanReadableCopyright", "(c) 2026"}}), "(c) 2026");
    EXPECT_EQ(aboutCopyrightLine({}), std::string(kFixedCopyrightLine));
}

}  // namespace
}  // namespace corvane::app
