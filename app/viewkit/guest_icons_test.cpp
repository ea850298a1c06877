// The guest icon catalogue: the names of the SVG files of a folder in
// ascending order of their composed forms, and the icon a VM shows.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/viewkit/guest_icons.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

// Gives each test its own empty "Icons" folder under a temporary home, so that no test sees the
// files of another.
struct GuestIconsTest : ::testing::Test {
    corvane::testing::TempHome home;
    // Initialised from `home`, which must therefore stay declared above it: members are set up in
    // the order of their declaration.
    std::filesystem::path folder = home.home() / "Icons";

    GuestIconsTest() { std::filesystem::create_directories(folder); }
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // test lists the folder. The listing goes by file names alone; the content is a placeholder.
    void touch(const std::string& name) { std::ofstream(folder / name) << "<svg/>"; }
};

TEST_F(GuestIconsTest, NamesComeInByteOrderOfTheirComposedForms)
{
    for (const char* name : {"b.svg", "a.svg", "A.svg", "9.svg", "10.svg"}) touch(name);
    // Digits come before capitals and capitals before small letters, as in ASCII. "10" precedes
    // "9" because '1' is less than '9'; a numeric order would turn the two round.
    EXPECT_EQ(guestIconNamesIn(folder), (std::vector<std::string>{"10", "9", "A", "a", "b"}));
}

TEST_F(GuestIconsTest, OnlyTheLastExtensionGoesAndOtherFilesAreLeftOut)
{
    // "linux.svg.bak" has the extension ".bak" and is left out although ".svg" occurs in it, and
    // "ubuntu.24.svg" keeps its inner dot.
    for (const char* name : {"ubuntu.24.svg", "notes.txt", "linux.svg.bak", "macos.svg"}) touch(name);
    std::filesystem::create_directories(folder / "folder");
    EXPECT_EQ(guestIconNamesIn(folder), (std::vector<std::string>{"macos", "ubuntu.24"}));
}

TEST_F(GuestIconsTest, OnlyTheGuestsIconsAreOfferedNotTheInterfacesSymbols)
{
    // The bundle's folder holds the window's symbols beside the guests' icons.
    for (const char* name : {"trash.svg", "gearshape.svg", "archivebox.svg", "window.svg", "macwindow.svg",
                             "linux.svg", "macos.svg", "ubuntu.svg", "debian.svg", "redhat.svg", "windows.svg",
                             "ubuntu.24.svg", "play.circle.fill.svg"})
        touch(name);
    // "ubuntu.24" is dropped too: a name must equal its family, not just contain it. The order is
    // that of the sorted input, as the filter doesn't sort again.
    EXPECT_EQ(guestIconsAmong(guestIconNamesIn(folder)),
              (std::vector<std::string>{"debian", "linux", "macos", "redhat", "ubuntu", "windows"}));
    EXPECT_TRUE(isGuestIconName("almalinux"));
    EXPECT_TRUE(isGuestIconName("oraclelinux"));
    // The keyword that leads to the "redhat" icon, but not an icon name itself.
    EXPECT_FALSE(isGuestIconName("rhel"));
    EXPECT_FALSE(isGuestIconName("arrow.clockwise"));
    EXPECT_FALSE(isGuestIconName(""));
}

TEST_F(GuestIconsTest, AFolderWithoutIconsOrNoFolderGivesNoNames)
{
    touch("readme.txt");
    EXPECT_TRUE(guestIconNamesIn(folder).empty());
    // A missing folder must read as an empty one, without an exception.
    EXPECT_TRUE(guestIconNamesIn(home.home() / "missing").empty());
}

TEST_F(GuestIconsTest, CanonicallyEquivalentNamesSortAlikeAndBothStay)
{
    // "é" composed and decomposed are one name for the order; neither goes.
    touch("caf\u00E9.svg");
    // The two spellings are different byte strings, hence two files, but both have the composed
    // form that ends in U+00E9.
    touch("cafe\u0301.svg");
    touch("cafz.svg");
    const auto names = guestIconNamesIn(folder);
    ASSERT_EQ(names.size(), 3u);
    // 'z' is byte 0x7A and the composed "é" starts with 0xC3, so "cafz" leads. Sorted by its raw
    // bytes, the decomposed name would come before it, since it has a plain 'e' (0x65) there. The
    // order of the other two isn't checked: their keys are equal, so they stay as the directory
    // listed them, which is unspecified.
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
    config.iconName = "Debian";
    EXPECT_EQ(resolvedIconName(config, names), "linux");
    config.os = OSKind::macOS;
    config.iconName = "windows";
    // "windows" is a guest's icon name, but this set lacks it, so the default of the OS is shown.
    EXPECT_EQ(resolvedIconName(config, names), "macos");
}

TEST(GuestIconNames, AnEmptyIconNameGivesTheDefault)
{
    const std::vector<std::string> names{"linux", "macos"};
    VMConfig config;
    config.iconName = "";
    // `os` is left as VMConfig sets it, so this line also relies on that default giving "linux".
    EXPECT_EQ(resolvedIconName(config, names), "linux");
    config.os = OSKind::macOS;
    EXPECT_EQ(resolvedIconName(config, names), "macos");
    EXPECT_EQ(guestFallbackSymbol(OSKind::macOS), "apple.logo");
    EXPECT_EQ(guestFallbackSymbol(OSKind::linux), "terminal.fill");
    EXPECT_EQ(guestAccessibilityLabel(OSKind::macOS), "macOS");
    EXPECT_EQ(guestAccessibilityLabel(OSKind::linux), "Linux");
}

TEST(GuestIconNames, AnInstallerFileNamePreselectsItsFamily)
{
    const std::vector<std::string> withUbuntu{"linux", "macos", "ubuntu"};
    const std::vector<std::string> plain{"linux", "macos"};
    // Each row holds an installer name, the guest OS, the icons on offer and the icon expected.
    // `names` is a pointer so that rows share the two sets above; the same Ubuntu path gives
    // "ubuntu" with one and "linux" with the other.
    const struct {
        std::optional<std::string> name;
        OSKind os;
        const std::vector<std::string>* names;
        const char* icon;
    } cases[] = {
        {std::nullopt, OSKind::macOS, &withUbuntu, "macos"},
        {"", OSKind::linux, &withUbuntu, "linux"},
        {"/Users/me/Downloads/ubuntu-24.04-server-cloudimg-arm64.img", OSKind::linux, &withUbuntu, "ubuntu"},
        {"/Users/me/Downloads/ubuntu-24.04-server-cloudimg-arm64.img", OSKind::linux, &plain, "linux"},
        // Only the last component counts; a trailing "/" is ignored.
        {"/ubuntu/images/disk.img", OSKind::linux, &withUbuntu, "linux"},
        {"/images/ubuntu-noble/", OSKind::linux, &withUbuntu, "ubuntu"},
        {"aarch64.img", OSKind::macOS, &withUbuntu, "macos"},
        {"UniversalMac_15.1_Sequoia_Restore.ipsw", OSKind::macOS, &withUbuntu, "macos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("(absent)"));
        EXPECT_EQ(resolvedGuestIconName(c.name, c.os, *c.names), c.icon);
    }
}

}  // namespace
}  // namespace corvane::app
