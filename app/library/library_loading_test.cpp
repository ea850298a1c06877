/*
 * Runs VMLibrary's loads and refreshes against a scripted service and checks the records, issues,
 * selections, log lines and requests that come of them. A test sets the service's answer for a
 * request name first, then runs the coroutine on the main loop until it ends. Where timing
 * matters, the answer is silence: the request is held, the test changes something, and the held
 * request is answered afterwards. Two fixtures share the payload builders, one for loads and state
 * refreshes, the other for the connection refresh with its environment hooks scripted. Each builds
 * its library in a temporary home with a defaults domain of its own.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/event_subscriber.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "runner/runtime/vm_error.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
using runtime::VMRuntimeState;

// Fixed ids let a record from one load be matched with a summary in the next. The upper case
// matters: summaryOf writes ids back with UUID::string(), and the log checks compare that text
// with these constants.
const char* const kFirst = "AAAAAAAA-1111-2222-3333-444444444444";
const char* const kSecond = "BBBBBBBB-1111-2222-3333-444444444444";
const char* const kThird = "CCCCCCCC-1111-2222-3333-444444444444";

template <class T>
JSONValue valueOf(const T& value)
{
    // The way back from what the load does: the value is written as JSON and read as a plain JSON
    // value, which is how a summary carries its configuration and snapshots.
    return decodeJSON<JSONValue>(encodeJSON(value));
}

VMConfig configOf(const char* id, const std::string& name, bool isTemplate = false)
{
    VMConfig config;
    // The parse result is dereferenced unchecked, so `id` must be valid UUID text.
    config.id = *UUID::parse(id);
    config.name = name;
    config.isTemplate = isTemplate;
    return config;
}

VMSummaryPayload summaryOf(const VMConfig& config, std::string state = "stopped")
{
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = config.name;
    summary.state = std::move(state);
    // Built from the name, so tests can expect it: "Lost" gives /Users/test/VMs/Lost.corvanevm.
    summary.bundlePath = "/Users/test/VMs/" + config.name + ".corvanevm";
    // Goes in as JSON, so each load in these tests has to decode it. Runner, snapshots and the
    // other optional parts stay unset until a test fills them in.
    summary.config = valueOf(config);
    return summary;
}

// The order of the members counts. The home comes first, so it is in place before the log is read,
// and the library comes last, so it is destroyed before the defaults it points to.
struct LibraryLoadingTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.loading-test"};
    // The log's length before the test. newLog() cuts there, so lines already in the file can't
    // satisfy a check. A log that doesn't exist yet counts as length 0.
    std::size_t logStart = platform::tryReadFile(guiLogPath()).value_or("").size();
    std::unique_ptr<VMLibrary> library;

    LibraryLoadingTest() { makeLibrary(); }
    // Apart from the constructor because a test that lets its library go needs to build another.
    void makeLibrary()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        // The launcher's three functions return fixed values, so the client's requests depend on
        // the scripted service alone.
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        library = std::make_unique<VMLibrary>(std::move(environment));
    }
    // Clears the stored defaults, so that one test's selections or orders can't turn up in the
    // next.
    ~LibraryLoadingTest() override { defaults.removeDomain(); }

    // The answer stands for later requests too, until another replaces it. Some tests load twice
    // on one answer.
    void answer(const LibraryPayload& payload) { service.answer("library", Answer::payload(payload)); }
    // An exception from the load comes out of this call, which the refused-reply test relies on.
    // The limit keeps a load that never ends from hanging the run.
    void load(bool includeSnapshots) { dispatch::runUntilReady(library->reloadLibrary(includeSnapshots), 20s); }
    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart); }
    // Matches from the tag to the line's end, so `line` has to be the whole message and not a part
    // of it.
    bool logged(const std::string& line) const
    {
        return newLog().find("[ControlPlane] " + line + "\n") != std::string::npos;
    }
};

TEST_F(LibraryLoadingTest, ConvertsSummariesInReplyOrderWithTheirStatesAndRunner)
{
    LibraryPayload payload;
    payload.durationMS = 42;
    // The only entry with a runner. The second has none, which shows that the runner fields stay
    // unset rather than take over values from the entry before.
    auto paused = summaryOf(configOf(kFirst, "Debian"), "paused");
    RunnerRecordPayload runner;
    runner.vmID = kFirst;
    runner.pid = 4242;
    runner.socketPath = "/tmp/runner.sock";
    runner.startedAt = "2026-12-16T20:31:33.123Z";
    runner.version = "1.4 (212)";
    paused.runner = runner;
    // The second state is no known text and must come out as stopped, without costing the entry
    // its place.
    payload.vms = {paused, summaryOf(configOf(kSecond, "Fedora"), "no such state")};
    answer(payload);

    load(true);

    const auto& records = library->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].config.name, "Debian");
    EXPECT_EQ(records[0].state, VMRuntimeState::paused);
    EXPECT_EQ(records[0].runnerPID, 4242);
    EXPECT_EQ(records[0].runnerStartedAt, parseISO8601Fractional("2026-12-16T20:31:33.123Z"));
    EXPECT_EQ(records[0].runnerVersion, "1.4 (212)");
    EXPECT_EQ(records[0].bundlePath, "/Users/test/VMs/Debian.corvanevm");
    EXPECT_EQ(records[1].state, VMRuntimeState::stopped);
    EXPECT_FALSE(records[1].runnerPID);
    EXPECT_TRUE(library->libraryLoaded);
    EXPECT_EQ(library->libraryRetryDelay, 5.0);
    // The first load of a new library takes generation 1, and applying its reply records that
    // number.
    EXPECT_EQ(library->reloadAppliedGeneration, 1u);
    EXPECT_FALSE(library->isRefreshingLibrary());
    // Back at 0 after a successful load: its begin and end were paired.
    EXPECT_EQ(library->libraryRefreshDepth(), 0);
    EXPECT_TRUE(logged("Loaded service library snapshot in 42ms."));
    ASSERT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(service.received("library")[0].arguments["includeSnapshots"], true);
    EXPECT_EQ(service.received("library")[0].timeout, 30.0);
    // New records enter the order.
    EXPECT_EQ(library->vmOrder().size(), 2u);
}

TEST_F(LibraryLoadingTest, RunnerStartWithoutFractionStillReads)
{
    LibraryPayload payload;
    auto summary = summaryOf(configOf(kFirst, "Debian"), "running");
    // The time has no fraction of a second, unlike the one in the test above, so the start date
    // must be read in both forms.
    summary.runner = RunnerRecordPayload{kFirst, 7, "/tmp/s", std::string("2026-12-16T20:31:33Z"), std::nullopt};
    payload.vms = {summary};
    answer(payload);
    load(true);
    // Compared with the plain parser's result, so a start date that was dropped would fail here.
    EXPECT_EQ(library->records().at(0).runnerStartedAt, parseISO8601Plain("2026-12-16T20:31:33Z"));
}

TEST_F(LibraryLoadingTest, UnusableSummariesBecomeLoadIssuesAfterTheServicesOwn)
{
    LibraryPayload payload;
    // The service's own issue, which has to stay first in the list.
    payload.loadErrors = {{"/Users/test/VMs/Broken.corvanevm", std::string("/Users/test/VMs/Broken.corvanevm/config.json"),
                           "The configuration file is not valid JSON."}};
    auto missing = summaryOf(configOf(kFirst, "Lost"));
    missing.config.reset();
    auto unreadable = summaryOf(configOf(kSecond, "Odd"));
    // Valid JSON of the wrong kind: the reply as a whole decodes, and only the step that turns
    // this entry into a configuration fails.
    unreadable.config = JSONValue::makeString("not a configuration");
    // The good entry stands between the two bad ones, so the test also shows that the loop goes on
    // after a skip.
    payload.vms = {missing, summaryOf(configOf(kThird, "Fine")), unreadable};
    answer(payload);

    load(true);

    ASSERT_EQ(library->records().size(), 1u);
    EXPECT_EQ(library->records()[0].config.name, "Fine");
    const auto& issues = library->loadIssues();
    // One from the service, then "Lost" and "Odd" in the order of the reply.
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].reason, "The configuration file is not valid JSON.");
    EXPECT_EQ(issues[1].bundlePath, "/Users/test/VMs/Lost.corvanevm");
    EXPECT_FALSE(issues[1].configPath);
    EXPECT_EQ(issues[1].reason, "The service listed this item without its configuration.");
    EXPECT_EQ(issues[2].bundlePath, "/Users/test/VMs/Odd.corvanevm");
    // rfind with position 0 matches only at the start, so this is a prefix check. The next line
    // asks for more text after the prefix, which is the decoder's reason.
    EXPECT_EQ(issues[2].reason.rfind("Corvane couldn't read this item's configuration as the service sent it: ", 0), 0u);
    EXPECT_GT(issues[2].reason.size(), std::string("Corvane couldn't read this item's configuration as the service sent it: ").size());
    EXPECT_TRUE(logged(std::string("Library entry \"Lost\" (") + kFirst + ") came without a config; skipped."));
    EXPECT_NE(newLog().find(std::string("Library entry \"Odd\" (") + kSecond + ") couldn't be decoded; skipped: "),
              std::string::npos);
}

TEST_F(LibraryLoadingTest, FiveSkippedConfigsLogThreePathsTheBundleWhenNoConfigPath)
{
    LibraryPayload payload;
    // Five issues against a limit of three paths. The second has no config path, so its bundle
    // path must stand in its place.
    payload.loadErrors = {
        {"/v/A.corvanevm", std::string("/v/A.corvanevm/config.json"), "r"},
        {"/v/B.corvanevm", std::nullopt, "r"},
        {"/v/C.corvanevm", std::string("/v/C.corvanevm/config.json"), "r"},
        {"/v/D.corvanevm", std::string("/v/D.corvanevm/config.json"), "r"},
        {"/v/E.corvanevm", std::string("/v/E.corvanevm/config.json"), "r"},
    };
    answer(payload);
    load(true);
    // The count is 5 although D and E aren't named, and no comma follows the last path. The issues
    // themselves are not cut: all five reach the library.
    EXPECT_TRUE(logged("Service skipped 5 invalid VM config(s): /v/A.corvanevm/config.json, /v/B.corvanevm, "
                       "/v/C.corvanevm/config.json"));
    EXPECT_EQ(library->loadIssues().size(), 5u);
}

TEST_F(LibraryLoadingTest, ReplyOvertakenByAnAppliedLoadIsDiscarded)
{
    LibraryRecord kept;
    kept.config = configOf(kFirst, "Kept");
    library->setRecords({kept});
    // Stands in for a later load that was applied first. The load below takes number 1, and since
    // 2 >= 1 its reply is dropped.
    library->reloadAppliedGeneration = 2;
    // An empty library: had it been applied, the record "Kept" would be gone.
    LibraryPayload payload;
    answer(payload);

    load(true);

    EXPECT_TRUE(logged("Discarded stale library reply (generation 1 \u2264 2)."));
    ASSERT_EQ(library->records().size(), 1u);
    EXPECT_EQ(library->records()[0].config.name, "Kept");
    // A dropped reply is no load: the flag stays false although the call returned without an
    // error.
    EXPECT_FALSE(library->libraryLoaded);
    // The request counter moves on even so, while the applied number below stays at 2.
    EXPECT_EQ(library->reloadRequestGeneration, 1u);
    EXPECT_EQ(library->reloadAppliedGeneration, 2u);
    EXPECT_FALSE(library->isRefreshingLibrary());
}

TEST_F(LibraryLoadingTest, AReplyArrivingAfterTheLibraryWentTouchesNothing)
{
    // Silence leaves the request held by the service, so the load is still waiting when the
    // library goes.
    service.answer("library", Answer::silence());
    auto load = dispatch::spawn(dispatch::Queue::main(), library->reloadLibrary(true));
    // Waits until the request has really reached the service. Without it the library could go
    // before the load had begun.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == 1; }, 20s));
    // The load still waits here. Its weak pointer to the library's lifetime is what tells it, once
    // the reply is in, to leave the members alone.
    library.reset();
    LibraryPayload payload;
    ASSERT_TRUE(service.answerHeld(0, Answer::payload(payload)));
    // The load ends without applying the reply (the sanitizer build would
    // stop at a write into the freed library).
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return load.isDone(); }, 20s));
}

TEST_F(LibraryLoadingTest, RefusedReplyThrowsServiceFailedButCountsAsApplied)
{
    LibraryRecord kept;
    kept.config = configOf(kFirst, "Kept");
    library->setRecords({kept});
    // The service answers, but with a refusal. The request itself succeeds, and the error arises
    // only when the result is decoded.
    service.answer("library", Answer::failure("The library is being moved."));

    try {
        load(true);
        // Reached only if no exception came, as the load has to throw and not just keep the old
        // records.
        FAIL() << "no error";
    } catch (const runtime::VMError& error) {
        EXPECT_TRUE(error.is(runtime::VMErrorCode::serviceFailed));
        EXPECT_NE(std::string(error.localizedDescription()).find("The library is being moved."), std::string::npos);
    }
    // The number is recorded before decoding, so a refusal raises it although no record changed.
    // An older reply still on its way would be dropped.
    EXPECT_EQ(library->reloadAppliedGeneration, 1u);
    EXPECT_EQ(library->records().size(), 1u);
    EXPECT_FALSE(library->isRefreshingLibrary());
    // The throwing path has to end the refresh as well, or the library would seem to be loading
    // for good.
    EXPECT_EQ(library->libraryRefreshDepth(), 0);
}

TEST_F(LibraryLoadingTest, WithoutSnapshotsRecordsKeepTheirListsAndNewOnesStartEmpty)
{
    runtime::Snapshot snapshot;
    snapshot.id = UUID::random();
    snapshot.vmID = *UUID::parse(kFirst);
    snapshot.name = "Before upgrade";

    LibraryPayload first;
    auto withSnapshots = summaryOf(configOf(kFirst, "Debian"));
    // One good snapshot and one that is only a string. The bad one is left out, and the list ends
    // up with a single element.
    withSnapshots.snapshots = std::vector<JSONValue>{valueOf(snapshot), JSONValue::makeString("broken")};
    first.vms = {withSnapshots};
    answer(first);
    load(true);
    ASSERT_EQ(library->records().at(0).snapshots.size(), 1u);
    EXPECT_EQ(library->records()[0].snapshots[0].name, "Before upgrade");

    LibraryPayload second;
    // Neither summary has snapshots. The first VM is known from the load above and the second is
    // new.
    second.vms = {summaryOf(configOf(kFirst, "Debian")), summaryOf(configOf(kSecond, "Fedora"))};
    answer(second);
    load(false);
    ASSERT_EQ(library->records().size(), 2u);
    // Carried over from the record of the first load and matched by id, not by place in the list.
    EXPECT_EQ(library->records()[0].snapshots.size(), 1u);
    EXPECT_TRUE(library->records()[1].snapshots.empty());
    EXPECT_EQ(service.received("library")[1].arguments["includeSnapshots"], false);
}

TEST_F(LibraryLoadingTest, EmptyReplyClearsRecordsAndSelectionsThatNoLongerHold)
{
    LibraryRecord vm;
    vm.config = configOf(kFirst, "Debian");
    LibraryRecord tmpl;
    tmpl.config = configOf(kSecond, "Base", true);
    // Starts with one VM and one template, each selected in its own slot.
    library->setRecords({vm, tmpl});
    library->setSelectedVMID(*UUID::parse(kFirst));
    library->setSelectedTemplateID(*UUID::parse(kSecond));

    // The VM became a template; the template stays one.
    LibraryPayload payload;
    payload.vms = {summaryOf(configOf(kFirst, "Debian", true)), summaryOf(configOf(kSecond, "Base", true))};
    answer(payload);
    load(true);
    // The record is still there, but as a template it can't be the selected VM. The template's
    // selection isn't touched by that.
    EXPECT_FALSE(library->selectedVMID());
    EXPECT_EQ(library->selectedTemplateID(), UUID::parse(kSecond));

    LibraryPayload empty;
    // No VMs and one issue, so this load has to drop the records and the remaining selection and
    // still report the issue.
    empty.loadErrors = {{"/v/A.corvanevm", std::nullopt, "unreadable"}};
    answer(empty);
    load(true);
    EXPECT_TRUE(library->records().empty());
    EXPECT_FALSE(library->selectedTemplateID());
    // Only this reply's issue: the list is replaced by each load, not added to.
    ASSERT_EQ(library->loadIssues().size(), 1u);
    EXPECT_EQ(library->loadIssues()[0].reason, "unreadable");
}

TEST_F(LibraryLoadingTest, GuestNetworksStayOnlyForVMsInALiveState)
{
    VMGuestNetworkPayload network;
    // Three networks for three cases: a running VM, a suspended one, and an id that the reply
    // doesn't list at all.
    library->setGuestNetworks({{*UUID::parse(kFirst), network}, {*UUID::parse(kSecond), network},
                               {*UUID::parse(kThird), network}});
    LibraryPayload payload;
    payload.vms = {summaryOf(configOf(kFirst, "Debian"), "running"), summaryOf(configOf(kSecond, "Fedora"), "suspended")};
    answer(payload);
    load(true);
    // Only the running VM's network is left. The suspended VM still has its record, but its state
    // isn't a live one.
    ASSERT_EQ(library->guestNetworks().size(), 1u);
    EXPECT_TRUE(library->guestNetworks().contains(*UUID::parse(kFirst)));
}

TEST_F(LibraryLoadingTest, CustomNetworksAreReadAfterEveryLoad)
{
    CustomNetworkConfig network;
    network.id = UUID::random();
    network.name = "Lab";
    // Writes through the network library's own file and not through `library`, so the load has to
    // read that file to learn of it.
    CustomNetworkLibrary::mutate([&](std::vector<CustomNetworkConfig>& networks) { networks.push_back(network); });
    answer(LibraryPayload{});
    load(true);
    ASSERT_EQ(library->customNetworks().size(), 1u);
    EXPECT_EQ(library->customNetworks()[0].name, "Lab");

    // Text that can't be parsed gives an empty list, and the load itself still succeeds. No new
    // answer is set, because the empty library from above serves again.
    platform::writeFileAtomically(CustomNetworkLibrary::fileURL(), "not json");
    load(true);
    EXPECT_TRUE(library->customNetworks().empty());
}

TEST_F(LibraryLoadingTest, StateRefreshWithAnEmptyLibrarySendsNothing)
{
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    // With no record there is nothing a state could be written to, so the request is saved.
    EXPECT_TRUE(service.received("list").empty());
}

TEST_F(LibraryLoadingTest, StateRefreshesAskedWhileOneRunsMakeOneMoreRequest)
{
    // The service's first events, one per VM, each ask for every state.
    LibraryRecord first;
    first.config = configOf(kFirst, "Debian");
    // At least one record is needed, or each refresh would return before asking and the count
    // below would be 0.
    library->setRecords({first});
    VMListPayload list;
    list.vms = {summaryOf(first.config, "running")};
    service.answer("list", Answer::payload(list));
    std::vector<dispatch::TaskHandle> refreshes;
    // The first of the 50 does the asking. The others find it running, set the same mark and
    // finish at once.
    for (int i = 0; i < 50; ++i)
        refreshes.push_back(dispatch::spawn(dispatch::Queue::main(), library->refreshVMStatesMerged()));
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return std::all_of(refreshes.begin(), refreshes.end(), [](const auto& task) { return task.isDone(); }); },
        20s));
    // The first, and one after it for the 49 asked meanwhile.
    EXPECT_EQ(service.received("list").size(), 2u);
    // The merged refresh writes states like a plain one, not only counting requests.
    EXPECT_EQ(library->records()[0].state, VMRuntimeState::running);
    // Asked again once they are done, it asks the service again.
    dispatch::runUntilReady(library->refreshVMStatesMerged(), 20s);
    // The count goes from 2 to 3, which shows that the running mark was cleared when the first
    // round ended.
    EXPECT_EQ(service.received("list").size(), 3u);
}

TEST_F(LibraryLoadingTest, StateRefreshWritesTheStatesTheReplyNames)
{
    LibraryRecord first;
    first.config = configOf(kFirst, "Debian");
    LibraryRecord second;
    second.config = configOf(kSecond, "Fedora");
    second.state = VMRuntimeState::paused;
    library->setRecords({first, second});
    VMListPayload list;
    // Only the first VM is named. The second must keep its paused state and its place, since a
    // state refresh never removes records.
    list.vms = {summaryOf(first.config, "running")};
    service.answer("list", Answer::payload(list));

    dispatch::runUntilReady(library->refreshVMStates(), 20s);

    EXPECT_EQ(library->records()[0].state, VMRuntimeState::running);
    EXPECT_EQ(library->records()[1].state, VMRuntimeState::paused);
    EXPECT_EQ(library->records().size(), 2u);
}

// The application may let the library go (quitting) while a state refresh
// waits for the service: the states that come after it are written nowhere,
// for the refresh that runs on its own and for the one a caller waits on.
TEST_F(LibraryLoadingTest, StatesArrivingAfterTheLibraryWentTouchNothing)
{
    // Both refreshes have a lifetime check of their own, so each is run through the same steps.
    for (const bool once : {false, true}) {
        SCOPED_TRACE(once ? "refreshVMStatesOnce" : "refreshVMStates");
        // The round before let its library go, so each round starts with a new one.
        makeLibrary();
        LibraryRecord first;
        first.config = configOf(kFirst, "Debian");
        library->setRecords({first});
        service.answer("list", Answer::silence());
        // The number held so far is also the index of the next request to be held, so the second
        // round answers its own request and not the first round's.
        const auto held = service.heldCount();
        // The wrapper drops the returned text, so both branches give the same kind of task. The
        // library is a parameter and not a capture because the lambda object ends with this
        // statement while its coroutine runs on.
        auto refresh = once ? dispatch::spawn(dispatch::Queue::main(),
                                              [](VMLibrary& l) -> asio::awaitable<void> {
                                                  (void)co_await l.refreshVMStatesOnce();
                                              }(*library))
                            : dispatch::spawn(dispatch::Queue::main(), library->refreshVMStates());
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.heldCount() == held + 1; }, 20s));
        library.reset();
        VMListPayload list;
        list.vms = {summaryOf(first.config, "running")};
        ASSERT_TRUE(service.answerHeld(held, Answer::payload(list)));
        // The sanitizer build would stop at a read of the freed library.
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return refresh.isDone(); }, 20s));
    }
}

TEST_F(LibraryLoadingTest, RepeatedStateRefreshesWriteTheReplysStatesEveryTime)
{
    LibraryRecord first;
    first.config = configOf(kFirst, "Debian");
    LibraryRecord second;
    second.config = configOf(kSecond, "Fedora");
    library->setRecords({first, second});
    // Counts notices about the records only. Other fields that change don't disturb the numbers
    // below.
    int notified = 0;
    const auto token = library->observers().add([&](VMLibrary::Field field) {
        if (field == VMLibrary::Field::records) ++notified;
    });
    VMListPayload list;
    list.vms = {summaryOf(first.config, "running"), summaryOf(second.config, "stopped")};
    service.answer("list", Answer::payload(list));
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    EXPECT_EQ(library->records()[0].state, VMRuntimeState::running);
    // One notice for the reply's writes.
    EXPECT_EQ(notified, 1);

    // The same reply again: each record it names is written and the
    // observers hear of it again, also of one whose state changed here
    // meanwhile.
    library->setRecordState(*UUID::parse(kFirst), VMRuntimeState::stopping);
    // Reset after the local change, whose own notice must not be counted.
    notified = 0;
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    EXPECT_EQ(library->records()[0].state, VMRuntimeState::running);
    EXPECT_EQ(library->records()[1].state, VMRuntimeState::stopped);
    EXPECT_EQ(notified, 1);
    // Nothing changed, and still a notice.
    notified = 0;
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    // Each record was named but none differed. The notice depends on being named, not on a change.
    EXPECT_EQ(notified, 1);

    // One summary changed: its new state.
    list.vms[1] = summaryOf(second.config, "suspended");
    // The list was copied into the earlier answer, so the changed one has to be set again.
    service.answer("list", Answer::payload(list));
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    EXPECT_EQ(library->records()[0].state, VMRuntimeState::running);
    EXPECT_EQ(library->records()[1].state, VMRuntimeState::suspended);

    // A reply that doesn't decode after them changes nothing.
    service.answer("list", Answer::response(CorvaneResponse::success(Bytes(std::string(R"({"vms":[{"id":1}]})")))));
    // The id in this reply is a number, so decoding fails. The refresh swallows that error, writes
    // nothing and, unlike an unchanged reply, sends no notice.
    notified = 0;
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    EXPECT_EQ(library->records()[1].state, VMRuntimeState::suspended);
    EXPECT_EQ(notified, 0);
    // One request for each of the five refreshes, the one with the unreadable reply included.
    EXPECT_EQ(service.received("list").size(), 5u);
    // The observer refers to a local counter, and the fixture's library outlives this function.
    library->observers().remove(token);
}

// A refresh of a large library tells its observers once, with every state
// the reply names already written (an observer that reads the records then
// sees all of them), and still raises the post-install prompt of a VM that
// stopped after its first run with its installer attached.
TEST_F(LibraryLoadingTest, AStateRefreshOfManyVMsWritesThemAllBeforeOneNotice)
{
    constexpr int kVMs = 2000;
    std::vector<LibraryRecord> records;
    VMListPayload list;
    for (int i = 0; i < kVMs; ++i) {
        // 36 characters of UUID text and the terminator. The prefix has 24, and the number is
        // padded to 12, so VM 7 ends in 000000000007.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        LibraryRecord record;
        record.config = configOf(id, "VM " + std::to_string(i));
        // The VM that is to raise the prompt: running, never booted before, with an installer
        // attached. The reply then says that it has stopped.
        if (i == 7) {
            record.state = VMRuntimeState::running;
            record.config.os = OSKind::linux;
            record.config.hasBootedOnce = false;
            record.config.installerPath = "/isos/debian.iso";
        }
        // Every other VM is named by the reply; the odd ones keep their state.
        if (i % 2 == 0) list.vms.push_back(summaryOf(record.config, i == 0 ? "running" : "stopped"));
        // Odd, so the rule above leaves it out and it is added by hand. The reply names 1,001 VMs,
        // and only VM 0 and VM 7 change their state.
        if (i == 7) list.vms.push_back(summaryOf(record.config, "stopped"));
        records.push_back(std::move(record));
    }
    library->setRecords(records);
    int notified = 0;
    bool allWrittenAtTheNotice = false;
    const auto token = library->observers().add([&](VMLibrary::Field field) {
        if (field != VMLibrary::Field::records) return;
        ++notified;
        // Read inside the notice, with one record from the start of the list and one further on. A
        // notice sent after the first write would find VM 7 still running.
        allWrittenAtTheNotice = library->records()[0].state == VMRuntimeState::running &&
                                library->records()[7].state == VMRuntimeState::stopped;
    });
    service.answer("list", Answer::payload(list));
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    library->observers().remove(token);

    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(allWrittenAtTheNotice);
    // Not named by the reply, so it has the state it began with.
    EXPECT_EQ(library->records()[1].state, VMRuntimeState::stopped);
    // The prompt survives the single notice: it is raised from the list of changed records after
    // the observers were told.
    ASSERT_TRUE(library->postInstallPrompt());
    EXPECT_EQ(library->postInstallPrompt()->vmName, "VM 7");
    EXPECT_EQ(library->postInstallPrompt()->installerPath, "/isos/debian.iso");
}

// A new subscriber is told the state of every VM, one event each. The
// events that came before the library's event loop next ran are applied in
// that one turn, each to its own record, with one notice of the records for
// all of them (a notice each sent every observer over the whole library
// once per VM).
TEST_F(LibraryLoadingTest, EventsThatCameTogetherAreAppliedWithOneNoticeOfTheRecords)
{
    constexpr int kVMs = 3000;
    std::vector<LibraryRecord> records;
    std::vector<std::string> ids;
    for (int i = 0; i < kVMs; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012d", i);
        ids.emplace_back(id);
        LibraryRecord record;
        record.config = configOf(id, "VM " + std::to_string(i));
        records.push_back(std::move(record));
    }
    library->setRecords(records);
    auto subscriber = CorvaneEventSubscriber::create();
    // The loop runs as a task of its own beside the test, so each wait below lets it go on.
    auto loop = dispatch::spawn(dispatch::Queue::main(), library->runEventLoop(subscriber));
    // Subscribed: the loop's stream is registered and waits for its first event.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.subscriberCount() == 1; }, 20s));
    int notified = 0;
    // Added after the records were set, so that first notice isn't in the count.
    const auto token = library->observers().add([&](VMLibrary::Field field) {
        if (field == VMLibrary::Field::records) ++notified;
    });
    // Delivered while the main loop doesn't run: all of them wait together.
    for (int i = kVMs - 1; i >= 0; --i) {
        ServiceEvent event;
        event.kind = "vmStateChanged";
        event.vmID = ids[static_cast<std::size_t>(i)];
        // Every third VM runs and the rest pause: 0 and 3 run, 1, 2 and 4 pause. An event applied
        // to the wrong record would show in the loop below.
        event.state = i % 3 == 0 ? "running" : "paused";
        // Rises in the order of delivery: VM 2999 gets 1 and VM 0 gets 3000. The lone event
        // further down goes on with 3001.
        event.sequence = static_cast<std::uint64_t>(kVMs - i);
        subscriber->deliver(encodeJSON(event));
    }
    // The main loop first runs here, with all 3,000 events already waiting.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library->records()[0].state == VMRuntimeState::running; }, 20s));
    EXPECT_EQ(notified, 1);
    for (int i = 0; i < kVMs; ++i)
        ASSERT_EQ(library->records()[static_cast<std::size_t>(i)].state,
                  i % 3 == 0 ? VMRuntimeState::running : VMRuntimeState::paused)
            << i;

    // A lone event later: a notice of its own, as before.
    notified = 0;
    ServiceEvent later;
    later.kind = "vmStateChanged";
    later.vmID = ids[1];
    later.state = "stopped";
    later.sequence = kVMs + 1;
    subscriber->deliver(encodeJSON(later));
    // VM 1 was paused before, so this state can come only from the later event.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library->records()[1].state == VMRuntimeState::stopped; }, 20s));
    EXPECT_EQ(notified, 1);
    library->observers().remove(token);
    // The loop works on the library, so it is stopped and given time to end before the fixture
    // destroys the library.
    loop.cancel();
    dispatch::runMainLoopUntil([&] { return loop.isDone(); }, 5s);
}

TEST_F(LibraryLoadingTest, FailedStateRefreshChangesNothing)
{
    LibraryRecord first;
    first.config = configOf(kFirst, "Debian");
    first.state = VMRuntimeState::running;
    library->setRecords({first});
    service.answer("list", Answer::failure("busy"));
    // The refresh returns normally although the service refused: the failure ends inside it, and
    // the state from before stays.
    dispatch::runUntilReady(library->refreshVMStates(), 20s);
    EXPECT_EQ(library->records()[0].state, VMRuntimeState::running);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// The connection refresh, its status refresh and storage folders scripted.
struct RefreshConnectionTest : ::testing::Test {
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.refresh-connection-test"};
    std::unique_ptr<VMLibrary> library;
    // What the scripted status refresh reports. A test sets it before it calls refresh().
    bool answers = true;
    // Holds one entry for each status refresh, so it shows both how often the hook ran and with
    // which timeout.
    std::vector<double> timeouts;
    int folders = 0;

    RefreshConnectionTest()
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        environment.refreshServiceStatus = [this](double timeout) -> asio::awaitable<void> {
            timeouts.push_back(timeout);
            CorvaneServiceStatus status;
            status.isReachable = answers;
            // Storing the status is the hook's part of the work: refreshConnection reads it from
            // the library once the hook is done. The hook runs only after the constructor has set
            // `library`.
            library->setServiceStatus(status);
            co_return;
        };
        environment.ensureStorageLocationFolders = [this] { ++folders; };
        library = std::make_unique<VMLibrary>(std::move(environment));
        LibraryPayload payload;
        payload.vms = {summaryOf(configOf(kFirst, "Debian"))};
        // One VM by default, so a load that took place can be told from the empty library each
        // test starts with.
        service.answer("library", Answer::payload(payload));
    }
    ~RefreshConnectionTest() override { defaults.removeDomain(); }

    void refresh() { dispatch::runUntilReady(library->refreshConnection(), 20s); }
    // Sets the status that the refresh takes as the one from before, and so whether an answer
    // counts as new.
    void reachableBefore(bool value)
    {
        CorvaneServiceStatus status;
        status.isReachable = value;
        library->setServiceStatus(status);
    }
};

TEST_F(RefreshConnectionTest, AServiceThatStartsAnsweringClosesTheSheetAndLoadsWithSnapshots)
{
    reachableBefore(false);
    library->setPresentControlPlaneSetup(true);
    refresh();
    // Exactly one status refresh, with the timeout that refreshConnection itself passes.
    EXPECT_EQ(timeouts, std::vector<double>{30});
    EXPECT_FALSE(library->presentControlPlaneSetup());
    EXPECT_EQ(folders, 1);
    ASSERT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(library->records().size(), 1u);
    EXPECT_TRUE(library->serviceWasReachable());
}

TEST_F(RefreshConnectionTest, ASetupUnderWayKeepsTheSheet)
{
    reachableBefore(false);
    library->setPresentControlPlaneSetup(true);
    // The setup that is still active is the only difference from the test above. It keeps the
    // sheet open but doesn't hold back the load.
    library->setControlPlaneSetupActive(true);
    refresh();
    EXPECT_TRUE(library->presentControlPlaneSetup());
    EXPECT_EQ(library->records().size(), 1u);
}

TEST_F(RefreshConnectionTest, AnAnsweringServiceWithALibraryIsNotReloaded)
{
    reachableBefore(false);
    refresh();
    ASSERT_EQ(library->records().size(), 1u);
    // The service answered before and a record is there, so neither reason for a load holds. The
    // counts below stay at what the first refresh made them.
    refresh();
    EXPECT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(folders, 1);
    EXPECT_TRUE(library->serviceWasReachable());
}

TEST_F(RefreshConnectionTest, AServiceThatDoesNotAnswerLoadsNothing)
{
    answers = false;
    reachableBefore(true);
    // Set to true, so the false at the end must have been written by the refresh.
    library->setServiceWasReachable(true);
    library->setPresentControlPlaneSetup(true);
    refresh();
    // The sheet closes only on an answer, so a service that is away leaves it as it was.
    EXPECT_TRUE(library->presentControlPlaneSetup());
    EXPECT_EQ(folders, 0);
    EXPECT_TRUE(service.received("library").empty());
    EXPECT_FALSE(library->serviceWasReachable());
}

TEST_F(RefreshConnectionTest, AnEmptyLibraryIsReloadedEvenWhenTheServiceAnsweredBefore)
{
    // Replaces the fixture's answer with one without VMs, so the library is still empty after the
    // first load.
    service.answer("library", Answer::payload(LibraryPayload{}));
    reachableBefore(true);
    refresh();
    refresh();
    // The service counts as reachable before both refreshes, so the empty list alone causes each
    // load, and the folders are seen to each time as well.
    EXPECT_EQ(service.received("library").size(), 2u);
    EXPECT_EQ(folders, 2);
}

}  // namespace
}  // namespace corvane::app
