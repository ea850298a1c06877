/*
 * Tests snapshots from the runtime's entry point down to the finishing step on the folder. The
 * fixture builds a store in a temporary home and drives the runtime's tasks to completion with
 * time limits. Some tests call finishSnapshotFolder directly to check sizes and failures; others
 * slow the machine's save through vz::testing, to act while a snapshot is still under way.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/machine.h"
#include "platform/vz/vz_testing.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/snapshot_folder.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_error.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Directory iteration has no fixed order, so the names go into a set before they are compared.
// Subfolders are not entered.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

class Snapshots : public ::testing::Test {
protected:
    Snapshots() {
        config_.id = UUID::random();
        config_.memoryMB = 512;
        config_.macProvisioning = MacProvisioningConfig{};
        // A recognisable password, which a later test looks for in meta.json.
        config_.macProvisioning->password = "hunter2";
        testing::writeFile(store_->diskURL(config_), std::string(4096, 'd'));
        runtime_.socketFolder = provisioning::privateSocketDirectory();
    }
    // Latencies set by one test must not reach the next. This body runs before the members are
    // destroyed, so the runtime still exists at the reset.
    ~Snapshots() override { vz::testing::reset(); }

    Snapshot take(bool memory, UUID id = UUID::random()) {
        return dispatch::runUntilReady(runtime_.takeSnapshot(config_, "Before upgrade", "", memory, id),
                                       std::chrono::nanoseconds(20s));
    }
    // Returns the refusal's text. A snapshot that unexpectedly succeeds gives "(taken)", which
    // then shows up as a mismatch in the caller's comparison.
    std::string refusal(bool memory) {
        try {
            take(memory);
        } catch (const platform::Error& error) {
            return error.localizedDescription();
        }
        return "(taken)";
    }

    // The order of these members matters: the store's path comes from the home and the runtime
    // takes the store, and destruction runs the other way round.
    corvane::testing::TempHome home_;
    std::shared_ptr<VMStore> store_ = std::make_shared<VMStore>(home_.home() / "VMs");
    VMRuntime runtime_{store_};
    VMConfig config_ = testing::sampleConfig();
};

TEST_F(Snapshots, DiskOnlyAndMemoryFolders) {
    // Nothing has been started yet, and the refusal uses the wording for a VM that is still
    // starting.
    EXPECT_EQ(refusal(false),
              "Test VM is still starting. Take the snapshot once it's running, or after it has stopped.");
    dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));

    const Snapshot diskOnly = take(false);
    const fs::path folder = store_->snapshotDirectory(config_, diskOnly.id);
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"disk.img", "efi-vars.bin", "machineId.bin", "meta.json"}));
    EXPECT_EQ(runtime_.handle(config_.id)->state(), VMRuntimeState::running);
    const std::string meta = testing::readText(folder / "meta.json");
    // An unset private size is left out of the file entirely, not written as null.
    EXPECT_EQ(meta.find("privateSizeBytes"), std::string::npos);
    EXPECT_EQ(meta.find("hunter2"), std::string::npos);
    // Reading and writing again must give the same bytes, which fails if a field is lost or the
    // layout differs.
    EXPECT_EQ(meta, writeSnapshotMetaJSON(readSnapshotMetaJSON(meta)));  // sorted, store form
    EXPECT_FALSE(fs::exists(store_->snapshotStagingDirectory(config_, diskOnly.id)));

    dispatch::runUntilReady(runtime_.pause(config_.id), std::chrono::nanoseconds(20s));
    const Snapshot memory = take(true);
    EXPECT_TRUE(memory.includesMemoryState);
    EXPECT_EQ(namesIn(store_->snapshotDirectory(config_, memory.id)),
              (std::set<std::string>{"disk.img", "efi-vars.bin", "machineId.bin", "meta.json",
                                     "state.vzsave", "state.manifest.json"}));
    // The VM was paused before the snapshot and must stay so; taking the memory state must not
    // resume it.
    EXPECT_EQ(runtime_.handle(config_.id)->state(), VMRuntimeState::paused);
}

TEST_F(Snapshots, SizeCountsThePictureButNotTheDescription) {
    const UUID id = UUID::random();
    store_->prepareSnapshotStaging(config_, id);
    testing::writeFile(store_->snapshotStagingDirectory(config_, id) / "disk.img", std::string(8192, 'x'));
    const std::uint64_t before = VMStore::allocatedSize(store_->snapshotStagingDirectory(config_, id));
    Snapshot record;
    record.id = id;
    record.vmID = config_.id;
    // Planted so that the check below proves the finishing step clears it.
    record.privateSizeBytes = 5;
    const Snapshot written = finishSnapshotFolder(*store_, config_, record, std::string(10000, 'p'));
    const fs::path folder = store_->snapshotDirectory(config_, id);
    struct stat meta {};
    ASSERT_EQ(::stat((folder / "meta.json").c_str(), &meta), 0);
    // st_blocks counts units of 512 bytes, so a meta.json with 8 blocks takes off 4096. What
    // remains is what the staging folder held when it was measured.
    EXPECT_EQ(written.sizeBytes,
              VMStore::allocatedSize(folder) - static_cast<std::uint64_t>(meta.st_blocks) * 512);
    // The 10,000 bytes of picture must have raised the total above the disk file's share.
    EXPECT_GT(written.sizeBytes, before);
    EXPECT_EQ(written.privateSizeBytes, std::nullopt);
    EXPECT_EQ(readSnapshotMetaJSON(testing::readText(folder / "meta.json")), written);
}

TEST_F(Snapshots, FailedFinishKeepsTheOlderSnapshotAndNoStaging) {
    const UUID id = UUID::random();
    const fs::path final = store_->snapshotDirectory(config_, id);
    // The text is only a marker and not a readable record; finding it unchanged shows the older
    // folder survived.
    testing::writeFile(final / "meta.json", "older");
    store_->prepareSnapshotStaging(config_, id);
    // A folder where the picture should go makes its write fail.
    fs::create_directories(store_->snapshotStagingDirectory(config_, id) / "screenshot.png" / "x");
    Snapshot record;
    record.id = id;
    // The picture is written first, so this fails before either rename and exercises the cleanup,
    // not the move back of an older folder.
    EXPECT_THROW(finishSnapshotFolder(*store_, config_, record, std::string("png")), platform::Error);
    EXPECT_FALSE(fs::exists(store_->snapshotStagingDirectory(config_, id)));
    EXPECT_EQ(testing::readText(final / "meta.json"), "older");
}

TEST_F(Snapshots, BusyVMsAreRefusedByTheirOperationOrState) {
    dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));
    // The slow save keeps the first snapshot busy long enough for a second request to meet it.
    vz::testing::setLatency("saveState", std::chrono::nanoseconds(400ms));
    auto first = dispatch::spawn(dispatch::Queue::main(),
                                 runtime_.takeSnapshot(config_, "first", "", true, UUID::random()));
    // The spawned task has to claim the operation first; asking earlier could find the VM free.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return runtime_.exclusiveOperation(config_.id).has_value(); },
                                           std::chrono::nanoseconds(5s)));
    EXPECT_EQ(refusal(false), "Test VM is taking a snapshot. Try again when that has finished.");
    // The first snapshot must end before the next step, or its operation could still be the reason
    // given.
    dispatch::runUntilReady(first, std::chrono::nanoseconds(20s));
    vz::testing::setLatency("saveState", std::chrono::nanoseconds(0));

    // With no operation left, the refusal has to come from the VM's state.
    runtime_.markStopping(config_.id);
    EXPECT_EQ(refusal(false), "Test VM is stopping. Take the snapshot when it's running, or after it has stopped.");
}

TEST_F(Snapshots, ACancelDuringTheSaveLeavesNoStagingAndTheVMRunning) {
    dispatch::runUntilReady(runtime_.start(config_), std::chrono::nanoseconds(20s));
    // The test picks the id itself, so it can watch the staging folder while the snapshot is being
    // taken.
    const UUID id = UUID::random();
    vz::testing::setLatency("saveState", std::chrono::nanoseconds(300ms));
    auto snapshot = dispatch::spawn(dispatch::Queue::main(), runtime_.takeSnapshot(config_, "x", "", true, id));
    // Cancelled while the memory state is written; the save itself runs on.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return fs::exists(store_->snapshotStagingDirectory(config_, id)); }, std::chrono::nanoseconds(5s)));
    snapshot.cancel();
    EXPECT_THROW(dispatch::runUntilReady(snapshot, std::chrono::nanoseconds(20s)), std::exception);
    EXPECT_FALSE(fs::exists(store_->snapshotStagingDirectory(config_, id)));
    EXPECT_FALSE(fs::exists(store_->snapshotDirectory(config_, id)));
    // A claim left behind would make later operations on this VM be refused as busy.
    EXPECT_FALSE(runtime_.exclusiveOperation(config_.id));
    EXPECT_EQ(runtime_.handle(config_.id)->state(), VMRuntimeState::running);
    // The handle's state and the machine's own are checked separately, since one could say running
    // while the other stayed paused.
    EXPECT_EQ(runtime_.handle(config_.id)->machine->state(), vz::VirtualMachineState::running);
}

}  // namespace
}  // namespace corvane::runtime
