// The Trash, export and import through the service as `CorvaneService serve`
// assembles it, driven through the server's request intake: a running VM
// powered off and trashed with one list event, a runner that outlives its
// power off, a Trash that refuses, a linked clone whose parent gets its layer
// back, a VM that lent its own layer; an export with its task and no event;
// imports of the export with their events.
#include "service/main/service_assembly.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/trash.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/xpc_control_endpoint.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using K = RequestKind;

class LibraryTransferAssemblyTest : public main_testing::AssembledSnapshotTest {
protected:
    LibraryTransferAssemblyTest() : AssembledSnapshotTest("boot disk") {}
    ~LibraryTransferAssemblyTest() override { platform::trash_testing::setTrashFailure(std::nullopt); }

    static Json payloadOf(const CorvaneResponse& response) {
        EXPECT_TRUE(response.ok) << response.error.value_or("");
        return response.resultData ? parseJSON(response.resultData->data) : Json();
    }
    // The "vmListChanged" events the server published: none names a VM.
    std::size_t listEvents() const {
        std::size_t count = 0;
        for (const auto& event : server_->xpcEndpoint()->events().recentEvents())
            if (event.kind == "vmListChanged") {
                ++count;
                EXPECT_FALSE(event.vmID);
                EXPECT_FALSE(event.state);
                EXPECT_FALSE(event.detail);
            }
        return count;
    }
    std::vector<DurableOperationRecord> recordsOfKind(DurableOperationKind kind) const {
        std::vector<DurableOperationRecord> found;
        for (const auto& record : history())
            if (record.kind == kind) found.push_back(record);
        return found;
    }
    fs::path trashed(const fs::path& bundle) const {
        return home_.home() / ".local/share/Trash/files" / bundle.filename();
    }
};

TEST_F(LibraryTransferAssemblyTest, ARunningVMIsPoweredOffAndTrashedWithOneListEvent) {
    serve();
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json::object());
    ASSERT_TRUE(runner_->record());
    const Json reply = payloadOf(run(CorvaneRequest::make<K::moveToTrash>({"dev"})));
    EXPECT_EQ(reply, (Json{{"state", "trashed"}, {"vmID", vm_.config.id.string()}}));
    EXPECT_FALSE(fs::exists(vm_.bundleURL));
    EXPECT_TRUE(fs::exists(trashed(vm_.bundleURL) / "config.json"));
    EXPECT_EQ(listEvents(), 1u);
    bool poweredOff = false;
    for (const Json& command : runner_->commands()) poweredOff |= command.value("command", "") == "powerOff";
    EXPECT_TRUE(poweredOff);
    EXPECT_FALSE(RunnerRegistry().record(vm_.config.id.string()));

    const auto lifecycle = recordsOfKind(DurableOperationKind::lifecycle);
    ASSERT_FALSE(lifecycle.empty());
    EXPECT_EQ(lifecycle.back().title, "Moved \"dev\" to the Trash");
    EXPECT_EQ(lifecycle.back().origin, TaskOrigin::cli);
    EXPECT_EQ(lifecycle.back().vmID, vm_.config.id.string());
}

TEST_F(LibraryTransferAssemblyTest, ARunnerStillAliveTenSecondsAfterThePowerOffKeepsTheBundleInPlace) {
    serve();
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json{{"powerOff", {{"linger", true}}}});
    ASSERT_TRUE(runner_->record());
    const CorvaneResponse response = run(CorvaneRequest::make<K::moveToTrash>({"dev"}));
    EXPECT_EQ(response.error, "\"dev\" is still shutting down. Try again in a moment.");
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "config.json"));
    EXPECT_EQ(listEvents(), 0u);
    EXPECT_FALSE(runner_->ended());

    // Once it has gone the same request goes through.
    runner_->end();
    EXPECT_EQ(payloadOf(run(CorvaneRequest::make<K::moveToTrash>({"dev"})))["state"], "trashed");
    EXPECT_EQ(listEvents(), 1u);
}

TEST_F(LibraryTransferAssemblyTest, ATrashThatRefusesLeavesTheVMInTheLibrary) {
    serve();
    platform::trash_testing::setTrashFailure(EACCES);
    const CorvaneResponse response = run(CorvaneRequest::make<K::moveToTrash>({"dev"}));
    EXPECT_FALSE(response.ok);
    EXPECT_FALSE(response.error.value_or("").empty());
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "config.json"));
    EXPECT_EQ(listEvents(), 0u);
    EXPECT_TRUE(recordsOfKind(DurableOperationKind::lifecycle).empty());
}

// A linked clone's source whose base only that clone reads: trashing the
// clone gives the source its single-file disk back. The source then lends
// its own layer by id and is trashed itself without waiting for its own lock.
TEST_F(LibraryTransferAssemblyTest, TrashingTheLastCloneReclaimsItsParentsLayerAndAVMThatLentItsOwnLayerGoes) {
    const Json layers = {{"bases", Json::array({Json{{"fileName", "disk.img"}}})},
                         {"overlayFileName", "overlay-1.img"},
                         {"parentVMID", UUID::random().string()},
                         {"overlayUntouched", true}};
    const VMItem source = makeVM("source", Json{{"bootDiskLayers", layers}});
    const UUID sourceID = source.config.id;
    platform::writeFileAtomically(source.bundleURL / "disk.img", "base layer");
    platform::writeFileAtomically(source.bundleURL / "overlay-1.img", "");
    const Json cloneLayers = {{"bases", Json::array({Json{{"fileName", "disk.img"}, {"vmID", sourceID.string()}}})},
                              {"overlayFileName", "overlay-2.img"},
                              {"parentVMID", sourceID.string()}};
    const VMItem clone = makeVM("clone", Json{{"bootDiskLayers", cloneLayers}});
    platform::writeFileAtomically(clone.bundleURL / "overlay-2.img", "");
    serve();
    // The clone reads the base: the start-up collection leaves it, and the source can't go.
    EXPECT_TRUE(parseJSON(platform::readFile(source.bundleURL / "config.json")).contains("bootDiskLayers"));
    EXPECT_EQ(run(CorvaneRequest::make<K::moveToTrash>({"source"})).error,
              "\"clone\" reads its disk from \"source\". Flatten or delete it first.");

    EXPECT_EQ(payloadOf(run(CorvaneRequest::make<K::moveToTrash>({"clone"})))["state"], "trashed");
    const Json config = parseJSON(platform::readFile(source.bundleURL / "config.json"));
    EXPECT_FALSE(config.contains("bootDiskLayers"));
    EXPECT_EQ(platform::tryReadFile(source.bundleURL / "disk.img"), "base layer");
    const auto reclaimed = recordsOfKind(DurableOperationKind::storageChange);
    ASSERT_FALSE(reclaimed.empty());
    EXPECT_EQ(reclaimed.back().title, "Reclaimed a disk layer of \"source\"");

    // The source's stack names its own layer by its own id.
    const Json ownLayers = {{"bases", Json::array({Json{{"fileName", "disk.img"}, {"vmID", sourceID.string()}}})},
                            {"overlayFileName", "overlay-3.img"},
                            {"parentVMID", sourceID.string()}};
    Json document = config;
    document["bootDiskLayers"] = ownLayers;
    platform::writeFileAtomically(source.bundleURL / "config.json", writeJSON(document, JSONStyle::pretty));
    EXPECT_EQ(payloadOf(run(CorvaneRequest::make<K::moveToTrash>({sourceID.string()})))["state"], "trashed");
    EXPECT_FALSE(fs::exists(source.bundleURL));
    EXPECT_EQ(listEvents(), 2u);
}

TEST_F(LibraryTransferAssemblyTest, AnExportFilesItsTaskAndAnnouncesNothingAndItsImportsGetTwoNames) {
    serve();
    const fs::path exports = home_.home() / "Exports";
    const Json exported = payloadOf(run(CorvaneRequest::make<K::exportVM>({"dev", exports.string()})));
    EXPECT_EQ(exported, (Json{{"state", "exported"},
                              {"vmID", vm_.config.id.string()},
                              {"bundlePath", (exports / "dev.corvane").string()}}));
    EXPECT_EQ(listEvents(), 0u);
    const auto exportsDone = recordsOfKind(DurableOperationKind::exportVM);
    ASSERT_EQ(exportsDone.size(), 1u);
    EXPECT_EQ(exportsDone[0].state, DurableOperationState::completed);
    EXPECT_EQ(exportsDone[0].title, "Export \"dev\"");
    EXPECT_EQ(exportsDone[0].origin, TaskOrigin::cli);

    // A running VM isn't exported; imports of the export sit beside the VM.
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json::object());
    EXPECT_EQ(run(CorvaneRequest::make<K::exportVM>({"dev", exports.string()})).error,
              "Stop \"dev\" before exporting it; an export of a running VM would copy a disk that is still being "
              "written.");
    runner_.reset();

    std::vector<std::string> ids;
    for (const char* name : {"dev-2.corvane", "dev-3.corvane"}) {
        const Json imported = payloadOf(
            run(CorvaneRequest::make<K::importVM>({(exports / "dev.corvane").string(), std::nullopt, false})));
        EXPECT_EQ(imported["state"], "imported");
        EXPECT_EQ(imported["bundlePath"], (StorageLocationStore::defaultLocationURL() / name).string());
        ids.push_back(imported.value("vmID", ""));
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0], vm_.config.id.string());
    EXPECT_EQ(listEvents(), 2u);
    EXPECT_EQ(recordsOfKind(DurableOperationKind::importVM).size(), 2u);
    EXPECT_EQ(scanLibrary(StorageLocationStore::rootURLs()).items.size(), 3u);
}

}  // namespace
}  // namespace corvane::service
