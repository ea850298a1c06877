// The snapshot requests of the service as `CorvaneService serve` assembles
// it, driven through the server's request intake: a snapshot taken by the
// service, exported and deleted, each announcing the VM's snapshot list; a
// live snapshot whose answer the runner never sent, finished by the wait
// that follows it; a layer that only a deleted snapshot still read,
// reclaimed after the deletion.
#include "service/main/service_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/request_origin.h"
#include "service/core/runner_client.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using K = RequestKind;
using State = DurableOperationState;

class SnapshotAssemblyTest : public main_testing::AssembledSnapshotTest {
protected:
    SnapshotAssemblyTest() : AssembledSnapshotTest("boot disk") {}

    static Json payloadOf(const CorvaneResponse& response) {
        EXPECT_TRUE(response.ok) << response.error.value_or("");
        return response.resultData ? parseJSON(response.resultData->data) : Json();
    }
    // The "snapshotListChanged" events the server published for the VM: a
    // request's name the VM as the request did, the save wait's by its id.
    std::size_t listEvents() const {
        std::size_t count = 0;
        for (const auto& event : server_->xpcEndpoint()->events().recentEvents())
            count += event.kind == "snapshotListChanged" &&
                     (event.vmID == vm_.config.id.string() || event.vmID == vm_.config.name);
        return count;
    }
    std::optional<DurableOperationRecord> finished(const std::string& id) const {
        for (const auto& record : history())
            if (record.id.string() == id) return record;
        return std::nullopt;
    }
};

TEST_F(SnapshotAssemblyTest, ASnapshotTakenByTheServiceIsExportedAndDeleted) {
    serve();
    const std::string operation = UUID::random().string();
    const Json taken = payloadOf(run(CorvaneRequest::make<K::takeSnapshot>(
        {"dev", "first", "before the update", SnapshotCaptureMode::diskAndMemory, operation})));
    EXPECT_EQ(taken["state"], "snapshotted");
    EXPECT_EQ(taken["snapshotID"], operation);
    EXPECT_EQ(taken["snapshot"]["name"], "first");
    EXPECT_EQ(taken["snapshot"]["includesMemoryState"], false) << "the bundle holds no saved session";
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "snapshots" / operation / "disk.img"));
    EXPECT_EQ(listEvents(), 1u);
    const auto record = finished(operation);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, State::completed);
    EXPECT_EQ(record->title, "Create disk snapshot");

    const fs::path exports = home_.home() / "Exports";
    const Json exported =
        payloadOf(run(CorvaneRequest::make<K::exportSnapshot>({"dev", operation.substr(0, 6), exports.string()})));
    EXPECT_EQ(exported["state"], "exported");
    EXPECT_EQ(exported["path"], (exports / "dev-first.corvane-snapshot").string());
    EXPECT_TRUE(fs::exists(exports / "dev-first.corvane-snapshot/meta.json"));
    EXPECT_EQ(listEvents(), 2u) << "an export announces the list too";

    const Json deleted = payloadOf(run(CorvaneRequest::make<K::deleteSnapshot>({"dev", "FIRST"})));
    EXPECT_EQ(deleted, (Json{{"state", "deleted"}, {"vmID", vm_.config.id.string()}}));
    EXPECT_FALSE(fs::exists(vm_.bundleURL / "snapshots" / operation));
    EXPECT_EQ(listEvents(), 3u);
    const auto records = history();
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[records.size() - 2].kind, DurableOperationKind::exportVM);
    EXPECT_EQ(records.back().title, "Deleted snapshot \"first\"");
    EXPECT_EQ(records.back().origin, TaskOrigin::cli);

    // A failure announces nothing.
    const CorvaneResponse missing = run(CorvaneRequest::make<K::deleteSnapshot>({"dev", "first"}));
    EXPECT_EQ(missing.error, "No snapshot of \"dev\" matches \"first\".");
    EXPECT_EQ(listEvents(), 3u);
}

TEST_F(SnapshotAssemblyTest, ALiveSnapshotWhoseAnswerWasLostIsFinishedInTheBackground) {
    serve();
    // The runner closes the request's connection unanswered and writes the
    // snapshot a moment later.
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_,
                                           Json{{"snapshot", {{"dropReply", true}, {"delayMs", 300}}}});
    ASSERT_TRUE(runner_->record());
    const std::string operation = UUID::random().string();
    const CorvaneResponse response = run(CorvaneRequest::make<K::takeSnapshot>(
        {"dev", "live", "", SnapshotCaptureMode::diskAndMemory, operation}));
    ASSERT_FALSE(response.ok);
    const std::string error = response.error.value_or("");
    EXPECT_TRUE(error.starts_with("The snapshot of \"dev\" hasn't finished yet (")) << error;
    EXPECT_TRUE(error.ends_with("). It carries on in the background; Tasks shows when it's done.")) << error;
    EXPECT_EQ(listEvents(), 0u) << "a failed request announces nothing";

    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return finished(operation).has_value() && listEvents() == 1; }, 60s));
    const auto record = finished(operation);
    EXPECT_EQ(record->state, State::completed);
    EXPECT_EQ(record->detail, "Snapshot created");
    EXPECT_EQ(record->resultID, operation);
    EXPECT_EQ(record->title, "Create live snapshot");
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "snapshots" / operation / "meta.json"));
}

// A live snapshot an earlier run of the service left open while the runner
// still writes it: the restart's recovery follows it to its end.
TEST_F(SnapshotAssemblyTest, TheRestartFollowsALiveSnapshotTheRunnerStillWrites) {
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_,
                                           Json{{"snapshot", {{"dropReply", true}, {"delayMs", 2500}}}});
    const auto record = runner_->record();
    ASSERT_TRUE(record);
    const UUID operation = UUID::random();
    // The earlier run asked the runner and stored the open record.
    // (The runner closes the connection unanswered.)
    EXPECT_ANY_THROW((void)RunnerClient(record->socketPath)
                         .send("takeSnapshot",
                               {"live", "", "--mode", "diskAndMemory", "--operation-id", operation.string()}, 10));
    {
        OperationStore earlier;
        DurableOperationRecord open;
        open.id = operation;
        open.vmID = vm_.config.id.string();
        open.kind = DurableOperationKind::snapshot;
        open.state = State::running;
        open.title = "Create live snapshot";
        open.detail = "Still saving; taking longer than usual";
        open.mode = "diskAndMemory";
        open.runnerPID = record->pid;
        open.createdAt = open.updatedAt = Date::now();
        (void)earlier.update(open);
    }
    serve();
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return finished(operation.string()).has_value() && listEvents() == 1; }, 60s));
    const auto done = finished(operation.string());
    EXPECT_EQ(done->state, State::completed);
    EXPECT_EQ(done->detail, "Snapshot created");
    EXPECT_EQ(done->resultID, operation.string());
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "snapshots" / operation.string() / "meta.json"));
}

// A cancel request reaches the runner while the take request waits for it;
// the runner's refusal then finishes the operation as cancelled.
TEST_F(SnapshotAssemblyTest, ALiveSnapshotCancelledWhileItIsTakenEndsCancelled) {
    serve();
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json{{"snapshot", {{"delayMs", 60000}}}});
    ASSERT_TRUE(runner_->record());
    const std::string operation = UUID::random().string();
    auto taking = dispatch::spawn(
        dispatch::Queue::main(),
        currentTaskOrigin.withValue(TaskOrigin::cli, server_->handleRequest(CorvaneRequest::make<K::takeSnapshot>(
                                                                             {"dev", "live", "",
                                                                              SnapshotCaptureMode::diskAndMemory,
                                                                              operation}),
                                                                         std::nullopt)));
    // Once the runner works on it, the operation is open and running.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            for (const Json& command : runner_->commands())
                if (command.value("command", "") == "takeSnapshot") return true;
            return false;
        },
        30s));
    const Json cancel = payloadOf(run(CorvaneRequest::make<K::cancelOperation>({operation})));
    EXPECT_EQ(cancel["state"], "cancelling");
    const CorvaneResponse taken = dispatch::runUntilReady(taking, 60s);
    EXPECT_EQ(taken.error, "Snapshot cancelled.");
    const auto record = finished(operation);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, State::cancelled);
    EXPECT_FALSE(fs::exists(vm_.bundleURL / "snapshots" / operation));
    EXPECT_EQ(listEvents(), 0u);
}

// A linked clone's source whose top base only its own snapshot still read:
// deleting that snapshot gives the VM its single-file disk back.
TEST_F(SnapshotAssemblyTest, DeletingTheLastSnapshotThatReadALayerReclaimsIt) {
    const Json layers = {{"bases", Json::array({Json{{"fileName", "disk.img"}}})},
                         {"overlayFileName", "overlay-1.img"},
                         {"parentVMID", UUID::random().string()},
                         {"overlayUntouched", true}};
    const VMItem source = makeVM("source", Json{{"bootDiskLayers", layers}});
    platform::writeFileAtomically(source.bundleURL / "disk.img", "base layer");
    platform::writeFileAtomically(source.bundleURL / "overlay-1.img", "");
    (void)ServiceSnapshotStore{}.capture(source, "kept layer", "", false, UUID::random().string());
    // The snapshot reads the base: the start-up collection leaves it.
    serve();
    EXPECT_TRUE(parseJSON(platform::tryReadFile(source.bundleURL / "config.json").value()).contains("bootDiskLayers"));

    (void)payloadOf(run(CorvaneRequest::make<K::deleteSnapshot>({"source", "kept layer"})));
    const Json config = parseJSON(platform::tryReadFile(source.bundleURL / "config.json").value());
    EXPECT_FALSE(config.contains("bootDiskLayers"));
    EXPECT_FALSE(fs::exists(source.bundleURL / "overlay-1.img"));
    EXPECT_EQ(platform::tryReadFile(source.bundleURL / "disk.img"), "base layer");
    const auto records = history();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, DurableOperationKind::storageChange);
    EXPECT_EQ(records.back().title, "Reclaimed a disk layer of \"source\"");
}

}  // namespace
}  // namespace corvane::service
