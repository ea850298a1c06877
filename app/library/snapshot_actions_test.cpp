// The snapshot actions against the scripted service under a temporary HOME:
// each action's request, arguments and time-out, its messages with and
// without the service's error, the progress entries, the list refresh's
// ordering rule, and the revert with its safety snapshot on a fixed clock.
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/snapshot_conversion.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;

const char* const kVM = "0D0E0F10-1111-4222-8333-444455556666";
const char* const kTarget = "5A1B2C3D-0000-4000-8000-00000000AA01";
const char* const kOther = "5A1B2C3D-0000-4000-8000-00000000AA02";
const char* const kSafety = "5A1B2C3D-0000-4000-8000-00000000AA03";
const char* const kClone = "7C7C7C7C-0000-4000-8000-000000000001";

// 14:05 on 2 March 2025, local time.
Date localMarchSecond()
{
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 30;
    local.tm_isdst = -1;
    return Date::fromSecondsSince1970(static_cast<double>(std::mktime(&local)));
}

SnapshotSummaryPayload summary(const char* id, const std::string& name, const std::string& createdAt)
{
    SnapshotSummaryPayload payload;
    payload.id = id;
    payload.vmID = kVM;
    payload.name = name;
    payload.createdAt = createdAt;
    payload.sizeBytes = 4096;
    return payload;
}

Answer listOf(const std::vector<SnapshotSummaryPayload>& snapshots)
{
    SnapshotsListPayload payload;
    payload.snapshots = snapshots;
    return Answer::payload(payload);
}

Answer mutation(std::optional<SnapshotSummaryPayload> snapshot, std::optional<std::string> warning = std::nullopt)
{
    SnapshotMutationPayload payload;
    payload.state = "snapshotted";
    payload.snapshot = std::move(snapshot);
    payload.warning = std::move(warning);
    return Answer::payload(payload);
}

runtime::Snapshot snapshotOf(const char* id, const std::string& name)
{
    return *snapshotFromServicePayload(summary(id, name, "2025-01-01T10:00:00.000Z"));
}

VMSummaryPayload vmSummary(const char* id, const std::string& name)
{
    VMConfig config;
    config.id = *UUID::parse(id);
    config.name = name;
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = name;
    summary.state = "stopped";
    summary.bundlePath = "/Users/test/VMs/" + name + ".corvane";
    summary.config = decodeJSON<JSONValue>(encodeJSON(config));
    return summary;
}

struct SnapshotActionsTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.snapshot-actions-test"};
    std::unique_ptr<VMLibrary> library;
    std::vector<std::pair<double, std::function<void()>>> delayed;
    std::vector<std::string> yielded;
    std::size_t logStart = platform::tryReadFile(guiLogPath()).value_or("").size();
    UUID vm = *UUID::parse(kVM);

    SnapshotActionsTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.after = [this](double delay, std::function<void()> work) {
            delayed.emplace_back(delay, std::move(work));
        };
        environment.now = [] { return localMarchSecond(); };
        environment.snapshotFromPayload = [](const SnapshotSummaryPayload& payload) {
            return snapshotFromServicePayload(payload);
        };
        environment.yieldActivation = [this](std::string_view id) { yielded.emplace_back(id); };
        library = std::make_unique<VMLibrary>(std::move(environment));
        LibraryRecord record;
        record.config.id = vm;
        record.config.name = "dev";
        record.bundlePath = "/Users/test/VMs/dev.corvane";
        library->setRecords({record});
        LibraryPayload reload;
        reload.vms = {vmSummary(kVM, "dev")};
        service.answer("library", Answer::payload(reload));
    }
    ~SnapshotActionsTest() override { defaults.removeDomain(); }

    template <class T>
    T run(asio::awaitable<T> body)
    {
        return dispatch::runUntilReady(std::move(body), 30s);
    }
    const std::vector<runtime::Snapshot>& snapshots() const { return library->records().at(0).snapshots; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> list;
        for (const auto& snapshot : snapshots()) list.push_back(snapshot.name);
        return list;
    }
    std::vector<std::string> kinds() const
    {
        std::vector<std::string> list;
        for (const auto& request : service.received()) list.push_back(request.kind);
        return list;
    }
    std::vector<std::string> shownMessages() const
    {
        std::vector<std::string> shown;
        if (library->currentError()) shown.push_back(*library->currentError());
        for (const auto& queued : library->pendingErrors()) shown.push_back(queued);
        return shown;
    }
    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart); }
};

// ---- Requests, arguments and time-outs ----------------------------------------

TEST_F(SnapshotActionsTest, EachActionSendsItsRequestWithItsArgumentsAndTimeOut)
{
    struct Case {
        const char* name;
        std::function<void()> act;
        const char* kind;
        std::function<Json(const Json& sent)> expected;  // from the arguments sent (for generated ids)
        double timeout;
    };
    const std::string vmText = kVM;
    const auto target = snapshotOf(kTarget, "clean install");
    const UUID operation = *UUID::parse("ABCDEF01-2345-4678-89AB-CDEF01234567");
    const Case cases[] = {
        {"list", [&] { run(library->refreshSnapshots(vm)); }, "listSnapshots",
         [&](const Json&) { return Json{{"selector", vmText}}; }, 10},
        {"take", [&] { run(library->takeSnapshot(vm, "first", "notes", SnapshotCaptureMode::diskOnly)); },
         "takeSnapshot",
         [&](const Json& sent) {
             return Json{{"selector", vmText}, {"name", "first"}, {"notes", "notes"}, {"mode", "diskOnly"},
                         {"operationID", sent["operationID"]}};
         },
         300},
        {"cancel", [&] { run(library->cancelSnapshot(vm, operation)); }, "cancelSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"operationID", operation.string()}}; }, 10},
        {"cancel without id", [&] { run(library->cancelSnapshot(vm, std::nullopt)); }, "cancelSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}}; }, 10},
        {"delete", [&] { run(library->deleteSnapshot(target)); }, "deleteSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"snapshotID", kTarget}}; }, 30},
        {"export", [&] { run(library->exportSnapshot(target, "/Users/test/Exports")); }, "exportSnapshot",
         [&](const Json&) {
             return Json{{"selector", vmText}, {"snapshotID", kTarget}, {"destinationFolder", "/Users/test/Exports"}};
         },
         21600},
        {"clone", [&] { run(library->cloneFromSnapshot(target, "Web 2")); }, "cloneFromSnapshot",
         [&](const Json&) { return Json{{"vmID", vmText}, {"snapshotID", kTarget}, {"newName", "Web 2"}}; }, 21600},
        {"revert", [&] { run(library->revertSnapshot(target, false, false)); }, "revertSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"snapshotID", kTarget}, {"resume", false}}; }, 300},
        {"revert and resume", [&] { run(library->revertSnapshot(target, true, false)); }, "revertSnapshot",
         [&](const Json&) { return Json{{"selector", vmText}, {"snapshotID", kTarget}, {"resume", true}}; }, 300},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::size_t before = service.received(row.kind).size();
        row.act();
        const auto sent = service.received(row.kind);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().arguments, row.expected(sent.back().arguments));
        EXPECT_EQ(sent.back().timeout, row.timeout);
    }
    const auto taken = service.received("takeSnapshot");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(UUID::parse(taken[0].arguments["operationID"].get<std::string>()));
    const auto shown = service.received("showWindow");
    ASSERT_EQ(shown.size(), 1u) << "only the resumed revert asks for the window";
    EXPECT_EQ(shown[0].arguments, (Json{{"selector", vmText}}));
    EXPECT_EQ(shown[0].timeout, 10.0);
    EXPECT_EQ(yielded, (std::vector<std::string>{"com.halvorn.corvane.runner"}));
}

TEST_F(SnapshotActionsTest, ARefusalShowsTheServicesErrorElseTheActionsOwnText)
{
    struct Case {
        const char* name;
        const char* kind;
        std::function<void()> act;
        const char* fallback;
    };
    const auto target = snapshotOf(kTarget, "clean install");
    const Case cases[] = {
        {"take", "takeSnapshot", [&] { run(library->takeSnapshot(vm, "a", "", SnapshotCaptureMode::diskOnly)); },
         "CorvaneService snapshot failed."},
        {"cancel", "cancelSnapshot", [&] { run(library->cancelSnapshot(vm, std::nullopt)); },
         "CorvaneService snapshot cancel failed."},
        {"delete", "deleteSnapshot", [&] { run(library->deleteSnapshot(target)); },
         "CorvaneService delete snapshot failed."},
        {"export", "exportSnapshot", [&] { run(library->exportSnapshot(target, "/tmp/out")); },
         "CorvaneService export snapshot failed."},
        {"clone", "cloneFromSnapshot", [&] { run(library->cloneFromSnapshot(target, "Web 2")); },
         "CorvaneService returned an error."},
        {"revert", "revertSnapshot", [&] { run(library->revertSnapshot(target, false, false)); },
         "CorvaneService revert failed."},
        {"revert and resume", "revertSnapshot", [&] { run(library->revertSnapshot(target, true, false)); },
         "CorvaneService revert/resume failed."},
        {"safety snapshot", "takeSnapshot", [&] { run(library->revertSnapshot(target, false, true)); },
         "CorvaneService snapshot failed."},
    };
    for (const Case& row : cases) {
        for (const bool withError : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (withError ? " with error" : " without error"));
            service.answer(row.kind, withError ? Answer::failure("The disk is full.")
                                               : Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
            row.act();
            EXPECT_EQ(shownMessages(), (std::vector<std::string>{withError ? "The disk is full." : row.fallback}));
            library->presentError(std::nullopt);
            service.answer(row.kind, Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
        }
    }
}

// ---- The list refresh ------------------------------------------------------------

TEST_F(SnapshotActionsTest, AnOlderRefreshsReplyArrivingLastIsDropped)
{
    service.answerInTurn("listSnapshots",
                         {Answer::silence(), listOf({summary(kOther, "newer list", "2025-01-02T10:00:00Z")})});
    auto older = dispatch::spawn(dispatch::Queue::main(), library->refreshSnapshots(vm));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    run(library->refreshSnapshots(vm));
    EXPECT_EQ(names(), (std::vector<std::string>{"newer list"}));
    EXPECT_EQ(library->snapshotRefreshAppliedGeneration.at(vm), 2u);

    ASSERT_TRUE(service.answerHeld(0, listOf({summary(kTarget, "older list", "2025-01-01T10:00:00Z")})));
    dispatch::runUntilReady(older, 30s);
    EXPECT_EQ(names(), (std::vector<std::string>{"newer list"}));
    EXPECT_EQ(library->snapshotRefreshRequestGeneration.at(vm), 2u);
    EXPECT_EQ(library->snapshotRefreshAppliedGeneration.at(vm), 2u);
}

TEST_F(SnapshotActionsTest, AMalformedElementIsSkippedAndTheOthersKeepTheReplysOrder)
{
    Json reply = Json::object();
    reply["snapshots"] = Json::array({parseJSON(encodeJSON(summary(kOther, "older", "2025-01-01T10:00:00Z"))),
                                      Json{{"id", "not a uuid"}, {"name", "broken"}},
                                      parseJSON(encodeJSON(summary(kTarget, "newer", "2025-01-02T10:00:00Z")))});
    service.answer("listSnapshots", Answer::response(CorvaneResponse::success(Bytes(reply.dump()))));
    run(library->refreshSnapshots(vm));
    EXPECT_EQ(names(), (std::vector<std::string>{"older", "newer"})) << "kept unsorted, as replied";
}

TEST_F(SnapshotActionsTest, AFailedOrUnusableRefreshKeepsTheListAndShowsNothing)
{
    library->upsertSnapshot(snapshotOf(kTarget, "kept"), vm);
    for (const Answer& answer : {Answer::failure("busy"), Answer::closing(),
                                 Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}),
                                 Answer::response(CorvaneResponse::success(Bytes(std::string("[1, 2]")))),
                                 Answer::response(CorvaneResponse::success(Bytes(std::string(R"({"snapshots": 3})"))))}) {
        service.answer("listSnapshots", answer);
        run(library->refreshSnapshots(vm));
        EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
    }
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
    EXPECT_FALSE(library->snapshotRefreshAppliedGeneration.contains(vm));
}

TEST_F(SnapshotActionsTest, ARefreshWithoutARecordLeavesTheAppliedGenerationForALaterOne)
{
    const UUID stranger = UUID::random();
    service.answer("listSnapshots", listOf({summary(kTarget, "one", "2025-01-01T10:00:00Z")}));
    run(library->refreshSnapshots(stranger));
    EXPECT_EQ(library->snapshotRefreshRequestGeneration.at(stranger), 1u);
    EXPECT_FALSE(library->snapshotRefreshAppliedGeneration.contains(stranger));

    LibraryRecord record;
    record.config.id = stranger;
    auto records = library->records();
    records.push_back(record);
    library->setRecords(records);
    run(library->refreshSnapshots(stranger));
    EXPECT_EQ(library->snapshotRefreshAppliedGeneration.at(stranger), 2u);
    EXPECT_EQ(library->record(stranger)->snapshots.size(), 1u);
}

TEST_F(SnapshotActionsTest, AnInsertedSnapshotReplacesItsIdAndTheListIsNewestFirst)
{
    library->upsertSnapshot(*snapshotFromServicePayload(summary(kTarget, "a", "2025-01-01T10:00:00Z")), vm);
    library->upsertSnapshot(*snapshotFromServicePayload(summary(kOther, "b", "2025-01-03T10:00:00Z")), vm);
    library->upsertSnapshot(*snapshotFromServicePayload(summary(kTarget, "a again", "2025-01-05T10:00:00Z")), vm);
    EXPECT_EQ(names(), (std::vector<std::string>{"a again", "b"}));
    library->removeSnapshotFromRecord(*UUID::parse(kTarget), vm);
    EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
    library->upsertSnapshot(snapshotOf(kTarget, "elsewhere"), UUID::random());
    EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
}

TEST_F(SnapshotActionsTest, TheScreenshotLiesInTheSnapshotsFolderOfTheBundle)
{
    const UUID snapshot = *UUID::parse(kTarget);
    EXPECT_EQ(library->snapshotScreenshotURL(vm, snapshot),
              std::filesystem::path("/Users/test/VMs/dev.corvane/snapshots/" + std::string(kTarget) + "/screenshot.png"));
    EXPECT_EQ(library->snapshotScreenshotURL(UUID::random(), snapshot), std::nullopt);
}

// ---- Take, cancel, delete ---------------------------------------------------------

TEST_F(SnapshotActionsTest, ATakenSnapshotShowsAtOnceAndItsEntryLeavesAfterNineTenths)
{
    service.answer("takeSnapshot", mutation(summary(kTarget, "first", "2025-01-04T10:00:00.000Z")));
    service.answer("listSnapshots", Answer::silence());
    auto task = dispatch::spawn(dispatch::Queue::main(),
                                library->takeSnapshot(vm, "first", "n", SnapshotCaptureMode::diskAndMemory));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    EXPECT_EQ(names(), (std::vector<std::string>{"first"})) << "before the refreshed list arrives";
    ASSERT_EQ(library->activeOperations().size(), 1u);
    const auto entry = library->activeOperations()[0];
    EXPECT_EQ(entry->title(), "Creating snapshot");
    EXPECT_EQ(entry->detail(), "first");
    EXPECT_TRUE(entry->canCancel());
    EXPECT_EQ(entry->nonCancelableReason(), std::nullopt);
    EXPECT_EQ(entry->vmID(), vm);
    EXPECT_EQ(entry->externalID()->string(), service.received("takeSnapshot")[0].arguments["operationID"]);

    service.answerHeld(0, listOf({summary(kTarget, "first", "2025-01-04T10:00:00.000Z")}));
    EXPECT_TRUE(dispatch::runUntilReady(task, 30s));
    EXPECT_TRUE(entry->isComplete());
    EXPECT_EQ(entry->detail(), "Snapshot created");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"takeSnapshot", "listSnapshots", "list"}));
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, 0.9);
    delayed[0].second();
    EXPECT_TRUE(library->activeOperations().empty());
}

TEST_F(SnapshotActionsTest, ATakeWithoutARecordSendsNothingAndARefusedOneFailsItsEntry)
{
    EXPECT_FALSE(run(library->takeSnapshot(UUID::random(), "x", "", SnapshotCaptureMode::diskOnly)));
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(library->activeOperations().empty());

    service.answer("takeSnapshot", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    EXPECT_FALSE(run(library->takeSnapshot(vm, "x", "", SnapshotCaptureMode::diskOnly)));
    ASSERT_EQ(library->activeOperations().size(), 1u);
    EXPECT_EQ(library->activeOperations()[0]->errorMessage(), "CorvaneService snapshot failed.");
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"CorvaneService snapshot failed."}));
    EXPECT_TRUE(delayed.empty()) << "a failed entry stays";
}

TEST_F(SnapshotActionsTest, TheEntrysCancelSendsTheCancelAndARefusedCancelFailsIt)
{
    service.answer("takeSnapshot", Answer::silence());
    service.answer("cancelSnapshot", Answer::failure("Too late to cancel."));
    auto task = dispatch::spawn(dispatch::Queue::main(),
                                library->takeSnapshot(vm, "first", "", SnapshotCaptureMode::diskOnly));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    const auto entry = library->activeOperations().at(0);
    entry->cancelHandler()();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return entry->errorMessage().has_value(); }, 20s));
    const auto cancels = service.received("cancelSnapshot");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].arguments["operationID"], entry->externalID()->string());
    EXPECT_EQ(entry->errorMessage(), "Too late to cancel.");
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"Too late to cancel."}));
    service.answerHeld(0, Answer::failure("Snapshot cancelled."));
    EXPECT_FALSE(dispatch::runUntilReady(task, 30s));
}

TEST_F(SnapshotActionsTest, ACancelWithoutAnIdFailsNoEntry)
{
    auto entry = std::make_shared<VMOperationProgress>(UUID::random(), vm, "Creating snapshot", "x", std::nullopt, true,
                                                       std::nullopt, nullptr);
    library->trackOperationProgress(entry);
    service.answer("cancelSnapshot", Answer::failure("Nothing to cancel."));
    run(library->cancelSnapshot(vm, std::nullopt));
    EXPECT_FALSE(service.received("cancelSnapshot")[0].arguments.contains("operationID"));
    EXPECT_EQ(entry->errorMessage(), std::nullopt);
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"Nothing to cancel."}));
}

TEST_F(SnapshotActionsTest, ADeletedSnapshotIsGoneBeforeTheRefreshedListArrives)
{
    library->upsertSnapshot(snapshotOf(kTarget, "doomed"), vm);
    library->upsertSnapshot(snapshotOf(kOther, "kept"), vm);
    service.answer("listSnapshots", Answer::silence());
    auto task = dispatch::spawn(dispatch::Queue::main(), library->deleteSnapshot(snapshotOf(kTarget, "doomed")));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
    service.answerHeld(0, listOf({summary(kOther, "kept", "2025-01-01T10:00:00.000Z")}));
    dispatch::runUntilReady(task, 30s);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"deleteSnapshot", "listSnapshots", "list"}));
    EXPECT_TRUE(library->activeOperations().empty());
    EXPECT_EQ(library->lastNotice(), std::nullopt);
}

// ---- Clone ---------------------------------------------------------------------------

TEST_F(SnapshotActionsTest, ACloneWithWarningsIsNoticedSelectedAndFirstInTheOrder)
{
    VMMutationPayload payload;
    payload.state = "cloned";
    payload.vmID = kClone;
    payload.warnings = std::vector<std::string>{"The memory state was not copied.", "Shared folders were removed."};
    service.answer("cloneFromSnapshot", Answer::payload(payload));
    LibraryPayload reload;
    reload.vms = {vmSummary(kVM, "dev"), vmSummary(kClone, "Web 2")};
    service.answer("library", Answer::payload(reload));
    library->setSidebarCategory(SidebarCategory::templates);

    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    EXPECT_EQ(service.received("library").at(0).arguments["includeSnapshots"], true);
    EXPECT_EQ(library->lastNotice(),
              (LibraryNotice{"“Web 2” starts from the snapshot's disk",
                             "The memory state was not copied.\nShared folders were removed."}));
    EXPECT_EQ(library->selectedVMID(), UUID::parse(kClone));
    EXPECT_EQ(library->sidebarCategory(), SidebarCategory::vms);
    ASSERT_FALSE(library->vmOrder().empty());
    EXPECT_EQ(library->vmOrder().front(), *UUID::parse(kClone));
}

TEST_F(SnapshotActionsTest, ACloneWhoseIdIsNoUUIDOrWhoseReloadFailsChangesNoSelection)
{
    VMMutationPayload payload;
    payload.state = "cloned";
    payload.vmID = "not-a-uuid";
    service.answer("cloneFromSnapshot", Answer::payload(payload));
    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    EXPECT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(library->selectedVMID(), std::nullopt);
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});

    payload.vmID = kClone;
    payload.warnings = std::vector<std::string>{"w"};
    service.answer("cloneFromSnapshot", Answer::payload(payload));
    service.answer("library", Answer::failure("The library is being rebuilt."));
    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The library is being rebuilt."}));
    EXPECT_EQ(library->selectedVMID(), std::nullopt);
    EXPECT_EQ(library->lastNotice(), std::nullopt);

    library->presentError(std::nullopt);
    service.answer("cloneFromSnapshot", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
    run(library->cloneFromSnapshot(snapshotOf(kTarget, "clean install"), "Web 2"));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"CorvaneService returned an empty response payload."}));
}

// ---- Revert ------------------------------------------------------------------------

TEST_F(SnapshotActionsTest, ASafetySnapshotNamedByTheLocalMinuteIsTakenBeforeTheRevert)
{
    service.answer("takeSnapshot", Answer::silence());
    service.answer("revertSnapshot", Answer::silence());
    const auto target = snapshotOf(kTarget, "clean install");
    auto task = dispatch::spawn(dispatch::Queue::main(), library->revertSnapshot(target, false, true));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    ASSERT_EQ(library->activeOperations().size(), 1u);
    const auto entry = library->activeOperations()[0];
    EXPECT_EQ(entry->title(), "Reverting snapshot");
    EXPECT_EQ(entry->detail(), "Snapshotting current state…");
    EXPECT_FALSE(entry->canCancel());
    EXPECT_EQ(entry->nonCancelableReason(), "Revert cannot be cancelled once disk restore starts.");
    EXPECT_EQ(entry->externalID(), std::nullopt);
    EXPECT_TRUE(service.received("revertSnapshot").empty());

    service.answerHeld(0, mutation(summary(kSafety, "Before revert — 2025-03-02 14:05", "2025-03-02T13:05:30Z")));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 2; }, 20s));
    EXPECT_EQ(entry->detail(), "clean install") << "the target's name again while the revert runs";
    EXPECT_EQ(names(), (std::vector<std::string>{"Before revert — 2025-03-02 14:05"}));
    service.answerHeld(1, mutation(std::nullopt));
    dispatch::runUntilReady(task, 30s);

    const auto safety = service.received("takeSnapshot");
    ASSERT_EQ(safety.size(), 1u);
    EXPECT_EQ(safety[0].arguments["name"], "Before revert — 2025-03-02 14:05");
    EXPECT_EQ(safety[0].arguments["notes"],
              "Automatic safety snapshot captured before reverting to “clean install”.");
    EXPECT_EQ(safety[0].arguments["mode"], "diskAndMemory");
    EXPECT_EQ(safety[0].timeout, 300.0);
    EXPECT_TRUE(UUID::parse(safety[0].arguments["operationID"].get<std::string>()));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"takeSnapshot", "listSnapshots", "list", "revertSnapshot",
                                                 "listSnapshots", "list", "library"}));
    EXPECT_EQ(service.received("library")[0].arguments["includeSnapshots"], false);
    EXPECT_EQ(entry->detail(), "Snapshot reverted");
    EXPECT_TRUE(entry->isComplete());
    EXPECT_EQ(library->lastNotice(), std::nullopt);
    EXPECT_TRUE(service.received("showWindow").empty());
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].first, 0.9);
}

TEST_F(SnapshotActionsTest, ARefusedSafetySnapshotStopsTheRevert)
{
    service.answer("takeSnapshot", Answer::failure("Not enough free space for a snapshot."));
    run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), true, true));
    EXPECT_TRUE(service.received("revertSnapshot").empty());
    const auto entry = library->activeOperations().at(0);
    EXPECT_EQ(entry->title(), "Reverting and resuming");
    EXPECT_EQ(entry->errorMessage(), "Not enough free space for a snapshot.");
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"Not enough free space for a snapshot."}));
}

TEST_F(SnapshotActionsTest, TheRevertsWarningNamesTheNoticeAndAResumedRevertShowsTheWindow)
{
    struct Case {
        bool resume;
        const char* warning;
        const char* title;
        const char* detail;
    };
    const Case cases[] = {
        {true, "The saved memory didn't match, so “dev” booted from the snapshot's disk instead.",
         "“dev” booted from the snapshot's disk", "Snapshot restored"},
        {false, "\"clean install\" is a disk-only snapshot, so \"dev\" was left stopped.", "“dev” was reverted",
         "Snapshot reverted"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.warning);
        service.answer("revertSnapshot", mutation(std::nullopt, std::string(row.warning)));
        const std::size_t windows = service.received("showWindow").size();
        run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), row.resume, false));
        EXPECT_EQ(library->lastNotice(), (LibraryNotice{row.title, row.warning}));
        EXPECT_EQ(service.received("showWindow").size(), windows + (row.resume ? 1 : 0));
        EXPECT_EQ(library->activeOperations().back()->detail(), row.detail);
        library->setLastNotice(std::nullopt);
    }
}

TEST_F(SnapshotActionsTest, AWindowThatCantBeShownStillCompletesTheResumedRevert)
{
    service.answer("showWindow", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), true, false));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"CorvaneService open failed."}));
    EXPECT_EQ(library->activeOperations().at(0)->detail(), "Snapshot restored");
    EXPECT_TRUE(library->activeOperations().at(0)->isComplete());
}

TEST_F(SnapshotActionsTest, AFailedPostRevertReloadIsOnlyLogged)
{
    service.answer("library", Answer::failure("The library is being rebuilt."));
    run(library->revertSnapshot(snapshotOf(kTarget, "clean install"), false, false));
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
    EXPECT_NE(newLog().find("[ControlPlane] Post-revert library reload failed (revert itself succeeded): The library "
                            "is being rebuilt.\n"),
              std::string::npos)
        << newLog();
    EXPECT_TRUE(library->activeOperations().at(0)->isComplete());
}

TEST_F(SnapshotActionsTest, ARevertWithoutARecordDoesNothing)
{
    auto elsewhere = snapshotOf(kTarget, "clean install");
    elsewhere.vmID = UUID::random();
    run(library->revertSnapshot(elsewhere, true, true));
    run(library->deleteSnapshot(elsewhere));
    run(library->exportSnapshot(elsewhere, "/tmp"));
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(library->activeOperations().empty());
    EXPECT_EQ(shownMessages(), std::vector<std::string>{});
}

TEST_F(SnapshotActionsTest, TheDelayedRemovalLeavesAFailedEntryAndEndsWithTheLibrary)
{
    run(library->takeSnapshot(vm, "first", "", SnapshotCaptureMode::diskOnly));
    ASSERT_EQ(delayed.size(), 1u);
    auto failed = std::make_shared<VMOperationProgress>(UUID::random(), UUID::random(), "Creating snapshot", "x",
                                                        std::nullopt, true, std::nullopt, nullptr);
    failed->fail("no");
    library->trackOperationProgress(failed);
    delayed[0].second();
    ASSERT_EQ(library->activeOperations().size(), 1u);
    EXPECT_EQ(library->activeOperations()[0], failed);

    run(library->takeSnapshot(vm, "second", "", SnapshotCaptureMode::diskOnly));
    ASSERT_EQ(delayed.size(), 2u);
    library.reset();
    delayed[1].second();  // the library is gone: nothing is touched
}

}  // namespace
}  // namespace corvane::app
