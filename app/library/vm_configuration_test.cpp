/*
 * Runs the library's save and disk actions against a scripted service and checks both ends: the
 * request that went out, and the records, impact, messages and reload count that came of it. A
 * test sets the answer for a request kind, runs the action to its end, then reads what the service
 * received. Within one test the library and service are shared, so an answer holds until it is
 * replaced; the disk table builds a fresh pair for each case instead.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/library/vm_actions_fixture.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using K = RequestKind;

// Compared as a whole with what the library returns and stores, so both fields set here have to
// survive the reply's encoding and decoding.
ConfigMutationImpact restartImpact()
{
    ConfigMutationImpact impact;
    impact.applyMode = ConfigMutationApplyMode::restartRequired;
    impact.restartRequiredFields = {"Memory"};
    return impact;
}

struct ConfigurationTest : VMActionsTest {
    VMConfig edited()
    {
        auto config = vmConfig();
        config.memoryMB = 8192;
        return config;
    }
    // Counts notices, not values, which tells a repeated equal impact, which is silent, from a
    // real change. Clear `changes` first to count from a known point.
    std::size_t impactChanges() const
    {
        return static_cast<std::size_t>(
            std::count(changes.begin(), changes.end(), VMLibrary::Field::lastConfigMutationImpact));
    }
    template <RequestKind Kind>
    RequestArguments<Kind> sent(const std::string& name)
    {
        // Written to text and decoded again, so tests compare typed arguments and not the JSON's
        // layout. at(0) reads the first request of that kind and throws when none was sent.
        return decodeJSON<RequestArguments<Kind>>(writeJSON(service.received(name).at(0).arguments));
    }
};

TEST_F(ConfigurationTest, AVMWithoutARecordAndNoBaseIsSavedWhole)
{
    auto config = edited();
    // No record has this id, so the library finds no base and sends the whole configuration, not a
    // merge.
    config.id = idOf(kUnknown);
    VMMutationPayload payload{.state = "updated"};
    payload.configImpact = restartImpact();
    service.answer("updateConfig", Answer::payload(payload));
    const auto impact = run(library->updateConfig(config));
    ASSERT_EQ(service.received("updateConfig").size(), 1u);
    EXPECT_TRUE(service.received("updateConfigMerge").empty());
    const auto arguments = sent<K::updateConfig>("updateConfig");
    EXPECT_EQ(arguments.vmID, kUnknown);
    EXPECT_EQ(decodeJSON<VMConfig>(arguments.configData.data), config);
    EXPECT_EQ(service.received("updateConfig")[0].timeout, 30.0);
    EXPECT_EQ(impact, restartImpact());
    // The reply carried no configuration: the library is reloaded.
    EXPECT_EQ(reloads(), 1u);
}

TEST_F(ConfigurationTest, AGivenBaseWinsOverTheRecordsConfiguration)
{
    auto base = vmConfig();
    // The name sets this base apart from the record's configuration, so the check below shows
    // which of the two was sent.
    base.name = "Debian as it was";
    run(library->updateConfig(edited(), base));
    const auto arguments = sent<K::updateConfigMerge>("updateConfigMerge");
    EXPECT_EQ(arguments.vmID, kVM);
    EXPECT_EQ(decodeJSON<VMConfig>(arguments.baseConfigData.data), base);
    EXPECT_EQ(decodeJSON<VMConfig>(arguments.newConfigData.data), edited());
    EXPECT_EQ(service.received("updateConfigMerge")[0].timeout, 30.0);
}

TEST_F(ConfigurationTest, WithoutABaseTheRecordsConfigurationIsTheBaseEvenWhenNothingChanged)
{
    // Edited and stored are the same here: the library doesn't compare them and sends the merge
    // anyway.
    run(library->updateConfig(vmConfig()));
    const auto arguments = sent<K::updateConfigMerge>("updateConfigMerge");
    EXPECT_EQ(decodeJSON<VMConfig>(arguments.baseConfigData.data), decodeJSON<VMConfig>(arguments.newConfigData.data));
}

TEST_F(ConfigurationTest, TheStoredConfigurationReplacesTheRecordWithoutAReload)
{
    VMMutationPayload payload{.state = "updated"};
    payload.configImpact = restartImpact();
    // With the stored configuration in the reply, the library puts it into the record, and
    // memoryMB reads 8192 with no reload.
    payload.config = valueOf(edited());
    service.answer("updateConfigMerge", Answer::payload(payload));
    EXPECT_EQ(run(library->updateConfig(edited())), restartImpact());
    EXPECT_EQ(library->record(idOf(kVM))->config.memoryMB, 8192u);
    EXPECT_EQ(reloads(), 0u);
    EXPECT_EQ(library->lastConfigMutationImpact(), restartImpact());

    // An equal impact again notifies nobody; none clears it once.
    changes.clear();
    run(library->updateConfig(edited()));
    EXPECT_EQ(impactChanges(), 0u);
    payload.configImpact.reset();
    service.answer("updateConfigMerge", Answer::payload(payload));
    EXPECT_EQ(run(library->updateConfig(edited())), std::nullopt);
    EXPECT_EQ(library->lastConfigMutationImpact(), std::nullopt);
    EXPECT_EQ(impactChanges(), 1u);
}

TEST_F(ConfigurationTest, AConfigurationOfAVMNoLongerListedReloads)
{
    auto other = edited();
    // The request still names the listed VM and goes as a merge; only the configuration in the
    // reply carries the unknown id. It can't be applied to a record, so the library reloads, and
    // the impact is returned all the same.
    other.id = idOf(kUnknown);
    VMMutationPayload payload{.state = "updated"};
    payload.config = valueOf(other);
    payload.configImpact = restartImpact();
    service.answer("updateConfigMerge", Answer::payload(payload));
    EXPECT_EQ(run(library->updateConfig(edited())), restartImpact());
    EXPECT_EQ(reloads(), 1u);
}

TEST_F(ConfigurationTest, ARefusalKeepsThePreviousImpactAndShowsItsText)
{
    // Set beforehand so that the refusals have something to lose: a refused save returns before
    // the impact is touched.
    library->setLastConfigMutationImpact(restartImpact());
    for (const auto& [answer, message] :
         std::vector<std::pair<Answer, std::string>>{
             {Answer::failure("The VM is locked."), "The VM is locked."},
             {Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}), "CorvaneService updateConfig failed."}}) {
        service.answer("updateConfigMerge", answer);
        EXPECT_EQ(run(library->updateConfig(edited())), std::nullopt);
        EXPECT_EQ(library->currentError(), message);
        // Dismissed so that the next row is judged by its own message.
        library->presentError(std::nullopt);
        EXPECT_EQ(library->lastConfigMutationImpact(), restartImpact());
    }
    EXPECT_EQ(reloads(), 0u);
}

TEST_F(ConfigurationTest, AnOkReplyWithoutAReadablePayloadClearsTheImpactReloadsAndShowsNothing)
{
    library->setLastConfigMutationImpact(restartImpact());
    // An ok reply without a result makes decoding throw. The save still counts, so the impact
    // becomes none and the library is read again, with no error shown.
    service.answer("updateConfigMerge", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(run(library->updateConfig(edited())), std::nullopt);
    EXPECT_EQ(library->lastConfigMutationImpact(), std::nullopt);
    EXPECT_EQ(reloads(), 1u);
    EXPECT_TRUE(shownMessages().empty());
}

TEST_F(ConfigurationTest, AFailedReloadAfterTheSaveIsShownAndTheImpactStays)
{
    VMMutationPayload payload{.state = "updated"};
    payload.configImpact = restartImpact();
    service.answer("updateConfigMerge", Answer::payload(payload));
    service.answer("library", Answer::failure("The library is unreadable."));
    // The save succeeded and only the reload failed: the caller gets none, while the impact stored
    // before the reload remains.
    EXPECT_EQ(run(library->updateConfig(edited())), std::nullopt);
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The library is unreadable."}));
    EXPECT_EQ(library->lastConfigMutationImpact(), restartImpact());
}

// ---- Disks and installer images --------------------------------------------------

struct DiskRow {
    const char* name;
    std::function<asio::awaitable<void>(VMLibrary&, UUID)> action;
    // Without vmID, which the test adds for each VM it tries.
    Json arguments;
    double timeout;
    const char* fallback;
};

// Must parse as a UUID, since the row dereferences the result, and must equal the text the library
// writes back from it, so the upper case matters.
const char* const kDisk = "DDDDDDDD-1111-2222-3333-444444444444";

// addDisk appears twice to cover both format texts. Conversion alone expects 3600, the others 30.
std::vector<DiskRow> diskRows()
{
    return {
        {"addDisk", [](VMLibrary& l, UUID id) { return l.addDisk(id, 64, DiskFormat::raw); },
         Json{{"sizeGB", 64}, {"format", "raw"}}, 30, "CorvaneService addDisk failed."},
        {"addDisk", [](VMLibrary& l, UUID id) { return l.addDisk(id, 8, DiskFormat::asif); },
         Json{{"sizeGB", 8}, {"format", "asif"}}, 30, "CorvaneService addDisk failed."},
        {"convertDiskToASIF", [](VMLibrary& l, UUID id) { return l.convertDiskToASIF(id, "disk.img"); },
         Json{{"fileName", "disk.img"}}, 3600, "CorvaneService convertDiskToASIF failed."},
        {"removeDisk", [](VMLibrary& l, UUID id) { return l.removeDisk(id, *UUID::parse(kDisk)); },
         Json{{"diskID", kDisk}}, 30, "CorvaneService removeDisk failed."},
        {"expandDisk", [](VMLibrary& l, UUID id) { return l.expandDisk(id, "data-1.img", 128); },
         Json{{"fileName", "data-1.img"}, {"newSizeGB", 128}}, 30, "CorvaneService expandDisk failed."},
        {"attachISO", [](VMLibrary& l, UUID id) { return l.attachISO(id, "/Users/test/Downloads/debian.iso"); },
         Json{{"path", "/Users/test/Downloads/debian.iso"}}, 30, "CorvaneService attachISO failed."},
        {"detachISO", [](VMLibrary& l, UUID id) { return l.detachISO(id); }, Json::object(), 30,
         "CorvaneService detachISO failed."},
    };
}

TEST(DiskActions, EachSendsItsRequestForAnyIdAndReloadsAfterSuccessOnly)
{
    for (const auto& row : diskRows()) {
        for (const char* vm : {kVM, kUnknown}) {
            SCOPED_TRACE(std::string(row.name) + " " + vm);
            VMActions fresh;
            fresh.run(row.action(*fresh.library, idOf(vm)));
            // Compared as a whole list, so a second action request would fail the test; the reload
            // is counted apart.
            ASSERT_EQ(fresh.actionKinds(), (std::vector<std::string>{row.name}));
            Json expected = row.arguments;
            expected["vmID"] = vm;
            EXPECT_EQ(fresh.service.received(row.name)[0].arguments, expected);
            EXPECT_EQ(fresh.service.received(row.name)[0].timeout, row.timeout);
            EXPECT_EQ(fresh.reloads(), 1u);
            EXPECT_TRUE(fresh.shownMessages().empty());
        }
        // Both kinds of refusal: without text, where the action's fallback is shown, and with the
        // service's own. Neither reloads.
        for (const bool withText : {false, true}) {
            VMActions fresh;
            fresh.service.answer(row.name, withText ? Answer::failure("No such VM.")
                                                    : Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
            fresh.run(row.action(*fresh.library, idOf(kVM)));
            EXPECT_EQ(fresh.shownMessages(), (std::vector<std::string>{withText ? "No such VM." : row.fallback}));
            EXPECT_EQ(fresh.reloads(), 0u);
        }
    }
}

TEST_F(ConfigurationTest, AfterADetachTheReloadedRecordHasNoInstallerAndAFailedReloadIsShown)
{
    auto attached = vmConfig();
    // detachISO itself doesn't touch the record, so the missing installer afterwards can only come
    // from the reload.
    attached.installerPath = "/Users/test/Downloads/debian.iso";
    library->setRecords({recordOf(attached)});
    run(library->detachISO(idOf(kVM)));
    EXPECT_FALSE(library->record(idOf(kVM))->config.installerPath);

    service.answer("library", Answer::failure("The library is unreadable."));
    // The attach is accepted; the message comes from the reload that follows.
    run(library->attachISO(idOf(kVM), "/tmp/x.iso"));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The library is unreadable."}));
}

}  // namespace
}  // namespace corvane::app
