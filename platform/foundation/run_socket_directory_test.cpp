#include <unistd.h>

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
    const std::string tooLong = fits + "h";
    EXPECT_EQ(runSocketDirectoryFor(fits), std::filesystem::path(fits) / ".corvane" / "run");
    EXPECT_EQ((runSocketDirectoryFor(fits).string().size() + kLongestSocketNameBytes), 103u);
    EXPECT_EQ(runSocketDirectoryFor(tooLong), systemPath(fallback));
    EXPECT_TRUE(runSocketDirectoryFor(tooLong).string().starts_with(home.systemRoot().string()));
    EXPECT_FALSE(std::filesystem::exists(home.home() / ".corvane"));  // nothing is created
}

}  // namespace
}  // namespace corvane::platform
