// The user's default key and the application's own key, made by the real
// ssh-keygen under a temporary HOME.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/create/ssh_keys.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Zero-filling `info` makes a failed stat read as mode 0, which no expected mode here equals, so a
// missing path fails the comparison.
unsigned modeOf(const fs::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type: a folder whose st_mode is 040700 gives 0700.
    return info.st_mode & 0777;
}

TEST(SSHKeys, MakesTheDefaultKey)
{
    corvane::testing::TempHome home;
    const SSHKey key = createDefaultKey(home.home());
    EXPECT_EQ(key.source, "id_ed25519.pub");
    EXPECT_TRUE(key.line.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(fs::exists(home.home() / ".ssh" / "id_ed25519"));
    EXPECT_EQ(modeOf(home.home() / ".ssh"), 0700u);
    // Discovery finds it as the same key.
    const auto found = discoverSSHKeys(home.home(), false);
    // This has to be an ASSERT, since `found[0]` below would read past the end of an empty list.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], key);
}

TEST(SSHKeys, RefusesAPrivateKeyWithoutItsPublicHalf)
{
    corvane::testing::TempHome home;
    fs::create_directories(home.home() / ".ssh");
    platform::writeFileAtomically(home.home() / ".ssh" / "id_ed25519", "private");
    try {
        createDefaultKey(home.home());
        // FAIL returns from the test and throws nothing, so the handler below can't swallow it.
        FAIL() << "made a key over an existing one";
    } catch (const KeyCreationError& error) {
        EXPECT_EQ(std::string(error.what()),
                  (home.home() / ".ssh" / "id_ed25519").string() +
                      " already exists without its .pub file. Recreate that with: ssh-keygen -y -f ~/.ssh/id_ed25519 "
                      "> ~/.ssh/id_ed25519.pub");
    }
    // The refusal must also leave the existing private key as it was, byte for byte.
    EXPECT_EQ(platform::tryReadFile(home.home() / ".ssh" / "id_ed25519"), std::optional<std::string>("private"));
}

TEST(SSHKeys, TheApplicationsKeyIsMadeOnceAndReused)
{
    corvane::testing::TempHome home;
    const std::string line = appPublicKey(home.home());
    EXPECT_TRUE(line.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(line.ends_with(" Corvane"));
    EXPECT_EQ(modeOf(home.home() / ".corvane"), 0700u);
    EXPECT_EQ(modeOf(home.home() / ".corvane" / "ssh"), 0700u);
    // An equal public line shows that the same key came back; an unchanged write time on the
    // private file shows that the second call didn't write it again.
    const auto made = fs::last_write_time(appKeyPath(home.home()));
    EXPECT_EQ(appPublicKey(home.home()), line);
    EXPECT_EQ(fs::last_write_time(appKeyPath(home.home())), made);
}

TEST(SSHKeys, AnUnreadableApplicationKeyIsReportedNotReplaced)
{
    corvane::testing::TempHome home;
    fs::path publicFile = appKeyPath(home.home());
    // `+=` appends to the file name itself, giving id_ed25519.pub, where `/` would name an entry
    // below it.
    publicFile += ".pub";
    fs::create_directories(publicFile.parent_path());
    platform::writeFileAtomically(publicFile, "garbage\n");
    try {
        appPublicKey(home.home());
        FAIL() << "read garbage as a key";
    } catch (const KeyCreationError& error) {
        EXPECT_EQ(std::string(error.what()), "Corvane's public key at " + publicFile.string() + " is missing or unreadable.");
    }
    // The garbage has to survive, trailing newline included, as a replaced file would lose
    // whatever the user had there.
    EXPECT_EQ(platform::tryReadFile(publicFile), std::optional<std::string>("garbage\n"));
}

}  // namespace
}  // namespace corvane::app
