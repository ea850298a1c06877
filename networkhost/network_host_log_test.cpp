/*
 * Checks the host's log on real files in a temporary home: the folder made on demand, the form of
 * a line, the move aside at the size limit and a log that can't be opened. Each test makes its
 * TempHome before it asks for the path, because HOME decides the path at each call.
 */
#include "networkhost/network_host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "networkhost/test_support.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::networkhost {
namespace {

namespace fs = std::filesystem;

TEST(NetworkHostLog, TheFirstLineMakesTheFolder) {
    ::corvane::testing::TempHome home;
    const fs::path file = networkHostLogURL();
    EXPECT_EQ(file, home.home() / "Library/Application Support/Corvane/logs/CorvaneNetworkHost.log");
    EXPECT_FALSE(fs::exists(file.parent_path()));
    networkHostLog("Peer attached (attached peers 1).");
    networkHostLog("Peer detached (attached peers 0).");
    const std::string text = platform::readFile(file);
    // The pattern has to match the whole text, so a missing line feed or a stray byte fails too.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ Peer attached \(attached peers 1\)\.)"
                                                  "\n"
                                                  R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ Peer detached \(attached peers 0\)\.)"
                                                  "\n")))
        << text;
}

TEST(NetworkHostLog, AFullFileMovesAside) {
    ::corvane::testing::TempHome home;
    const fs::path file = networkHostLogURL();
    fs::create_directories(file.parent_path());
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        // Sets the size without writing 8 MiB. The file ends 10 bytes short of the limit, and a
        // line's time alone takes 20.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kNetworkHostLogRotationBytes - 10)), 0);
        ::close(fd);
    }
    networkHostLog("This line fills the file.");
    // The size is looked at after the write, so the line that fills the file moves away with it.
    EXPECT_FALSE(fs::exists(file));
    fs::path rotated = file;
    rotated += ".1";
    ASSERT_TRUE(fs::exists(rotated));
    EXPECT_GT(fs::file_size(rotated), kNetworkHostLogRotationBytes);
    networkHostLog("A fresh file.");
    EXPECT_EQ(testing::logMessages(), std::vector<std::string>{"A fresh file."});
}

TEST(NetworkHostLog, ALogThatCannotBeOpenedLosesTheLineQuietly) {
    ::corvane::testing::TempHome home;
    const fs::path file = networkHostLogURL();
    fs::create_directories(file);  // a folder where the file should be
    // A folder can't be opened for writing, so this line reaches standard error only.
    networkHostLog("Lost from the file.");
    EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace corvane::networkhost
