#include "app/viewkit/guest_icon_picker.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

std::vector<std::string> selected(const std::vector<GuestIconTile>& tiles)
{
    std::vector<std::string> out;
    for (const auto& tile : tiles)
        if (tile.selected) out.push_back(tile.name);
    return out;
}

TEST(GuestIconPicker, TheChosenOrTheDefaultTileIsSelected)
{
    const std::vector<std::string> names{"debian", "linux", "macos", "ubuntu"};
    EXPECT_EQ(selected(guestIconTiles(names, std::string("ubuntu"), OSKind::linux)),
              (std::vector<std::string>{"ubuntu"}));
    // No choice: the guest's default counts as chosen.
    EXPECT_EQ(selected(guestIconTiles(names, std::nullopt, OSKind::linux)), (std::vector<std::string>{"linux"}));
    EXPECT_EQ(selected(guestIconTiles(names, std::nullopt, OSKind::macOS)), (std::vector<std::string>{"macos"}));
    // An empty choice, one no tile carries, or one that differs in case: none.
    EXPECT_TRUE(selected(guestIconTiles(names, std::string(""), OSKind::linux)).empty());
    EXPECT_TRUE(selected(guestIconTiles(names, std::string("windows"), OSKind::linux)).empty());
    EXPECT_TRUE(selected(guestIconTiles(names, std::string("Ubuntu"), OSKind::linux)).empty());
    // A set without the default selects nothing while no choice is made.
    EXPECT_TRUE(selected(guestIconTiles({"debian"}, std::nullopt, OSKind::linux)).empty());
    const auto tiles = guestIconTiles(names, std::nullopt, OSKind::linux);
    ASSERT_EQ(tiles.size(), 4u);
    EXPECT_EQ(tiles[0].name, "debian");
    EXPECT_EQ(tiles[3].name, "ubuntu");
}

TEST(GuestIconPicker, TileHelpIsTheNameCapitalised)
{
    EXPECT_EQ(capitalizedIconName("ubuntu"), "Ubuntu");
    EXPECT_EQ(capitalizedIconName("macos"), "Macos");
    EXPECT_EQ(capitalizedIconName("rocky linux"), "Rocky Linux");
    EXPECT_EQ(capitalizedIconName("openSUSE"), "Opensuse");
    EXPECT_EQ(capitalizedIconName("alma-linux"), "Alma-Linux");
    EXPECT_EQ(capitalizedIconName(""), "");
}

}  // namespace
}  // namespace corvane::app
