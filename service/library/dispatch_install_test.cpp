/*
 * Runs library requests from end to end: each goes through a ControlServer into a DispatchTable
 * and on to the installed handler. The tests then check the reply, the files under a temporary
 * home, the history file and the events. The fixture writes one VM named "dev" to disk before the
 * server starts, and replaces a few server seams so that refreshes can be counted. Live pushes go
 * to a recorder, except in the last test, which installs the handlers again to use the server's
 * own queues.
 */
#include "service/library/dispatch_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "service/core/control_server.h"
#include "service/core/request_origin.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/settings_push.h"
#include "service/dispatch/testing/stand_in_runner.h"
#include "service/library/library_test_fixture.h"

namespace corvane::service {
namespace {

using namespace library_testing;
using namespace std::chrono_literals;
using K = RequestKind;

// Requests through a serving control server whose dispatcher is a table with
// the library's handlers, as the service runs them.
class DispatchInstallTest : public ::testing::Test {
protected:
    // The bundle is on disk before the server exists, so the server finds "dev" from the start.
    // The table is filled last, which works because the dispatch seam looks into table_ only when
    // a request arrives.
    DispatchInstallTest() {
        fs::create_directories(root_);
        bundle_ = root_ / config_.bundleName();
        fs::create_directories(bundle_);
        Json document = parseJSON(writeVMConfigJSON(config_));
        // A key put in by hand after the configuration was written out. The merge test expects it
        // to survive an update.
        document["futureKey"] = "kept";
        platform::writeFileAtomically(bundle_ / "config.json", document.dump());

        ControlServerSeams seams = ControlServerSeams::standard();
        seams.exitProcess = [](int) {};
        seams.startupSequence = [](const fs::path&) {};
        seams.scheduleSSHConfigRefresh = [this](const LibraryScan&, const fs::path&) { ++refreshes_; };
        seams.dispatchCase = [this](ControlServer& server, CorvaneRequest request) {
            return table_.dispatch(server, std::move(request));
        };
        server_ = std::make_unique<ControlServer>(std::move(seams));
        server_->startServing();  // the endpoint keeps the events
        installDispatchHandlers(table_);
        // Passing the recorder makes every context use it instead of the server's queues, so a
        // push can be checked as soon as the reply is there.
        installLibraryHandlers(table_, push_);
    }
    // Serving stops before any member is destroyed, while the table and the counter that the seams
    // reach through this fixture still exist.
    ~DispatchInstallTest() override { server_->stopServing(); }

    // Runs one request to its end on the calling thread: the handling is spawned on the main queue
    // with the command line as its task origin, and runUntilReady drives it for up to 20 seconds.
    CorvaneResponse run(CorvaneRequest request) {
        auto handling = server_->handleRequest(std::move(request), std::nullopt);
        return dispatch::runUntilReady(
            dispatch::spawn(dispatch::Queue::main(), currentTaskOrigin.withValue(TaskOrigin::cli, std::move(handling))),
            20s);
    }
    // The reply's payload; fails the test for a failure reply.
    static Json payloadOf(const CorvaneResponse& response) {
        // A failed expectation doesn't leave the function, so the caller still gets a value. A
        // response without result data gives a null Json.
        EXPECT_TRUE(response.ok) << response.error.value_or("");
        return response.resultData ? parseJSON(response.resultData->data) : Json();
    }
    // Reads the history back from its file, one JSON record per line, so the tests see what was
    // really stored. A missing file counts as an empty history.
    std::vector<DurableOperationRecord> history() const {
        std::vector<DurableOperationRecord> records;
        std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) records.push_back(decodeJSON<DurableOperationRecord>(line));
        return records;
    }
    // Gives the kinds from index `from` on, in the order they were recorded. With eventCount() at
    // 3 before a request and 5 events afterwards, it returns those at 3 and 4. This relies on new
    // events being added at the end.
    std::vector<std::string> eventKinds(std::size_t from) const {
        std::vector<std::string> kinds;
        const auto events = server_->xpcEndpoint()->events().recentEvents();
        for (std::size_t index = from; index < events.size(); ++index) kinds.push_back(events[index].kind);
        return kinds;
    }
    std::size_t eventCount() const { return server_->xpcEndpoint()->events().recentEvents().size(); }
    std::string id() const { return config_.id.string(); }
    // Reads the file anew on each call, so it shows the stored state and not a cached one.
    Json document() const { return parseJSON(platform::readFile(bundle_ / "config.json")); }

    // Declaration order matters here. root_ is initialised from home_, so home_ comes first and is
    // also destroyed last. server_ follows table_ and is destroyed before it, since its dispatch
    // seam uses the table.
    testing::TempHome home_;
    fs::path root_ = home_.home() / "VMs";
    VMConfig config_ = configNamed("dev");
    fs::path bundle_;
    std::shared_ptr<RecordingPush> push_ = std::make_shared<RecordingPush>();
    DispatchTable table_;
    std::unique_ptr<ControlServer> server_;
    std::atomic<int> refreshes_{0};
};

// hasHandler proves only that a kind is filled, so one request is then sent through to show that
// the path to a handler works.
TEST_F(DispatchInstallTest, EveryLibraryKindHasAHandler) {
    for (K kind : {K::createVM, K::updateConfig, K::updateConfigMerge, K::setUSBPassthroughDevices, K::attachISO,
                   K::detachISO, K::setAutoStart, K::addNIC, K::removeNIC, K::discardSavedState, K::markBootedOnce,
                   K::setIsTemplate, K::addDisk, K::removeDisk, K::expandDisk, K::convertDiskToASIF,
                   K::addPortForward, K::removePortForward})
        EXPECT_TRUE(table_.hasHandler(kind)) << std::string(dispatchRow(kind).payload);
    // A bad request reaches the handler, which answers with its own error.
    const auto response = run(CorvaneRequest::make<K::removePortForward>({id(), "9999"}));
    EXPECT_EQ(response.error, "No matching port forward found.");
}

TEST_F(DispatchInstallTest, AMissingInstallerImageIsRefusedAtAttach) {
    // The raw text is compared, not the parsed document, so even a rewrite with the same content
    // would fail the test.
    const std::string before = platform::readFile(bundle_ / "config.json");
    const auto events = eventCount();
    const auto response = run(CorvaneRequest::make<K::attachISO>({id(), "/nowhere/debian.iso"}));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error,
              "Installer image /nowhere/debian.iso is missing. Choose a disc image that exists, or restore the file.");
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), before);
    // No "vmConfigChanged": nothing changed.
    for (const auto& kind : eventKinds(events)) EXPECT_NE(kind, "vmConfigChanged");

    // The same request succeeds once the file exists, which shows that the missing file caused the
    // refusal. The short text inside is enough, so attaching doesn't depend on a valid disc
    // format.
    const fs::path disc = home_.home() / "debian.iso";
    platform::writeFileAtomically(disc, "disc");
    EXPECT_EQ(payloadOf(run(CorvaneRequest::make<K::attachISO>({id(), disc.string()})))["state"], "attached");
    EXPECT_EQ(document()["installerPath"], disc.string());
}

TEST_F(DispatchInstallTest, CreateVMBuildsTheBundleRecordsOnceAndAnnouncesTheNewList) {
    const VMConfig created = configNamed("Dev-Box");
    const auto before = eventCount();
    // The empty second argument names no storage location, and the bundle is then expected under
    // root_.
    const Json reply = payloadOf(run(CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(created)), {}})));
    EXPECT_EQ(reply["state"], "created");
    EXPECT_EQ(reply["vmID"], created.id.string());
    const fs::path bundle = root_ / "Dev-Box.corvane";
    EXPECT_EQ(reply["bundlePath"], bundle.string());
    const Json stored = parseJSON(platform::readFile(bundle / "config.json"));
    EXPECT_EQ(stored["name"], "Dev-Box");
    EXPECT_EQ(stored["id"], created.id.string());
    EXPECT_TRUE(fs::exists(bundle / "disk.asif"));
    // No work folder may remain beside the finished bundle.
    EXPECT_FALSE(fs::exists(root_ / "Dev-Box.corvane.tmp"));

    const auto records = history();
    // ASSERT stops the test here if the count is wrong; reading records[0] from an empty vector
    // would be undefined.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, DurableOperationKind::createVM);
    EXPECT_EQ(records[0].title, "Created \"Dev-Box\"");
    // Creating a VM announces a changed list, after the activity record, and no vmConfigChanged.
    EXPECT_EQ(eventKinds(before), (std::vector<std::string>{"activityChanged", "vmListChanged"}));
    EXPECT_EQ(refreshes_, 1);

    // A refused creation writes nothing.
    VMConfig blank = configNamed(" ");
    // A name made of a single space counts as no name.
    EXPECT_EQ(run(CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(blank)), {}})).error,
              "createVM requires a name.");
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(DispatchInstallTest, UpdateConfigMergeWritesTheChangedFieldAndOneSettingsRecord) {
    // The base is exactly what is stored, so cpuCount is the only difference the merge can find.
    const std::string base = platform::readFile(bundle_ / "config.json");
    Json changed = parseJSON(base);
    changed["cpuCount"] = 4;
    const auto before = eventCount();
    const Json reply =
        payloadOf(run(CorvaneRequest::make<K::updateConfigMerge>({id(), Bytes(base), Bytes(changed.dump())})));
    EXPECT_EQ(reply["state"], "updated");
    EXPECT_EQ(reply["config"]["cpuCount"], 4);
    EXPECT_TRUE(reply.contains("configImpact")) << reply.dump();
    EXPECT_EQ(document()["cpuCount"], 4);
    EXPECT_EQ(document()["futureKey"], "kept");

    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, DurableOperationKind::configChange);
    EXPECT_EQ(records[0].title, "Updated \"dev\"");
    EXPECT_EQ(records[0].detail, "Settings updated");
    // For a settings change the configuration event comes before the activity event, and the list
    // isn't announced.
    EXPECT_EQ(eventKinds(before), (std::vector<std::string>{"vmConfigChanged", "activityChanged"}));
    EXPECT_EQ(refreshes_, 1);

    // A refused update leaves the file and still files its one record.
    const std::string stored = platform::readFile(bundle_ / "config.json");
    Json moved = parseJSON(stored);
    // Any fresh id will do: the update is refused because the document no longer carries the id of
    // the VM it is sent to.
    moved["id"] = UUID::random().string();
    EXPECT_FALSE(run(CorvaneRequest::make<K::updateConfig>({id(), Bytes(moved.dump())})).ok);
    EXPECT_EQ(platform::readFile(bundle_ / "config.json"), stored);
    ASSERT_EQ(history().size(), 2u);
    // A full replacement has its own detail text, while the merge above was filed as "Settings
    // updated".
    EXPECT_EQ(history()[1].detail, "Configuration replaced");
}

TEST_F(DispatchInstallTest, AddDiskMakesAnASIFImageInTheBundleAndOneRecord) {
    // Asks for "raw" on purpose: the file made is still expected to be an ASIF image, as the
    // extension and the record's text show.
    const Json reply = payloadOf(run(CorvaneRequest::make<K::addDisk>({id(), 8, "raw"})));
    EXPECT_EQ(reply["state"], "diskAdded");
    // Must stop the test on a missing name, because get<std::string>() throws on any other JSON
    // type.
    ASSERT_TRUE(reply["fileName"].is_string()) << reply.dump();
    const std::string fileName = reply["fileName"].get<std::string>();
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the name
    // starts with "disk-".
    EXPECT_EQ(fileName.rfind("disk-", 0), 0u) << fileName;
    EXPECT_EQ(fs::path(fileName).extension(), ".asif");
    EXPECT_TRUE(fs::is_regular_file(bundle_ / fileName));
    const Json disks = document()["additionalDisks"];
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]["fileName"], fileName);

    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].title, "Updated \"dev\"");
    EXPECT_EQ(records[0].detail, "Added a 8 GB ASIF disk");

    // 0 lies just below the smallest size allowed, and the disk list must still hold the one disk
    // from before.
    EXPECT_EQ(run(CorvaneRequest::make<K::addDisk>({id(), 0, "asif"})).error, "A disk can be 1 to 16384 GB.");
    EXPECT_EQ(document()["additionalDisks"].size(), 1u);
}

TEST_F(DispatchInstallTest, AddPortForwardStoresTheRulePushesItAndRecordsOneNetworkChange) {
    // The rule brings its own id and all its fields, so the reply and the stored file can be
    // compared with it as a whole; an added or dropped field would fail.
    const std::string rule = R"({"id":")" + UUID::random().string() +
                             R"(","hostAddress":"127.0.0.1","hostPort":8080,"guestPort":80,"enabled":true,)"
                             R"("source":"manual"})";
    const auto before = eventCount();
    const Json reply = payloadOf(run(CorvaneRequest::make<K::addPortForward>({"dev", rule})));
    EXPECT_EQ(reply["state"], "updated");
    EXPECT_EQ(reply["vmID"], id());
    EXPECT_EQ(reply["portForwards"], Json::array({parseJSON(rule)}));
    EXPECT_EQ(document()["portForwards"], Json::array({parseJSON(rule)}));
    ASSERT_EQ(push_->pushes.size(), 1u);
    // The request named the VM "dev", but the push must carry its id, so the name has been
    // resolved by then.
    EXPECT_EQ(push_->pushes[0].rfind("forwards " + id() + " [", 0), 0u) << push_->pushes[0];

    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, DurableOperationKind::networkChange);
    EXPECT_EQ(records[0].title, "Network \u2014 \"dev\"");
    EXPECT_EQ(records[0].detail, "Added a port-forwarding rule");
    EXPECT_EQ(eventKinds(before), (std::vector<std::string>{"vmConfigChanged", "activityChanged"}));
}

TEST_F(DispatchInstallTest, CloneFromSnapshotMakesTheVMRecordsTheSourcesActivityAndAnnouncesTheNewList) {
    // The snapshot is built by hand: a folder named by its id, with the metadata and a disk file.
    // The request below finds it by the name "clean" from the metadata.
    const fs::path snapshot = bundle_ / "snapshots/0C0C0C0C-0000-4000-8000-000000000001";
    fs::create_directories(snapshot);
    const Json meta = {{"id", "0C0C0C0C-0000-4000-8000-000000000001"},
                       {"vmID", id()},
                       {"name", "clean"},
                       {"createdAt", "2026-05-03T10:20:30.125Z"},
                       {"capturedConfig", document()}};
    platform::writeFileAtomically(snapshot / "meta.json", writeJSON(meta, JSONStyle::pretty));
    platform::writeFileAtomically(snapshot / "disk.img", "snapshot disk");
    const auto before = eventCount();

    const Json reply =
        payloadOf(run(CorvaneRequest::make<K::cloneFromSnapshot>({"dev", "clean", "From Clean", std::nullopt})));
    EXPECT_EQ(reply["state"], "cloned");
    // The space in "From Clean" becomes a hyphen in the folder name.
    const fs::path made = root_ / "From-Clean.corvane";
    EXPECT_EQ(reply["bundlePath"], made.string()) << reply.dump();
    EXPECT_FALSE(reply.contains("warnings"));
    EXPECT_EQ(platform::readFile(made / "disk.img"), "snapshot disk");
    // The id in the reply must be the one written into the new bundle.
    EXPECT_EQ(parseJSON(platform::readFile(made / "config.json"))["id"], reply["vmID"]);

    const auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, DurableOperationKind::configChange);
    // The record is filed under the source VM and names the clone only in its detail.
    EXPECT_EQ(records[0].title, "Updated \"dev\"");
    EXPECT_EQ(records[0].detail, "Created \"From Clean\" from a snapshot");
    EXPECT_EQ(eventKinds(before), (std::vector<std::string>{"activityChanged", "vmListChanged"}));
    EXPECT_EQ(refreshes_, 1);

    // A refusal makes nothing and files nothing.
    EXPECT_EQ(run(CorvaneRequest::make<K::cloneFromSnapshot>({"dev", "gone", "Other", std::nullopt})).error,
              "No snapshot of \"dev\" matches \"gone\".");
    EXPECT_EQ(history().size(), 1u);
    EXPECT_FALSE(fs::exists(root_ / "Other.corvane"));
}

TEST_F(DispatchInstallTest, TheLibraryPushesThroughTheServersOneQueuePerVM) {
    // Installing again on the same table replaces the handlers that used the recorder.
    installLibraryHandlers(table_);  // the service's own pushes
    dispatch_testing::StandInRunner runner(home_.home(), config_);
    runner.reply("updatePortForwards", R"({"ok":true})");
    // Hold the VM's queue of the server: a push on any other queue would get through.
    const dispatch::Queue queue = runnerSettingsPushOf(table_, *server_)->runnerNotifyQueue(id());
    std::atomic<bool> release{false};
    // This task refers to a local variable of the test, so nothing between here and the release
    // may leave the function early; the checks in between are EXPECTs for that reason.
    queue.post([&] {
        while (!release) std::this_thread::sleep_for(5ms);
    });
    const std::string rule = R"({"id":")" + UUID::random().string() +
                             R"(","hostAddress":"127.0.0.1","hostPort":8080,"guestPort":80,"enabled":true,)"
                             R"("source":"manual"})";
    (void)payloadOf(run(CorvaneRequest::make<K::addPortForward>({"dev", rule})));
    // The request has been answered although the queue is blocked, so the reply doesn't wait for
    // the runner. The pause gives a push on some other queue time to arrive and be noticed.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(runner.requests().empty()) << "the push waits its turn on the one queue";
    release = true;
    std::atomic<bool> drained{false};
    // The queue is serial and this task is posted behind the push, so once it has run the push has
    // had its turn and the runner's requests can be counted.
    queue.post([&] { drained = true; });
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return drained.load(); }, 20s));
    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["command"], "updatePortForwards");
}

}  // namespace
}  // namespace corvane::service
