// Moves between storage locations through the service as `CorvaneService
// serve` assembles it: a cold move with its task and the old bundle in the
// Trash, a move into the VM's own location, a template into the
// destination's Templates folder, the refusals and failures of warm moves
// of a running VM, a Trash that refuses, and a sparse disk that costs only
// its data.
#include "service/main/service_assembly.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/console_session.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/trash.h"
#include "platform/foundation/volume_capacity.h"
#include "protocol/requests/corvane_request.h"
#include "service/library/bundle_mover.h"
#include "service/main/test_support.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace snapshot_testing;
using K = RequestKind;
using State = DurableOperationState;

// Each test arranges files and overrides, calls serve(), sends a migrateVM request through
// migrate() and then checks four things against each other: the reply, the folders on disk, the
// task history and, for the cold move, the event list. The constructor registers "Fast" as a
// second location, so it is there before serve() runs. VMs and the fake runner's record are
// likewise made before serve(). The failure tests check both ends of the move, because a refused
// move must leave the source bundle in place and the destination empty.
class MigrateAssemblyTest : public main_testing::AssembledSnapshotTest {
protected:
    MigrateAssemblyTest() : AssembledSnapshotTest("boot disk") {
        fast_ = main_testing::addStorageLocation("Fast", home_.home() / "Fast");
    }
    // Both overrides are set through free functions rather than on the fixture, so they would
    // outlast the test that set them. Clearing them here also covers a test that returned early
    // from a failed ASSERT.
    ~MigrateAssemblyTest() override {
        platform::trash_testing::setTrashFailure(std::nullopt);
        platform::volume_testing::setCapacityOverride(std::nullopt);
    }

    // `vm` may be the VM's name or its id as text; the tests use both.
    CorvaneResponse migrate(const std::string& vm, const UUID& location, bool warm) {
        return run(CorvaneRequest::make<K::migrateVM>({vm, location.string(), warm}));
    }
    // A refused response is recorded as a non-fatal failure and the test goes on. Without result
    // data the value returned is a null Json.
    static Json payloadOf(const CorvaneResponse& response) {
        EXPECT_TRUE(response.ok) << response.error.value_or("");
        return response.resultData ? parseJSON(response.resultData->data) : Json();
    }
    // Filtering by kind keeps the counts below independent of other tasks in the history. The
    // order is that of history().
    std::vector<DurableOperationRecord> moves() const {
        std::vector<DurableOperationRecord> records;
        for (const auto& record : history())
            if (record.kind == DurableOperationKind::migrate) records.push_back(record);
        return records;
    }
    // Tests compare two of these counts instead of expecting an absolute number, since start-up
    // may add events of its own.
    std::size_t listEvents() const {
        std::size_t count = 0;
        for (const auto& event : server_->xpcEndpoint()->events().recentEvents())
            count += event.kind == "vmListChanged";
        return count;
    }
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> names;
        std::error_code error;
        // With the error_code form a folder that doesn't exist gives an empty list instead of
        // throwing, so an empty result means "nothing there" and not "the folder exists".
        for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted before tests compare
        // them with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path trashed(const std::string& name) const { return home_.home() / ".local/share/Trash/files" / name; }

    StorageLocation fast_;
};

TEST_F(MigrateAssemblyTest, AColdMoveLeavesOneBundleInTheDestinationAndTheOldOneInTheTrash) {
    serve();
    // Taken after serve(), so that only events of the move itself count towards the one expected
    // below.
    const std::size_t eventsBefore = listEvents();
    const Json reply = payloadOf(migrate("dev", fast_.id, false));
    const fs::path moved = fast_.url / "dev.corvane";
    // The whole object is compared, so an additional key in the reply would fail here too.
    EXPECT_EQ(reply, (Json{{"state", "migrated"}, {"vmID", vm_.config.id.string()}, {"bundlePath", moved.string()}}));
    EXPECT_EQ(entries(fast_.url), (std::vector<std::string>{"dev.corvane"}));
    EXPECT_EQ(platform::tryReadFile(moved / "disk.img"), "boot disk");
    EXPECT_FALSE(fs::exists(moved / kMoveMarkerName));
    EXPECT_FALSE(fs::exists(vm_.bundleURL));
    EXPECT_TRUE(fs::exists(trashed("dev.corvane") / "config.json"));
    EXPECT_EQ(listEvents(), eventsBefore + 1);

    const auto records = moves();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state, State::completed);
    EXPECT_EQ(records[0].title, "Move VM");
    EXPECT_EQ(records[0].detail, "To Fast");
    EXPECT_EQ(records[0].fractionCompleted, 1.0);
    EXPECT_EQ(records[0].origin, TaskOrigin::cli);
    EXPECT_EQ(records[0].vmName, "dev");

    // Into the location it is in now: the same bundle, no task.
    const Json again = payloadOf(migrate(vm_.config.id.string(), fast_.id, false));
    EXPECT_EQ(again["bundlePath"], moved.string());
    EXPECT_EQ(moves().size(), 1u);

    // An unknown location.
    const CorvaneResponse unknown = migrate("dev", UUID::random(), false);
    // The error is optional: a move that wrongly succeeded has none, and that compares unequal to
    // the text.
    EXPECT_EQ(unknown.error, "Unknown destination storage location.");
    EXPECT_TRUE(fs::exists(moved / "config.json"));
}

TEST_F(MigrateAssemblyTest, ATemplateMovesIntoTheDestinationsTemplatesFolder) {
    const VMItem base = makeVM("base", Json{{"isTemplate", true}});
    serve();  // start-up puts the template into its location's Templates folder
    const Json reply = payloadOf(migrate("base", fast_.id, false));
    EXPECT_EQ(reply["bundlePath"], (fast_.url / "Templates/base.corvane").string());
    EXPECT_TRUE(fs::exists(fast_.url / "Templates/base.corvane/config.json"));
    // Only the top level is listed, so this shows that the bundle was not put beside the Templates
    // folder.
    EXPECT_EQ(entries(fast_.url), (std::vector<std::string>{"Templates"}));
    EXPECT_EQ(moves().back().detail, "To Fast");
    (void)base;
}

TEST_F(MigrateAssemblyTest, ARunningVMMovesWarmOnlyWithAnUnlockedScreenAndARunnerThatLetsGo) {
    // "linger" matters only to the last request of this test; the two before it are refused for
    // other reasons.
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json{{"suspend", {{"linger", true}}}});
    ASSERT_TRUE(runner_->record());
    serve();

    EXPECT_EQ(migrate("dev", fast_.id, false).error, "Stop the VM before moving it, or use warm migration.");
    {
        // The locked state lasts until the end of this block. If it reached further, the next warm
        // move would be refused for the screen and never get to the runner.
        const platform::ScopedConsoleSession locked(platform::ConsoleSessionState::locked);
        EXPECT_EQ(migrate("dev", fast_.id, true).error,
                  "This Mac's screen is locked, and a warm move ends by restoring the VM's session, which macOS only "
                  "allows while you're logged in at the Mac and it's unlocked. Unlock it and try again, or stop the "
                  "VM and move it cold.");
    }
    EXPECT_TRUE(moves().empty()) << "a refused move leaves no task";

    // The runner answers the suspend but stays: after 15 s the move gives up
    // before anything was copied.
    const CorvaneResponse held = migrate("dev", fast_.id, true);
    EXPECT_EQ(held.error, "The VM did not release its files after suspending; aborting the move.");
    EXPECT_TRUE(entries(fast_.url).empty()) << "no work folder";
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "config.json"));
    EXPECT_TRUE(fs::exists(vm_.bundleURL / "state.vzsave")) << "the runner was told to suspend, and saved its state in place";
    // Three requests were made and only the last became a task. The ASSERT also guards the
    // indexing below.
    ASSERT_EQ(moves().size(), 1u);
    EXPECT_EQ(moves()[0].state, State::failed);
    EXPECT_EQ(moves()[0].detail, "Failed");
    EXPECT_EQ(moves()[0].title, "Move VM (warm)");
    // The task's detail is just "Failed"; the full sentence is kept in errorMessage and is the
    // same one the caller got.
    EXPECT_EQ(moves()[0].errorMessage, held.error);
}

TEST_F(MigrateAssemblyTest, AWarmMoveWhoseRestartFailsLeavesTheSavedStateAtTheNewPlace) {
    // Without "linger" this runner lets go after the suspend, so the move gets past the point
    // where the previous test stops.
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json::object());
    ASSERT_TRUE(runner_->record());
    serve();
    // This test program's folder holds no runner, so the start at the new
    // place fails.
    const CorvaneResponse response = migrate("dev", fast_.id, true);
    const std::string error = response.error.value_or("");
    const std::string opening = "\"dev\" was moved to " + fast_.url.string() + ", but couldn't be resumed there: ";
    const std::string closing = " Its saved state is intact — start it from the library.";
    // The reason between opening and closing is not fixed, but it must not be empty. The check
    // also keeps the subtraction below from wrapping around on a short error.
    ASSERT_GT(error.size(), opening.size() + closing.size()) << error;
    EXPECT_EQ(error.substr(0, opening.size()), opening);
    EXPECT_EQ(error.substr(error.size() - closing.size()), closing);
    EXPECT_EQ(platform::tryReadFile(fast_.url / "dev.corvane/state.vzsave"), "fake saved state");
    // A failed restart doesn't undo the move: the VM stays at the destination although its task
    // ends as failed.
    EXPECT_FALSE(fs::exists(vm_.bundleURL));
    EXPECT_EQ(moves().back().state, State::failed);
}

TEST_F(MigrateAssemblyTest, AnOldBundleTheTrashRefusesKeepsTheVMWhereItWas) {
    serve();
    platform::trash_testing::setTrashFailure(EACCES);
    const CorvaneResponse response = migrate("dev", fast_.id, false);
    EXPECT_EQ(response.error, "\"dev.corvane\" couldn't be moved to the Trash.");
    // Neither a finished copy nor a work folder may remain, or two folders would hold the same VM.
    EXPECT_TRUE(entries(fast_.url).empty());
    EXPECT_EQ(platform::tryReadFile(vm_.bundleURL / "disk.img"), "boot disk");
    EXPECT_FALSE(fs::exists(vm_.bundleURL / kMoveMarkerName));
    ASSERT_EQ(moves().size(), 1u);
    EXPECT_EQ(moves()[0].state, State::failed);
    EXPECT_EQ(moves()[0].errorMessage, response.error);
}

// A 64 GiB disk holding 512 MiB: the free-space test counts its 64 GiB,
// the copy writes its 512 MiB of data and keeps the rest a hole.
TEST_F(MigrateAssemblyTest, AColdMoveOfASparseDiskWritesOnlyItsData) {
    constexpr std::uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;
    const fs::path disk = vm_.bundleURL / "disk.img";
    {
        FILE* file = std::fopen(disk.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::string block(kMiB, '\x6b');
        // Eight stretches of 64 MiB spread over the disk.
        for (int stretch = 0; stretch < 8; ++stretch) {
            // Seeking past the end leaves a hole. The stretches start at 0, 8, 16 and so on up to
            // 56 GiB, and 8 times 64 MiB makes the 512 MiB of data.
            ASSERT_EQ(::fseeko(file, static_cast<off_t>(stretch * 8 * kGiB), SEEK_SET), 0);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
        }
        // The last stretch ends at 56 GiB + 64 MiB; this extends the length to 64 GiB with one
        // more hole.
        ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(64 * kGiB)), 0);
        std::fclose(file);
    }
    serve();

    // One byte less than the disk's length. 64 GiB is 68,719,476,736 bytes, which the message
    // below gives in decimal units as 68.7 GB.
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(64 * kGiB - 1));
    const CorvaneResponse refused = migrate("dev", fast_.id, false);
    // The sparse disk counts with its whole length.
    EXPECT_EQ(refused.error, "Not enough free space at the destination (68.7 GB needed).");

    // One GiB more than the disk's length, which leaves room for the bundle's other files.
    platform::volume_testing::setCapacityOverride(std::optional<std::int64_t>(65 * kGiB));
    // The counter keeps running, so the copy's share is the difference between two readings.
    const std::uint64_t writtenBefore = platform::file_copy_testing::bytesWritten();
    const Json reply = payloadOf(migrate("dev", fast_.id, false));
    const std::uint64_t written = platform::file_copy_testing::bytesWritten() - writtenBefore;
    const fs::path moved = fast_.url / "dev.corvane/disk.img";
    EXPECT_EQ(reply["bundlePath"], (fast_.url / "dev.corvane").string());
    EXPECT_EQ(fs::file_size(moved), 64 * kGiB);
    EXPECT_GE(written, 512 * kMiB);
    // The 1 MiB above the data leaves room for small files such as config.json, but not for
    // filling even a part of the holes beyond that.
    EXPECT_LT(written, 513 * kMiB) << "only the data extents were written";
    // The length above is still 64 GiB, so this shows that the holes are holes at the destination
    // as well, with 8 MiB allowed beyond the data.
    EXPECT_LT(platform::allocatedSize(moved), 520 * kMiB);
}

}  // namespace
}  // namespace corvane::service
