/*
 * Checks routeDetail for each sidebar category, with selections that are missing, stale, of the
 * wrong kind and valid. The fixture puts records straight into the library; each test then sets
 * the category and changes the selection step by step, routing again after each change. Nothing is
 * reset between steps, so their order matters.
 */
#include "app/library/detail_route.h"

#include <gtest/gtest.h>

#include "app/testsupport/library_test_fixture.h"

namespace corvane::app {
namespace {

struct RouteFixture : library_testing::LibraryTest {
    RouteFixture() : LibraryTest("com.halvorn.corvane.route-test") {}

    // Appends to a copy of the current records and sets the whole list again, so repeated calls
    // add up.
    LibraryRecord add(const char* id, bool isTemplate)
    {
        LibraryRecord record;
        record.config.id = *UUID::parse(id);
        record.config.isTemplate = isTemplate;
        auto records = library->records();
        records.push_back(record);
        library->setRecords(records);
        return record;
    }
};

// Fixed ids let a test select a record by its text and compare the routed id with the same text.
const char* const kRoutedVM = "11111111-1111-1111-1111-111111111111";
const char* const kRoutedTemplate = "22222222-2222-2222-2222-222222222222";

TEST_F(RouteFixture, VMsRouteToTheDashboardUnlessAVMIsSelected)
{
    add(kRoutedVM, false);
    add(kRoutedTemplate, true);
    library->setSidebarCategory(SidebarCategory::vms);
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::dashboard);
    // Well formed, but no record has it: an unknown id is treated like no selection.
    library->setSelectedVMID(*UUID::parse("99999999-9999-9999-9999-999999999999"));
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::dashboard);
    // The record exists, yet a template isn't shown under the VMs.
    library->setSelectedVMID(*UUID::parse(kRoutedTemplate));
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::dashboard);
    library->setSelectedVMID(*UUID::parse(kRoutedVM));
    const auto route = routeDetail(*library);
    EXPECT_EQ(route.kind, DetailKind::vmDetail);
    EXPECT_EQ(route.record->config.id.string(), kRoutedVM);
}

TEST_F(RouteFixture, TemplatesRouteToTheirDetailOrThePlaceholder)
{
    add(kRoutedVM, false);
    add(kRoutedTemplate, true);
    library->setSidebarCategory(SidebarCategory::templates);
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::templatePlaceholder);
    // The reverse mix-up: a VM's id selected as a template.
    library->setSelectedTemplateID(*UUID::parse(kRoutedVM));
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::templatePlaceholder);
    library->setSelectedTemplateID(*UUID::parse(kRoutedTemplate));
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::vmDetail);
}

TEST_F(RouteFixture, StorageAndNetworkSelections)
{
    library->setSidebarCategory(SidebarCategory::storage);
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::storagePlaceholder);
    // Any UUID will do, because storage ids are routed without a lookup.
    library->setSelectedStorageLocationID(*UUID::parse(kRoutedVM));
    EXPECT_EQ(routeDetail(*library).kind, DetailKind::storageBrowser);
    EXPECT_EQ(routeDetail(*library).id, UUID::parse(kRoutedVM));

    struct Case {
        std::optional<std::string> selection;
        DetailKind kind;
    };
    const std::string custom = std::string("custom:") + kRoutedTemplate;
    // The prefix is case-sensitive and must be followed by a valid UUID. "Custom:" with a good id
    // and "custom:" with a bad one both become interface names.
    const Case cases[] = {
        {std::nullopt, DetailKind::networkPlaceholder},
        {custom, DetailKind::customNetwork},
        {std::string("Custom:") + kRoutedTemplate, DetailKind::networkInterface},
        {std::string("custom:not-a-uuid"), DetailKind::networkInterface},
        {std::string("en0"), DetailKind::networkInterface},
    };
    library->setSidebarCategory(SidebarCategory::networks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection.value_or("none"));
        library->setSelectedNetworkID(c.selection);
        const auto route = routeDetail(*library);
        EXPECT_EQ(route.kind, c.kind);
        if (c.kind == DetailKind::customNetwork) {
            EXPECT_EQ(route.id, UUID::parse(kRoutedTemplate));
        }
        if (c.kind == DetailKind::networkInterface) {
            // The selection arrives unchanged, including a "custom:" prefix that led nowhere.
            EXPECT_EQ(route.bsdName, *c.selection);
        }
    }
}

}  // namespace
}  // namespace corvane::app
