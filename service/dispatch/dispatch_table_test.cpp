/*
 * Checks request dispatch on three levels: the rows as plain data, the texts written into records,
 * and whole requests handled by a ControlServer that works on a temporary home. The fixture writes
 * one VM named "dev" to disk, routes the server's dispatch seam into its own table, and lets each
 * test install the handlers it needs. A request then goes through the server's intake, the table,
 * the handler and the row's after-steps, and the tests judge it by the response, the history file
 * and the endpoint's recent events. Handlers must be installed before the request that needs them
 * is run.
 */
#include "service/dispatch/dispatch_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "models/config/stored_password.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/runner_payloads.h"
#include "service/core/control_server.h"
#include "service/core/request_origin.h"
#include "service/core/request_table.h"
#include "service/core/service_error.h"
#include "service/dispatch/library_replies.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;
using A = AfterStep;

// Every kind with arguments of their defaults.
std::vector<CorvaneRequest> oneRequestOfEachKind() {
    // The order of this list follows the case macro, and the first rows test compares it index by
    // index with the table.
    std::vector<CorvaneRequest> requests;
// The macro body uses only the case name; the arguments type goes unused because the braces make a
// default value of whatever type the kind takes. A new case in the protocol's list joins these
// requests by itself.
#define CORVANE_EACH_KIND(name, Arguments) requests.push_back(CorvaneRequest::make<K::name>({}));
    CORVANE_REQUEST_CASES(CORVANE_EACH_KIND)
#undef CORVANE_EACH_KIND
    return requests;
}

// Adding, removing or moving a request kind shows up here first: the row must sit at the same
// index as the kind in the protocol's list.
TEST(DispatchRows, OneRowPerKindInDeclarationOrderWithTheLockTableKeys) {
    const auto requests = oneRequestOfEachKind();
    // Both sizes are asserted, not just expected, because the loop indexes the rows with the
    // request's index; a shorter table would be read past its end.
    ASSERT_EQ(dispatchRows().size(), kRequestKindCount);
    // A fixed number on purpose of the comparison: the other count follows the protocol, while
    // this one has to be changed by hand when a kind is added.
    ASSERT_EQ(requests.size(), 86u);
    for (std::size_t index = 0; index < requests.size(); ++index) {
        const DispatchRow& row = dispatchRows()[index];
        SCOPED_TRACE(std::string(requests[index].caseName()));
        EXPECT_EQ(row.kind, requests[index].kind());
        // Compares addresses, not contents: the lookup by kind must return a reference into the
        // one table, so two rows with equal fields can't pass for each other.
        EXPECT_EQ(&dispatchRow(row.kind), &row);
        // The row's key is the one the intake locks on.
        EXPECT_EQ(!row.lockKey.empty(), vmLockKey(requests[index]).has_value());
        // A row without this step would have no place at which its reply is encoded.
        EXPECT_NE(std::find(row.after.begin(), row.after.end(), A::reply), row.after.end());
        EXPECT_FALSE(row.payload.empty());
    }
}

// Pins a selection of rows in full. The steps are compared as vectors, so their order counts: for
// example updateConfig must refresh SSH, send its event, reply and only then record.
TEST(DispatchRows, HowRowsRunWhatTheyReplyAndWhatFollows) {
    struct Expected {
        K kind;
        HandlerRun runs;
        std::string_view payload;
        std::string_view lockKey;
        std::vector<AfterStep> after;
    };
    // The lock key names the argument that holds the VM, so it differs by kind: "selector" for
    // start, "sourceID" for cloneVM, "vmID" for addDisk. An empty one means no VM lock, as for
    // ping and also for setAutoStart, which does change a VM.
    const Expected expected[] = {
        {K::ping, HandlerRun::inlined, "ServiceInfoPayload", "", {A::reply}},
        {K::library, HandlerRun::blocking, "LibraryPayload", "", {A::reply}},
        {K::show, HandlerRun::inlined, "VMSummaryPayload", "", {A::reply}},
        {K::start, HandlerRun::blocking, "LifecyclePayload", "selector", {A::lifecycleRecord, A::stateEvent, A::reply}},
        {K::stop, HandlerRun::awaited, "LifecyclePayload", "selector", {A::lifecycleRecord, A::stateEvent, A::reply}},
        {K::pause, HandlerRun::awaited, "LifecyclePayload", "selector", {A::lifecycleRecord, A::requestEvent, A::reply}},
        {K::showWindow, HandlerRun::awaited, "LifecyclePayload", "", {A::reply}},
        {K::setNetworkAttachment, HandlerRun::awaited, "LifecyclePayload", "",
         {A::firewallRefresh, A::reply, A::settingsRecordBoth}},
        {K::addPortForward, HandlerRun::inlined, "VMMutationPayload", "",
         {A::requestEvent, A::reply, A::networkRecordBoth}},
        {K::exportSnapshot, HandlerRun::blocking, "SnapshotMutationPayload", "selector", {A::requestEvent, A::reply}},
        {K::updateNetwork, HandlerRun::blocking, "NetworkMutationPayload", "", {A::networksEvent, A::reply}},
        {K::setNVRAMVariable, HandlerRun::blocking, "NVRAMVariablesPayload", "vmID", {A::configurationEvent, A::reply}},
        {K::updateConfig, HandlerRun::inlined, "VMMutationPayload", "vmID",
         {A::sshRefresh, A::requestEvent, A::reply, A::settingsRecordBoth}},
        {K::cloneVM, HandlerRun::blocking, "VMMutationPayload", "sourceID", {A::sshRefresh, A::requestEvent, A::reply}},
        {K::linkedCloneVM, HandlerRun::blocking, "VMMutationPayload", "sourceID",
         {A::sshRefresh, A::requestEvent, A::reply}},
        {K::flattenDisk, HandlerRun::blocking, "VMMutationPayload", "vmID", {A::requestEvent, A::reply}},
        {K::cloneFromSnapshot, HandlerRun::blocking, "VMMutationPayload", "vmID",
         {A::settingsRecord, A::sshRefresh, A::requestEvent, A::reply}},
        {K::addDisk, HandlerRun::blocking, "VMMutationPayload", "vmID", {A::requestEvent, A::reply, A::settingsRecordBoth}},
        {K::setAutoStart, HandlerRun::inlined, "VMMutationPayload", "", {A::requestEvent, A::reply, A::settingsRecordBoth}},
        {K::moveToTrash, HandlerRun::awaited, "VMMutationPayload", "vmID", {A::sshRefresh, A::requestEvent, A::reply}},
        {K::exportVM, HandlerRun::blocking, "VMMutationPayload", "vmID", {A::reply}},
        {K::installMacOS, HandlerRun::inlined, "InstallStartedPayload", "vmID", {A::requestEvent, A::reply}},
        {K::runnerEvent, HandlerRun::inlined, "AckPayload", "", {A::reply}},
    };
    for (const Expected& e : expected) {
        const DispatchRow& row = dispatchRow(e.kind);
        SCOPED_TRACE(std::string(row.payload));
        EXPECT_EQ(row.runs, e.runs);
        EXPECT_EQ(row.payload, e.payload);
        EXPECT_EQ(row.lockKey, e.lockKey);
        EXPECT_EQ(row.after, e.after);
    }
}

// These texts come from the request alone, so no server, library or VM on disk is needed here.
TEST(DispatchTexts, VerbsAndDetailsOfTheRecords) {
    // Without a mode the request counts as a disconnect. The index starts at zero while the text
    // counts from one, so index 0 reads "network adapter 1".
    requests::SetNetworkAttachment disconnect;
    disconnect.nicIndex = 0;
    requests::SetNetworkAttachment bridged;
    bridged.mode = "bridged";
    requests::Start headless;
    headless.headless = true;
    requests::AddDisk disk;
    disk.sizeGB = 64;
    disk.format = "raw";
    requests::AttachISO iso;
    // Only the last part of the path reaches the text: this one becomes "Attached installer.iso",
    // and the USB image below is shortened the same way.
    iso.path = "/Users/dev/Downloads/installer.iso";
    requests::AttachUSBMassStorage usb;
    usb.path = "/Volumes/stick/disk.img";
    requests::SetMemoryBalloonTarget balloon;
    balloon.targetMemoryMB = 2048;
    requests::VMFlagArguments autoStart;
    autoStart.value = true;
    requests::CloneFromSnapshot fromSnapshot;
    fromSnapshot.newName = "copy";
    EXPECT_EQ(lifecycleVerb(CorvaneRequest::make<K::start>(headless)), "Started (headless)");
    EXPECT_EQ(lifecycleVerb(CorvaneRequest::make<K::start>({})), "Started");
    EXPECT_EQ(lifecycleVerb(CorvaneRequest::make<K::restart>({})), "Restart requested for");
    // A kind without a verb gives nullopt rather than an empty text, so callers can tell "no
    // record" from a record with a blank verb.
    EXPECT_EQ(lifecycleVerb(CorvaneRequest::make<K::showWindow>({})), std::nullopt);
    const std::pair<CorvaneRequest, std::optional<std::string>> details[] = {
        {CorvaneRequest::make<K::setNetworkAttachment>(disconnect), "Disconnected network adapter 1"},
        {CorvaneRequest::make<K::setNetworkAttachment>(bridged), "Connected network adapter 1 to bridged"},
        {CorvaneRequest::make<K::addDisk>(disk), "Added a 64 GB ASIF disk"},
        {CorvaneRequest::make<K::attachISO>(iso), "Attached installer.iso"},
        {CorvaneRequest::make<K::attachUSBMassStorage>(usb), "Attached USB storage disk.img"},
        {CorvaneRequest::make<K::setMemoryBalloonTarget>(balloon), "Memory balloon target set to 2048 MB"},
        {CorvaneRequest::make<K::setAutoStart>(autoStart), "Auto-start enabled"},
        {CorvaneRequest::make<K::setAutoStart>({}), "Auto-start disabled"},
        {CorvaneRequest::make<K::cloneFromSnapshot>(fromSnapshot), "Created \"copy\" from a snapshot"},
        {CorvaneRequest::make<K::addPortForward>({}), "Added a port-forwarding rule"},
        {CorvaneRequest::make<K::showWindow>({}), std::nullopt},
    };
    // The expected value is an optional too, so the showWindow pair checks that no detail is made
    // at all.
    for (const auto& [request, detail] : details) {
        SCOPED_TRACE(std::string(request.caseName()));
        EXPECT_EQ(activityDetail(request), detail);
    }
}

// The finished records of the store's history, oldest first.
std::vector<DurableOperationRecord> history() {
    // The file is read anew on each call, so a result shows what was written up to then; a test
    // that runs more requests has to call this again.
    std::vector<DurableOperationRecord> records;
    // A history file that can't be read counts as empty, which is what tests that expect no
    // records see before anything was written.
    std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
    // The file holds one JSON record per line, and each is decoded alone; blank lines are skipped
    // since they hold no record.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) records.push_back(decodeJSON<DurableOperationRecord>(line));
    return records;
}

// The state given here is what the success steps pick up: "stopped" ends up as the record's detail
// and as the state of the vmStateChanged event.
LifecyclePayload lifecycle(std::string state) {
    LifecyclePayload payload;
    payload.state = std::move(state);
    return payload;
}

// Holds a server, its table and one VM on disk. Requests go through the server's own intake rather
// than straight to the table, so selectors, origins and events behave as they do for a client.
class DispatchTableTest : public ::testing::Test {
protected:
    // Builds things in the order they depend on each other: first the VM's bundle on disk, then
    // the seams, the server, and last the table's handlers, which must be in place before a test
    // runs its first request.
    DispatchTableTest() {
        VMConfig config;
        config.id = UUID::random();
        config.name = "dev";
        config.cpuCount = 2;
        config.memoryMB = 4096;
        config.diskSizeGB = 32;
        config.macAddress = "52:54:00:00:00:01";
        config_ = config;
        const fs::path bundle = home_.home() / "VMs/dev.corvane";
        fs::create_directories(bundle);
        // The configuration is turned into a JSON document so that keys can be added to it which
        // are set in no VMConfig field here; the library test looks for them in the reply.
        Json document = parseJSON(writeVMConfigJSON(config));
        // An extra key that must survive the way from the file into the library reply.
        document["futureKey"] = "kept";
        document["macProvisioning"] =
            Json{{"fullName", "Dev"}, {"username", "dev"}, {"password", "hunter2"}, {"logsInAutomatically", false},
                 {"enablesRemoteLogin", false}};
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server is created and can read it.
        std::ofstream(bundle / "config.json") << document.dump();

        // Starts from the standard seams and replaces only those that would end the test process,
        // run the startup sequence, or hide the steps the tests observe.
        ControlServerSeams seams = ControlServerSeams::standard();
        // Does nothing, so that a request by the server to exit can't take the test process down.
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        // Notes the refresh instead of rewriting SSH files. Writing into the same list as a test's
        // handler is what lets a test compare the order of the two.
        seams.scheduleSSHConfigRefresh = [this](const LibraryScan&, const fs::path&) {
            ++refreshes_;
            steps_.push_back("ssh");
        };
        // Looks into the table at the time of the request, so handlers that a test installs after
        // the server was built still take effect.
        seams.dispatchCase = [this](ControlServer& server, CorvaneRequest request) {
            return table_.dispatch(server, std::move(request));
        };
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();  // the endpoint keeps the events
        // Keeps the network ids of each refresh as one entry, so both the number of calls and
        // their contents can be compared.
        table_.setSeams({[this](const std::vector<std::string>& ids) { firewall_.push_back(ids); }});
        // Installs this library's own handlers before the test body runs; a test's later install
        // for the same kind replaces the one from here.
        installDispatchHandlers(table_);
    }
    // Serving stops while the table and the recording lists still exist, since the seams reach
    // them through the fixture's pointer.
    ~DispatchTableTest() override { server_->stopServing(); }

    // Sends one request as the command line would and waits for its response. The origin is set
    // around the whole handling, so records written by after-steps carry it too. The wait is
    // limited to 20 seconds, so a handler that hangs can't stall the test run without end.
    CorvaneResponse run(CorvaneRequest request) {
        auto handling = server_->handleRequest(std::move(request), std::nullopt);
        return dispatch::runUntilReady(
            dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(TaskOrigin::cli, std::move(handling))),
            20s);
    }
    std::vector<ServiceEvent> events() const { return server_->xpcEndpoint()->events().recentEvents(); }
    std::string id() const { return config_.id.string(); }

    // Members are built from top to bottom and destroyed in reverse: the home exists before the
    // server and outlives it, and the table outlives the server that calls into it.
    testing::TempHome home_;
    VMConfig config_;
    DispatchTable table_;
    std::unique_ptr<ControlServer> server_;
    std::atomic<int> refreshes_{0};
    // One list shared by the SSH seam and the handlers of the tests, in the order they ran.
    std::vector<std::string> steps_;
    std::vector<std::vector<std::string>> firewall_;
};

// Covers both halves of a kind with no handler: the caller gets an error that names the case, and
// neither history nor events change, not even by the record that setAutoStart writes after other
// failures.
TEST_F(DispatchTableTest, KindsWithoutAHandlerAreNotAvailableYetAndLeaveNoTrace) {
    const auto before = events().size();
    EXPECT_EQ(run(CorvaneRequest::make<K::setAutoStart>({id(), true})).error, notAvailableYetMessage("setAutoStart"));
    EXPECT_EQ(run(CorvaneRequest::make<K::importVM>({})).error, notAvailableYetMessage("importVM"));
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(events().size(), before);
    // The core's own rows still answer through the table.
    const auto ping = run(CorvaneRequest::make<K::ping>({}));
    ASSERT_TRUE(ping.ok) << ping.error.value_or("");
    EXPECT_EQ(parseJSON(ping.resultData->data)["service"], "CorvaneService");
}

// The request names the VM "dev", yet both the record and the event must carry its id, so the
// selector is resolved before the after-steps write anything.
TEST_F(DispatchTableTest, ALifecycleRequestByNameRecordsThenBroadcastsTheCanonicalId) {
    // The row of stop is an awaited one, but a synchronous handler installed for it has to work as
    // well.
    table_.install(K::stop, [](ControlServer&, const CorvaneRequest&) { return encodeSuccessResponse(lifecycle("stopped")); });
    // Events are counted from here because the server may have sent some of its own before; the
    // new ones are read by their offset from this number.
    const auto before = events().size();
    const auto response = run(CorvaneRequest::make<K::stop>({"dev"}));
    ASSERT_TRUE(response.ok) << response.error.value_or("");
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].title, "Shut down \"dev\"");
    EXPECT_EQ(records[0].detail, "stopped");
    EXPECT_EQ(records[0].vmID, id());
    EXPECT_EQ(records[0].kind, DurableOperationKind::lifecycle);
    EXPECT_EQ(records[0].state, DurableOperationState::completed);
    EXPECT_EQ(records[0].origin, TaskOrigin::cli);
    EXPECT_TRUE(records[0].isInstantaneous);
    const auto after = events();
    // The record's own activityChanged comes first and the state event second, as the row lists
    // lifecycleRecord before stateEvent.
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(after[before].kind, "activityChanged");
    EXPECT_EQ(after[before + 1].kind, "vmStateChanged");
    EXPECT_EQ(after[before + 1].vmID, id());
    EXPECT_EQ(after[before + 1].state, "stopped");
}

// Unlike stop, the row of pause sends a requestEvent: it repeats the selector as given ("dev", not
// the id) and the state "changed" instead of the reply's "paused". The record still holds the
// resolved id.
TEST_F(DispatchTableTest, APauseByNameSendsTheNameAndChanged) {
    table_.installAwaited(K::pause, [](ControlServer&, CorvaneRequest) -> asio::awaitable<CorvaneResponse> {
        co_return encodeSuccessResponse(lifecycle("paused"));
    });
    ASSERT_TRUE(run(CorvaneRequest::make<K::pause>({"dev"})).ok);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].title, "Paused \"dev\"");
    EXPECT_EQ(history()[0].vmID, id());
    // The last event is enough here, because the row places its event after the record.
    EXPECT_EQ(events().back().kind, "vmStateChanged");
    EXPECT_EQ(events().back().vmID, "dev");
    EXPECT_EQ(events().back().state, "changed");
}

// Three failing kinds show the difference between the steps: setAutoStart has a record for both
// outcomes, removeNIC is aimed at a VM that doesn't exist, and stop has only steps meant for
// success.
TEST_F(DispatchTableTest, AfterAFailureOnlyTheBothOutcomesRecordIsWritten) {
    table_.install(K::setAutoStart, [](ControlServer&, const CorvaneRequest&) -> CorvaneResponse {
        throw ServiceError::usage("The configuration couldn't be written.");
    });
    table_.install(K::removeNIC, [](ControlServer&, const CorvaneRequest&) -> CorvaneResponse {
        throw ServiceError::notFound("VM not found: nothing");
    });
    // The VM in the stop request does exist, so the missing record follows from the failure and
    // not from an unknown name.
    table_.install(K::stop, [](ControlServer&, const CorvaneRequest&) -> CorvaneResponse {
        throw ServiceError::usage("The runner didn't answer.");
    });
    const auto before = events().size();
    EXPECT_EQ(run(CorvaneRequest::make<K::setAutoStart>({id(), true})).error, "The configuration couldn't be written.");
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, DurableOperationKind::configChange);
    EXPECT_EQ(records[0].title, "Updated \"dev\"");
    EXPECT_EQ(records[0].detail, "Auto-start enabled");
    // Noted as tried, never as made: the history says it failed, and why.
    EXPECT_EQ(records[0].state, DurableOperationState::failed);
    EXPECT_EQ(records[0].errorMessage, "The configuration couldn't be written.");
    // The record's own activity event, no vmConfigChanged.
    ASSERT_EQ(events().size(), before + 1);
    EXPECT_EQ(events().back().kind, "activityChanged");

    // A VM that matches nothing leaves no record; a failed lifecycle request none either.
    EXPECT_FALSE(run(CorvaneRequest::make<K::removeNIC>({"nothing", "NIC"})).ok);
    EXPECT_FALSE(run(CorvaneRequest::make<K::stop>({"dev"})).ok);
    // Still the one record and one event of setAutoStart: the two later failures added nothing.
    EXPECT_EQ(history().size(), 1u);
    EXPECT_EQ(events().size(), before + 1);
}

// Follows the row of updateConfig from end to end: handler, SSH refresh, the case's event, the
// reply, then the record.
TEST_F(DispatchTableTest, AnInlineSettingsChangeRefreshesSendsItsEventThenRecords) {
    table_.install(K::updateConfig, [this](ControlServer&, const CorvaneRequest&) {
        steps_.push_back("handler");
        VMMutationPayload payload;
        payload.state = "updated";
        return encodeSuccessResponse(payload);
    });
    const auto before = events().size();
    ASSERT_TRUE(run(CorvaneRequest::make<K::updateConfig>({id(), {}})).ok);
    // The refresh must come after the handler; the other way round, the SSH files would be written
    // from the library as it was before the change.
    EXPECT_EQ(steps_, (std::vector<std::string>{"handler", "ssh"}));
    const auto after = events();
    ASSERT_EQ(after.size(), before + 2);
    // Here the order is the reverse of a lifecycle request: vmConfigChanged precedes
    // activityChanged, because the settings record is the row's last step.
    EXPECT_EQ(after[before].kind, "vmConfigChanged");
    EXPECT_EQ(after[before].vmID, id());
    EXPECT_EQ(after[before + 1].kind, "activityChanged");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].detail, "Configuration replaced");
}

// Sends three attachments of which one may reach the firewall: "office" is no UUID, the second has
// a UUID but is bridged, and the third has both the vmnet mode and a UUID.
TEST_F(DispatchTableTest, TheFirewallIsRefreshedOnlyForAVmnetNetworkNamedByAUUID) {
    table_.install(K::setNetworkAttachment,
                   [](ControlServer&, const CorvaneRequest&) { return encodeSuccessResponse(lifecycle("ok")); });
    const std::string network = UUID::random().string();
    requests::SetNetworkAttachment notUUID{id(), 0, "vmnet", std::nullopt, "office"};
    requests::SetNetworkAttachment bridged{id(), 1, "bridged", "en0", network};
    requests::SetNetworkAttachment vmnet{id(), 2, "vmnet", std::nullopt, network};
    for (const auto& arguments : {notUUID, bridged, vmnet})
        ASSERT_TRUE(run(CorvaneRequest::make<K::setNetworkAttachment>(arguments)).ok);
    // One call with one id. The comparison would also fail if a skipped attachment made a call
    // with an empty list.
    EXPECT_EQ(firewall_, (std::vector<std::vector<std::string>>{{network}}));
    const auto records = history();
    // The record doesn't depend on the firewall step, so each of the three requests leaves one.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].detail, "Connected network adapter 1 to vmnet");
    EXPECT_EQ(records[1].detail, "Connected network adapter 2 to bridged");
}

TEST_F(DispatchTableTest, BlockingRowsRunOffTheRequestsThread) {
    // A default thread id stands for no thread, so the first check below proves that the handler
    // ran and the second that it ran on another thread than the test's.
    std::thread::id ran;
    table_.install(K::exportVM, [&ran](ControlServer&, const CorvaneRequest&) {
        ran = std::this_thread::get_id();
        return encodeSuccessResponse(VMMutationPayload{});
    });
    ASSERT_TRUE(run(CorvaneRequest::make<K::exportVM>({id(), "/tmp"})).ok);
    EXPECT_NE(ran, std::thread::id());
    EXPECT_NE(ran, std::this_thread::get_id());
}

// Reads the same VM through library, list and show, and checks what each may reveal about its
// configuration.
TEST_F(DispatchTableTest, LibraryListAndShowDescribeTheVMWithoutTheSetupPassword) {
    const auto library = run(CorvaneRequest::make<K::library>({true}));
    ASSERT_TRUE(library.ok) << library.error.value_or("");
    const Json payload = parseJSON(library.resultData->data);
    // Asserted before the lookups, so a missing key ends the test with the reply's text instead of
    // being indexed into.
    ASSERT_TRUE(payload.contains("vms") && payload.contains("skippedCount") && payload.contains("vmRoot"))
        << payload.dump();
    ASSERT_EQ(payload["vms"].size(), 1u);
    const Json& vm = payload["vms"][0];
    ASSERT_TRUE(vm.contains("config")) << vm.dump();
    ASSERT_TRUE(vm["config"].contains("macProvisioning")) << vm.dump();
    ASSERT_TRUE(vm.contains("snapshots")) << vm.dump();
    EXPECT_EQ(vm["name"], "dev");
    EXPECT_EQ(vm["config"]["futureKey"], "kept");
    EXPECT_EQ(vm["config"]["macProvisioning"]["username"], "dev");
    // The stand-in in the secret's place: the application knows one is stored.
    EXPECT_EQ(vm["config"]["macProvisioning"]["password"], std::string(kStoredPasswordStandIn));
    EXPECT_EQ(vm["snapshots"], Json::array());
    EXPECT_EQ(payload["skippedCount"], 0);
    EXPECT_EQ(payload["vmRoot"], (home_.home() / "VMs").string());
    // Searches the raw reply rather than one field, so the password is found wherever in the text
    // it might turn up.
    EXPECT_EQ(library.resultData->data.find("hunter2"), std::string::npos);

    const auto list = run(CorvaneRequest::make<K::list>({}));
    ASSERT_TRUE(list.ok);
    const Json vms = parseJSON(list.resultData->data)["vms"];
    ASSERT_EQ(vms.size(), 1u);
    // The list reply leaves the configuration out altogether.
    EXPECT_FALSE(vms[0].contains("config"));

    const auto show = run(CorvaneRequest::make<K::show>({"dev"}));
    ASSERT_TRUE(show.ok) << show.error.value_or("");
    EXPECT_EQ(parseJSON(show.resultData->data)["id"], id());
    // A name made only of a space is treated like an empty one and gets its own message instead of
    // a "not found".
    EXPECT_EQ(run(CorvaneRequest::make<K::show>({" "})).error,
              "Name a VM or template: an empty name matches nothing.");
    // Queries leave no history, whether they succeed or fail.
    EXPECT_TRUE(history().empty());
}

// The texts are stored as sent: "VMID" matches no VM and is still kept as the record's id. An
// unrecognised kind is stored as unknown instead of failing the request.
TEST_F(DispatchTableTest, RecordActivityStoresTheRequestsOwnTexts) {
    // The origin gate lets the application record activity.
    auto handling = server_->handleRequest(
        CorvaneRequest::make<K::recordActivity>({"noSuchKind", "Did a thing", std::nullopt, "VMID", "dev", ""}),
        std::nullopt);
    // Written out rather than sent through the fixture's helper, which would give the request the
    // command line's origin.
    const auto response = dispatch::runUntilReady(
        dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(TaskOrigin::gui, std::move(handling))),
        20s);
    ASSERT_TRUE(response.ok) << response.error.value_or("");
    EXPECT_EQ(parseJSON(response.resultData->data)["state"], "recorded");
    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, DurableOperationKind::unknown);
    // The last argument is the error text. It is present though empty, and that alone makes the
    // record a failed one with an empty message.
    EXPECT_EQ(records[0].state, DurableOperationState::failed);
    EXPECT_EQ(records[0].errorMessage, "");
    EXPECT_EQ(records[0].vmID, "VMID");
    EXPECT_EQ(records[0].title, "Did a thing");
    EXPECT_EQ(records[0].origin, TaskOrigin::gui);
}

}  // namespace
}  // namespace corvane::service
