// The guest icon catalogue: the names of the SVG files of a folder in
// ascending order of their composed forms, and the icon a VM shows.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/guest_icons.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

// folder is built from home, so home has to stay declared before it: members are initialised in
// order of declaration.
struct GuestIconsTest : ::testing::Test {
    corvane::testing::TempHome home;
    std::filesystem::path folder = home.home() / "Icons";

    GuestIconsTest() { std::filesystem::create_directories(folder); }
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a test lists the folder.
    void touch(const std::string& name) { std::ofstream(folder / name) << "<svg/>"; }
};

TEST_F(GuestIconsTest, NamesComeInByteOrderOfTheirComposedForms)
{
    // Names compare as text and not as numbers: "10" comes before "9" because '1' is less than
    // '9', and capitals precede small letters.
    for (const char* name : {"b.svg", "a.svg", "A.svg", "9.svg", "10.svg"}) touch(name);
    EXPECT_EQ(guestIconNamesIn(folder), (std::vector<std::string>{"10", "9", "A", "a", "b"}));
}

TEST_F(GuestIconsTest, OnlyTheLastExtensionGoesAndOtherFilesAreLeftOut)
{
    for (const char* name : {"ubuntu.24.svg", "notes.txt", "linux.svg.bak", "macos.svg"}) touch(name);
    std::filesystem::create_directories(folder / "folder");
    EXPECT_EQ(guestIconNamesIn(folder), (std::vector<std::string>{"macos", "ubuntu.24"}));
}

TEST_F(GuestIconsTest, AFolderWithoutIconsOrNoFolderGivesNoNames)
{
    touch("readme.txt");
    EXPECT_TRUE(guestIconNamesIn(folder).empty());
    EXPECT_TRUE(guestIconNamesIn(home.home() / "missing").empty());
}

TEST_F(GuestIconsTest, CanonicallyEquivalentNamesSortAlikeAndBothStay)
{
    // "é" composed and decomposed are one name for the order; neither goes.
    touch("caf\u00E9.svg");
    // By raw bytes this name would come before "cafz", since 'e' is less than 'z'. Composed, its
    // fourth character starts with byte 0xC3, which is above 'z', so "cafz" leads.
    touch("cafe\u0301.svg");
    touch("cafz.svg");
    const auto names = guestIconNamesIn(folder);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "cafz");
}

TEST(GuestIconNames, AVMShowsItsIconWhenTheSetHasIt)
{
    const std::vector<std::string> names{"debian", "linux", "macos"};
    VMConfig config;
    config.os = OSKind::linux;
    EXPECT_EQ(resolvedIconName(config, names), "linux");
    config.iconName = "debian";
    EXPECT_EQ(resolvedIconName(config, names), "debian");
    // The lookup minds case: "Debian" is not in the set, so the icon of the configured system is
    // shown instead.
    config.iconName = "Debian";
    EXPECT_EQ(resolvedIconName(config, names), "linux");
    config.os = OSKind::macOS;
    config.iconName = "windows";
    EXPECT_EQ(resolvedIconName(config, names), "macos");
}

}  // namespace
}  // namespace corvane::app
