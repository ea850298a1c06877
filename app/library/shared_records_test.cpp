// The library holds one record per VM, which its ordered lists, a search's
// rows and the lists built from them share; a change of one VM reaches the
// library as a new record of that VM alone, and what a holder took before
// stays as it was.
#include "app/library/library_record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "platform/foundation/user_defaults.h"
#include "protocol/records/json_value.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;

UUID idNumber(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xB0;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

LibraryRecord vm(int n, bool isTemplate = false)
{
    LibraryRecord record;
    record.config.id = idNumber(n);
    record.config.name = "VM " + std::to_string(n);
    record.config.macAddress = "02:00:00:00:00:" + std::to_string(10 + n);
    record.config.createdAt = Date::fromSecondsSince1970(1'700'000'000 + n);
    record.config.isTemplate = isTemplate;
    return record;
}

// The address of the record a list holds for `id`; none when it holds none.
const LibraryRecord* held(const RecordList& list, const UUID& id)
{
    for (const auto& record : list)
        if (record.id() == id) return &record;
    return nullptr;
}

TEST(RecordList, ACopyHoldsTheSameRecordsAndAnEditIsTheEditorsAlone)
{
    RecordList list{vm(1), vm(2), vm(3)};
    const RecordList copy = list;
    ASSERT_EQ(copy.size(), 3u);
    for (std::size_t index = 0; index < list.size(); ++index) EXPECT_EQ(&copy[index], &list[index]);

    list.edit(1).config.name = "Renamed";
    EXPECT_EQ(list[1].config.name, "Renamed");
    EXPECT_EQ(copy[1].config.name, "VM 2");
    EXPECT_NE(&copy[1], &list[1]);
    // The records not edited are still the ones the copy holds.
    EXPECT_EQ(&copy[0], &list[0]);
    EXPECT_EQ(&copy[2], &list[2]);
    EXPECT_FALSE(copy == list);
}

TEST(RecordList, EqualValuesCompareEqualWhateverTheirIdentity)
{
    const RecordList a{vm(1), vm(2)};
    const RecordList b{vm(1), vm(2)};
    EXPECT_NE(&a[0], &b[0]);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == RecordList{vm(1)});
    EXPECT_FALSE(a == (RecordList{vm(2), vm(1)}));
}

TEST(RecordList, AFilteredListSharesTheRecordsItKeeps)
{
    const RecordList list{vm(1), vm(2, true), vm(3)};
    const auto kept = list.filtered([](const LibraryRecord& record) { return !record.config.isTemplate; });
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(&kept[0], &list[0]);
    EXPECT_EQ(&kept[1], &list[2]);
}

struct SharedRecordsFixture : ::testing::Test {
    platform::UserDefaults defaults{"com.halvorn.corvane.shared-records-test"};

    std::unique_ptr<VMLibrary> make()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        return std::make_unique<VMLibrary>(std::move(environment));
    }
    void TearDown() override { defaults.removeDomain(); }
};

TEST_F(SharedRecordsFixture, TheOrderedVMsAndASearchHoldTheLibrarysRecords)
{
    auto library = make();
    library->setRecords({vm(1), vm(2), vm(3, true), vm(4)});
    const auto vms = library->orderedVMs();
    ASSERT_EQ(vms.size(), 3u);
    for (const auto& record : vms) EXPECT_EQ(&record, held(library->records(), record.id())) << record.config.name;
    const auto templates = library->orderedTemplates();
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(&templates[0], held(library->records(), idNumber(3)));
}

TEST_F(SharedRecordsFixture, AReloadOfUnchangedVMsKeepsTheirRecords)
{
    auto library = make();
    library->setRecords({vm(1), vm(2)});
    const auto* first = held(library->records(), idNumber(1));
    const auto* second = held(library->records(), idNumber(2));
    ASSERT_NE(first, nullptr);

    // A load decodes every VM anew: the one that changed is the new record,
    // the one that didn't stays the record the views already hold.
    auto changed = vm(2);
    changed.state = VMRuntimeState::running;
    library->setRecords({vm(1), changed});
    EXPECT_EQ(held(library->records(), idNumber(1)), first);
    EXPECT_NE(held(library->records(), idNumber(2)), second);
    EXPECT_EQ(held(library->records(), idNumber(2))->state, VMRuntimeState::running);
}

TEST_F(SharedRecordsFixture, OneVMsChangeReachesItsRecordAloneAndLeavesEarlierListsAsTheyWere)
{
    auto library = make();
    library->setRecords({vm(1), vm(2), vm(3)});
    const auto before = library->orderedVMs();
    const auto* untouched = held(library->records(), idNumber(1));

    library->setRecordState(idNumber(2), VMRuntimeState::running);
    EXPECT_EQ(held(library->records(), idNumber(2))->state, VMRuntimeState::running);
    EXPECT_EQ(held(before, idNumber(2))->state, VMRuntimeState::stopped);
    EXPECT_EQ(held(library->records(), idNumber(1)), untouched);
    EXPECT_EQ(held(library->orderedVMs(), idNumber(2)), held(library->records(), idNumber(2)));

    // The same state again is no change: the record stays.
    const auto* running = held(library->records(), idNumber(2));
    library->setRecordState(idNumber(2), VMRuntimeState::running);
    EXPECT_EQ(held(library->records(), idNumber(2)), running);

    library->updateRecord(idNumber(3), [](LibraryRecord& record) { record.config.notes = "Build box"; });
    EXPECT_EQ(held(library->records(), idNumber(3))->config.notes, "Build box");
    EXPECT_EQ(held(before, idNumber(3))->config.notes, "");

    // A configuration the service sent back after a change of settings.
    auto config = vm(1).config;
    config.cpuCount = 6;
    ASSERT_TRUE(library->applyConfigMutationResult(JSONValue::fromJSON(config.toJSON(), {})));
    EXPECT_EQ(held(library->records(), idNumber(1))->config.cpuCount, 6);
    EXPECT_EQ(held(before, idNumber(1))->config.cpuCount, 0);
}

// A change is often written with an id read from the record it changes
// (`record.id()` of a row): the record a change replaces must not take the
// id with it before the change is done with it.
TEST_F(SharedRecordsFixture, AChangeNamedByTheIdOfTheRecordItReplacesStillKnowsTheVM)
{
    auto library = make();
    auto installing = vm(1);
    installing.state = VMRuntimeState::running;
    installing.config.installerPath = "/installers/debian.iso";
    installing.config.hasBootedOnce = false;
    library->setRecords({installing, vm(2)});

    // Stopping after the first run with the installer attached raises the
    // prompt, which names the VM by the id it was given.
    library->setRecordState(library->records()[0].id(), VMRuntimeState::stopped);
    ASSERT_TRUE(library->postInstallPrompt().has_value());
    EXPECT_EQ(library->postInstallPrompt()->vmID, idNumber(1));
    EXPECT_EQ(library->postInstallPrompt()->vmName, "VM 1");
    EXPECT_EQ(library->records()[0].state, VMRuntimeState::stopped);

    // A change that reads what it was handed from the record it replaces.
    const auto& name = library->records()[1].config.name;
    library->updateRecord(library->records()[1].id(),
                          [&](LibraryRecord& record) { record.config.notes = "Copy of " + name; });
    EXPECT_EQ(library->records()[1].config.notes, "Copy of VM 2");
}

}  // namespace
}  // namespace corvane::app
