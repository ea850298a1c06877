/*
 * Pins the exact home length at which the socket folder moves to the fallback, calling the rule
 * with made-up homes and also going through HOME. The homes given to runSocketDirectoryFor need
 * not exist, since only their length matters.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/folders.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::platform {
namespace {

TEST(RunSocketDirectory, UsesTheHomeFolderWhileTheLongestSocketFits) {
    testing::TempHome home;
    EXPECT_EQ(runSocketDirectory(), home.home() / ".corvane" / "run");

    const std::string fallback = "/private/tmp/corvane-" + std::to_string(::getuid());
    // "<home>/.corvane/run" is 13 bytes longer than the home path; with 49
    // more the total may be 103 bytes at most.
    const std::string fits = "/" + std::string(103 - 49 - 13 - 1, 'h');
    // The fitting home is 1 + 40 = 41 bytes, and 41 + 13 + 49 = 103. One more byte makes 104, the
    // first total that falls back.
    const std::string tooLong = fits + "h";
    EXPECT_EQ(runSocketDirectoryFor(fits), std::filesystem::path(fits) / ".corvane" / "run");
    EXPECT_EQ((runSocketDirectoryFor(fits).string().size() + kLongestSocketNameBytes), 103u);
    EXPECT_EQ(runSocketDirectoryFor(tooLong), systemPath(fallback));
    EXPECT_TRUE(runSocketDirectoryFor(tooLong).string().starts_with(home.systemRoot().string()));
    EXPECT_FALSE(std::filesystem::exists(home.home() / ".corvane"));  // nothing is created
}

TEST(RunSocketDirectory, LongHomeMovesToTheSharedTemporaryFolder) {
    testing::TempHome home;
    // The 80-character name alone exceeds the limit, 1 + 80 + 13 + 49 = 143, however short the
    // temporary home's own path is.
    const std::filesystem::path longHome = home.home() / std::string(80, 'h');
    std::filesystem::create_directories(longHome);
    ::setenv("HOME", longHome.c_str(), 1);  // TempHome puts HOME back
    EXPECT_EQ(runSocketDirectory(), systemPath("/private/tmp/corvane-" + std::to_string(::getuid())));
}

TEST(RunSocketDirectory, FallsBackUnderTheSystemRootWhenPathsWouldNotFit) {
    testing::TempHome home;
    // "/.corvane/run" is 13 bytes: a home of 41 bytes gives 54, of 42 gives 55.
    const std::string fits(41, 'h'), tooLong(42, 'h');
    // Dropping one character makes room for the slash, so the two homes are 41 and 42 bytes as a
    // whole.
    EXPECT_EQ(runSocketDirectoryFor("/" + fits.substr(1)), "/" + fits.substr(1) + "/.corvane/run");
    // Spelled out without systemPath, this pins that "/private/tmp" becomes "tmp" directly under
    // the test's system root.
    EXPECT_EQ(runSocketDirectoryFor("/" + tooLong.substr(1)),
              home.systemRoot() / "tmp" / ("corvane-" + std::to_string(getuid())));
}

}  // namespace
}  // namespace corvane::platform
