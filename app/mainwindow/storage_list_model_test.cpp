// The storage category's rows, badges and menus from the library's values,
// the first selection and the rename dialog's course against the registry
// under a temporary HOME.
#include "app/mainwindow/storage_list_model.h"

#include <gtest/gtest.h>

#include "app/library/vm_library_environment.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

const UUID kA = *UUID::parse("10000000-0000-0000-0000-000000000000");
const UUID kB = *UUID::parse("20000000-0000-0000-0000-000000000000");

// The order of the members matters. The temporary HOME is set up before the defaults and the
// library, and the library, which is handed a pointer to `defaults`, is declared last and so
// destroyed first.
struct StorageListModel : ::testing::Test {
    corvane::testing::TempHome home;
    platform::UserDefaults defaults{"com.halvorn.corvane.storage-list-test"};
    std::unique_ptr<VMLibrary> library;

    StorageListModel()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    // The body of the destructor runs before any member is destroyed, so the domain is removed
    // while `defaults` and the temporary HOME are still there.
    ~StorageListModel() override { defaults.removeDomain(); }

    // The default id need not belong to one of the locations: the menu test passes kB with only
    // the kA location registered.
    void setLocations(std::vector<StorageLocation> locations, UUID defaultID)
    {
        library->setStorageLocations(std::move(locations));
        library->setDefaultStorageLocationID(defaultID);
    }
};

std::vector<std::string> titles(const std::vector<StorageMenuItem>& items)
{
    std::vector<std::string> result;
    // A divider's title is empty, so a dash takes its place and shows up in the expected lists.
    for (const auto& item : items) result.push_back(item.kind == StorageMenuItem::Kind::divider ? "—" : item.title);
    return result;
}

TEST_F(StorageListModel, RowsInTheLibrarysOrderWithDefaultThenOffline)
{
    // The second location is the default, so the expected order also shows that the default isn't
    // moved to the front.
    setLocations({{kA, "Macintosh HD", "/Users/me/VMs"}, {kB, "External", "/Volumes/X/VMs"}}, kB);
    const auto rows = storageLocationRows(*library);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].location.name, "Macintosh HD");
    EXPECT_EQ(rows[1].location.name, "External");
    EXPECT_FALSE(rows[0].isHovering);
    EXPECT_EQ(storageLocationBadges(rows[0]), std::vector<std::string_view>{});
    EXPECT_EQ(storageLocationBadges(rows[1]), std::vector<std::string_view>{"Default"});
    // The fixture has no way to take a location offline, so these two rows are written by hand.
    // The flags after the location are isDefault, isOffline and isHovering, in that order.
    StorageLocationRow both{{kB, "External", "/Volumes/X/VMs"}, true, true, false};
    EXPECT_EQ(storageLocationBadges(both), (std::vector<std::string_view>{"Default", "Offline"}));
    StorageLocationRow offline{{kA, "Macintosh HD", "/Users/me/VMs"}, false, true, false};
    EXPECT_EQ(storageLocationBadges(offline), std::vector<std::string_view>{"Offline"});
}

TEST_F(StorageListModel, TheMenuByDefaultAndByTheNumberOfLocations)
{
    struct Case {
        const char* name;
        std::vector<StorageLocation> locations;
        UUID defaultID;
        UUID row;
        std::vector<std::string> expected;
    };
    const StorageLocation a{kA, "Macintosh HD", "/Users/me/VMs"};
    const StorageLocation b{kB, "External", "/Volumes/X/VMs"};
    // In the second case the default id is kB while only kA is registered. The menu goes by the id
    // alone, so even a sole location is offered "Make Default", yet it gets no "Remove from List".
    const Case cases[] = {
        {"the only, default", {a}, kA, kA, {"Rename…", "Reveal in Finder"}},
        {"the only, not default", {a}, kB, kA, {"Make Default", "Rename…", "Reveal in Finder"}},
        {"two, the default", {a, b}, kA, kA, {"Rename…", "Reveal in Finder", "—", "Remove from List"}},
        {"two, the other", {a, b}, kA, kB, {"Make Default", "Rename…", "Reveal in Finder", "—", "Remove from List"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setLocations(c.locations, c.defaultID);
        const auto& row = c.row == kA ? a : b;
        EXPECT_EQ(titles(storageMenuItems(*library, row)), c.expected);
    }
}

TEST_F(StorageListModel, OnlyAnAbsentSelectionIsFilledWithTheFirstLocation)
{
    // With no locations the call must return before it reads the first one.
    selectFirstStorageLocationIfNone(*library);
    EXPECT_EQ(library->selectedStorageLocationID(), std::nullopt);  // no locations

    setLocations({{kA, "Macintosh HD", "/Users/me/VMs"}, {kB, "External", "/Volumes/X/VMs"}}, kA);
    selectFirstStorageLocationIfNone(*library);
    EXPECT_EQ(library->selectedStorageLocationID(), kA);

    // The second location is chosen on purpose: a call that wrongly selected again would put kA
    // back.
    library->setSelectedStorageLocationID(kB);
    selectFirstStorageLocationIfNone(*library);
    EXPECT_EQ(library->selectedStorageLocationID(), kB);

    // A stale selection stays too.
    const UUID gone = *UUID::parse("30000000-0000-0000-0000-000000000000");
    // This id matches neither registered location, but the function asks only whether a selection
    // is present.
    library->setSelectedStorageLocationID(gone);
    selectFirstStorageLocationIfNone(*library);
    EXPECT_EQ(library->selectedStorageLocationID(), gone);
}

TEST_F(StorageListModel, RenameCancelledOrBlankLeavesTheNameAndClosesTheDialog)
{
    const StorageLocation a{kA, "Macintosh HD", "/Users/me/VMs"};
    setLocations({a}, kA);
    StorageRenameState rename;
    rename.begin(a);
    EXPECT_EQ(rename.locationID, kA);
    EXPECT_EQ(rename.text, "Macintosh HD");
    rename.text = "Elsewhere";
    rename.dismiss();
    EXPECT_EQ(rename.locationID, std::nullopt);
    EXPECT_EQ(rename.text, "Elsewhere");  // kept while idle
    EXPECT_EQ(library->storageLocations().front().name, "Macintosh HD");

    // begin sets both fields again, so the "Elsewhere" left from the cancelled rename is replaced
    // by the location's name.
    rename.begin(a);
    // commit hands the three spaces over as they are; the library turns them down without posting
    // an error, as the last expectation checks.
    rename.text = "   ";
    rename.commit(*library);
    EXPECT_EQ(rename.locationID, std::nullopt);
    EXPECT_EQ(library->storageLocations().front().name, "Macintosh HD");
    EXPECT_EQ(library->currentError(), std::nullopt);
}

}  // namespace
}  // namespace corvane::app
