#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/foundation/error.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/run_socket_directory.h"
#include "platform/testsupport/temp_home.h"
#include "runner/provisioning/sockets/private_socket_directory.h"

namespace corvane::provisioning {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

std::string refusal(const fs::path& folder) {
    return folder.string() +
           " isn't a private folder owned by you, so Corvane won't put its sockets there. Remove it and try again.";
}

TEST(PrivateSocketDirectory, CreatesTheHomeFolderPrivate) {
    testing::TempHome home;
    const fs::path folder = privateSocketDirectory();
    EXPECT_EQ(folder, home.home() / ".corvane" / "run");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(privateSocketDirectory(), folder);  // a second runner finds it as it is
}

TEST(PrivateSocketDirectory, FallsBackToTheTemporaryFolderForALongHome) {
    testing::TempHome home;
    const fs::path longHome = home.home() / std::string(80, 'h');
    fs::create_directories(longHome);
    const std::string saved = std::getenv("HOME");
    ::setenv("HOME", longHome.c_str(), 1);
    const fs::path folder = privateSocketDirectory();
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(folder, platform::systemPath("/private/tmp/corvane-" + std::to_string(::getuid())));
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(PrivateSocketDirectory, TightensTheUsersOwnOpenFolder) {
    testing::TempHome home;
    const fs::path folder = platform::runSocketDirectory();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(privateSocketDirectory(), folder);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(PrivateSocketDirectory, RefusesALinkAndAnotherUsersFolder) {
    testing::TempHome home;
    const fs::path folder = platform::runSocketDirectory();
    fs::create_directories(folder.parent_path());
    const fs::path mine = home.home() / "elsewhere";
    fs::create_directories(mine);
    ::chmod(mine.c_str(), 0700);

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"link to a folder of the user", [&] { fs::create_directory_symlink(mine, folder); }},
        {"folder of another user", [&] {
             fs::create_directory(folder);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), ::getuid() == 0 ? 0 : -1);
             ::chmod(folder.c_str(), 0755);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (std::string(c.name).find("another") != std::string::npos && ::getuid() != 0) continue;
        c.arrange();
        try {
            privateSocketDirectory();
            ADD_FAILURE() << "accepted";
        } catch (const platform::Error& error) {
            EXPECT_TRUE(error.is(std::errc::permission_denied));
            EXPECT_EQ(error.localizedDescription(), refusal(folder));
        }
        EXPECT_EQ(modeOf(mine), 0700u);
    }
    fs::remove_all(folder);
}

TEST(PrivateSocketDirectory, AFileAtThePathFailsTheCreation) {
    testing::TempHome home;
    const fs::path folder = platform::runSocketDirectory();
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "x";
    try {
        privateSocketDirectory();
        ADD_FAILURE() << "accepted";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(std::errc::file_exists));
        EXPECT_NE(error.localizedDescription(), refusal(folder));
    }
}

// Cases that pinned the runtime's and the agent client's former copies of
// this check; they hold for the one copy every runner part now uses.

TEST(PrivateSocketDirectory, CreatesTightensAndRefuses) {
    testing::TempHome home;
    const fs::path folder = home.home() / ".corvane" / "run";
    EXPECT_EQ(platform::runSocketDirectory(), folder);
    EXPECT_EQ(privateSocketDirectory(), folder);
    EXPECT_EQ(modeOf(folder), 0700u);

    ::chmod(folder.c_str(), 0755);
    privateSocketDirectory();
    EXPECT_EQ(modeOf(folder), 0700u);

    // A link to the user's own folder is refused.
    fs::remove(folder);
    fs::create_directory(home.home() / "elsewhere");
    fs::create_directory_symlink(home.home() / "elsewhere", folder);
    try {
        privateSocketDirectory();
        ADD_FAILURE() << "a link was accepted";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), refusal(folder));
        EXPECT_TRUE(error.is(std::errc::permission_denied));
    }

    // A file in its place means the folder can't be created: that error, not the refusal.
    fs::remove(folder);
    std::FILE* file = std::fopen(folder.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    try {
        privateSocketDirectory();
        ADD_FAILURE() << "a file was accepted";
    } catch (const platform::Error& error) {
        EXPECT_NE(error.localizedDescription(), refusal(folder));
    }
}

TEST(PrivateSocketDirectory, HomeFolderUnlessTooLong) {
    testing::TempHome home;
    EXPECT_EQ(platform::runSocketDirectory(), home.home() / ".corvane" / "run");
    const fs::path folder = privateSocketDirectory();
    EXPECT_EQ(modeOf(folder), 0700u);

    ::chmod(folder.c_str(), 0755);
    privateSocketDirectory();
    EXPECT_EQ(modeOf(folder), 0700u);

    const std::string savedHome = ::getenv("HOME");
    const fs::path longHome = home.home() / std::string(100 - home.home().string().size() % 50, 'h');
    ::setenv("HOME", longHome.c_str(), 1);
    EXPECT_EQ(platform::runSocketDirectory(),
              platform::systemPath("/private/tmp/corvane-" + std::to_string(::getuid())));
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(PrivateSocketDirectory, LinkOrFileIsNotPrivate) {
    testing::TempHome home;
    const fs::path folder = home.home() / ".corvane" / "run";
    fs::create_directories(home.home() / ".corvane");
    fs::create_directories(home.home() / "elsewhere");
    fs::create_directory_symlink(home.home() / "elsewhere", folder);
    try {
        privateSocketDirectory();
        FAIL() << "a link was accepted";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(std::errc::permission_denied));
        EXPECT_EQ(error.localizedDescription(), refusal(folder));
    }
    fs::remove(folder);
    std::ofstream(folder) << "file";
    EXPECT_THROW(privateSocketDirectory(), platform::Error);
}

}  // namespace
}  // namespace corvane::provisioning
