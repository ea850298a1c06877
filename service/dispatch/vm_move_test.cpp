/*
 * Tests a VM move at two levels: admitAndMoveVM, which refuses or admits a request and records it,
 * and handleMigrateVM, which first finds the destination and measures the bundle. The fixture's
 * callbacks read its own fields, so a test sets a field, runs a move and reads the resulting
 * records from changes_. No bundle is really moved, because moveBundle is a coroutine that counts
 * or captures the request and returns a small JSON answer. The handleMigrateVM tests copy the
 * fixture's context into their own, so their records land in the same changes_.
 */
#include "service/dispatch/vm_move.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "models/storage/storage_location.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "service/core/control_server.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/operation_store.h"
#include "service/core/service_error.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;

// The callbacks capture this and read the fields when called, so a field changed between two moves
// takes effect at the next one. The order of the members matters: updates_ is built on store_ and
// has to come after it, and home_ is constructed first and destroyed last.
class VMMove : public ::testing::Test {
protected:
    VMMove() {
        request_.vm.config.id = UUID::random();
        request_.vm.config.name = "dev";
        // The last component of this path is what a record's detail shows: "To Fast".
        request_.destination = "/Volumes/Fast";
        // Copies the record at each change, so changes_ holds the successive states in order and
        // not just the final one.
        store_.setOnChange([this](const DurableOperationRecord& record) { changes_.push_back(record); });
        context_.updates = &updates_;
        context_.isRunning = [this](const std::string&) { return running_; };
        context_.consoleSession = [this] { return session_; };
        context_.moveBundle = [this](const VMMoveRequest&) -> asio::awaitable<Json> {
            // Counted before the throw below, so a mover that fails counts as entered too.
            ++moves_;
            if (moveError_) throw ServiceError::usage(*moveError_);
            co_return Json{{"moved", true}};
        };
    }
    Json move() { return dispatch::runUntilReady(admitAndMoveVM(context_, request_), 20s); }
    // Gives the error text, or "(no error)" when the move succeeds, so a missing refusal shows up
    // as a plain string mismatch. Exceptions other than ServiceError pass through and fail the
    // test.
    std::string refusal() {
        try {
            (void)move();
        } catch (const ServiceError& error) {
            return error.what();
        }
        return "(no error)";
    }

    testing::TempHome home_;
    OperationStore store_;
    OperationUpdates updates_{store_};
    VMMoveContext context_;
    VMMoveRequest request_;
    std::vector<DurableOperationRecord> changes_;
    bool running_ = false;
    // Empty when nothing stands in the way of restoring a session; otherwise the reason, which
    // becomes the start of the refusal's sentence.
    std::optional<std::string> session_;
    std::optional<std::string> moveError_;
    int moves_ = 0;
};

TEST_F(VMMove, RefusalsLeaveNoRecord) {
    // One byte short: 10,700,000,000 needed against 10,699,999,999 available. The message counts
    // in decimal units, hence 10.7 GB.
    request_.bundleBytes = 10'700'000'000;
    request_.availableBytes = 10'699'999'999;
    EXPECT_EQ(refusal(), "Not enough free space at the destination (10.7 GB needed).");
    running_ = true;
    request_.availableBytes = request_.bundleBytes;  // exactly enough passes
    EXPECT_EQ(refusal(), "Stop the VM before moving it, or use warm migration.");
    // running_ is still true here: a warm request gets past the refusal to move a running VM, and
    // the console session decides next.
    request_.warm = true;
    session_ = "This Mac's screen is locked";
    EXPECT_EQ(refusal(), "This Mac's screen is locked, and a warm move ends by restoring the VM's session, which "
                         "macOS only allows while you're logged in at the Mac and it's unlocked. Unlock it and try "
                         "again, or stop the VM and move it cold.");
    // changes_ and moves_ are not reset between the three refusals, so these two checks cover all
    // of them.
    EXPECT_TRUE(changes_.empty());
    EXPECT_EQ(moves_, 0);
}

TEST_F(VMMove, TheRecordFollowsTheMove) {
    // The request carries neither size here, and the move is admitted without them.
    EXPECT_EQ(move(), (Json{{"moved", true}}));
    // Two changes exactly: the record opens as running and closes in its final state.
    ASSERT_EQ(changes_.size(), 2u);
    EXPECT_EQ(changes_[0].title, "Move VM");
    EXPECT_EQ(changes_[0].kind, DurableOperationKind::migrate);
    EXPECT_EQ(changes_[0].state, DurableOperationState::running);
    EXPECT_EQ(changes_[0].detail, "To Fast");
    EXPECT_EQ(changes_[0].origin, TaskOrigin::gui);
    EXPECT_EQ(changes_[1].state, DurableOperationState::completed);
    EXPECT_EQ(changes_[1].detail, "To Fast");
    EXPECT_EQ(changes_[1].fractionCompleted, 1.0);

    // A stopped VM moves warm without a session test; a failing mover.
    changes_.clear();
    request_.warm = true;
    session_ = "Nobody is logged in at this Mac";
    moveError_ = "Couldn't copy disk.img: the volume is full.";
    // The mover's error reaches the caller unchanged as well as being recorded.
    EXPECT_EQ(refusal(), *moveError_);
    ASSERT_EQ(changes_.size(), 2u);
    EXPECT_EQ(changes_[0].title, "Move VM (warm)");
    EXPECT_EQ(changes_[1].state, DurableOperationState::failed);
    // A failure replaces the destination in the detail, while a completed move keeps it; the
    // mover's own text goes to errorMessage.
    EXPECT_EQ(changes_[1].detail, "Failed");
    EXPECT_EQ(changes_[1].errorMessage, *moveError_);
}

TEST_F(VMMove, TheFirstHalfFindsTheDestinationAndMeasuresTheBundleOnlyWhenTheVolumeReportsSpace) {
    namespace fs = std::filesystem;
    request_.vm.bundle = home_.home() / "VMs/dev.corvane";
    fs::create_directories(request_.vm.bundle / "snapshots/A");
    // 1000 bytes here and 234 two folders down make 1234. A sum that skipped subfolders would stop
    // at 1000.
    platform::writeFileAtomically(request_.vm.bundle / "disk.img", std::string(1000, 'x'));
    platform::writeFileAtomically(request_.vm.bundle / "snapshots/A/meta.json", std::string(234, 'y'));
    fs::create_symlink("/etc/hostname", request_.vm.bundle / "link");  // a link counts as nothing

    StorageLocation fast;
    fast.id = UUID::random();
    fast.name = "Fast";
    fast.url = home_.home() / "Fast";
    // Captured by reference below, so each assignment changes what the next call reports. Empty
    // means the volume gives no figure.
    std::optional<std::int64_t> capacity;
    std::optional<VMMoveRequest> moved;
    VMMigrateContext context;
    context.scan = [this] { return std::optional(std::vector<LibraryItem>{request_.vm}); };
    context.locations = [&] {
        StorageLocationRegistry registry;
        registry.locations = {fast};
        registry.defaultLocationID = fast.id;
        return registry;
    };
    // The folder is checked inside the callback, so each request that asks for space proves it
    // asks about the location's own folder.
    context.availableCapacity = [&](const fs::path& folder) {
        EXPECT_EQ(folder, fast.url);
        return capacity;
    };
    // The copy keeps the pointer to the fixture's updates_ and the callbacks that read its fields.
    // It has to come before moveBundle is replaced, or it would overwrite the replacement.
    context.move = context_;
    context.move.moveBundle = [&](const VMMoveRequest& request) -> asio::awaitable<Json> {
        // Keeping the whole request shows which sizes were filled in before the mover was reached.
        moved = request;
        co_return Json{{"state", "moved"}};
    };
    const auto migrate = [&](const std::string& location) {
        return dispatch::runUntilReady(handleMigrateVM(context, "dev", location, false), 20s);
    };
    // Hides the fixture's refusal(), which would call admitAndMoveVM directly and skip the lookup
    // and the measurement.
    const auto refusal = [&](const std::string& location) {
        try {
            (void)migrate(location);
        } catch (const ServiceError& error) {
            return std::string(error.what());
        }
        return std::string("(no error)");
    };

    // A random ID matches nothing, and "Fast" is the name of a location that exists: a location is
    // chosen by its ID, not by its name.
    for (const std::string& unknown : {UUID::random().string(), std::string("Fast")})
        EXPECT_EQ(refusal(unknown), "Unknown destination storage location.");

    EXPECT_EQ(migrate(fast.id.string()), (Json{{"state", "moved"}}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->destination, fast.url);
    EXPECT_EQ(moved->bundleBytes, std::nullopt) << "no capacity, no measurement";
    EXPECT_EQ(changes_.back().detail, "To Fast");

    // Without the reset, the request captured by the first call would satisfy the assertion below
    // even if the mover weren't reached again.
    moved.reset();
    capacity = 1234;
    EXPECT_EQ(migrate(fast.id.string()), (Json{{"state", "moved"}}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->bundleBytes, 1234);
    EXPECT_EQ(moved->availableBytes, 1234);
    // The limit is inclusive: 1234 free bytes were enough for 1234 above, and 1233 are refused.
    capacity = 1233;
    EXPECT_EQ(refusal(fast.id.string()),
              "Not enough free space at the destination (" + platform::formatByteCount(1234) + " needed).");

    // Without the bundle mover nothing is looked at.
    context.move.moveBundle = nullptr;
    // "Fast" was an unknown location above, so getting this message instead shows that the mover
    // is checked before the location.
    EXPECT_EQ(refusal("Fast"), notAvailableYetMessage("migrateVM"));
}

TEST_F(VMMove, AVMAlreadyInTheLocationIsMigratedAtOnceAndATemplateGoesToTheTemplatesFolder) {
    namespace fs = std::filesystem;
    StorageLocation home;
    home.id = UUID::random();
    home.name = "VMs";
    home.url = home_.home() / "VMs";
    StorageLocation fast;
    fast.id = UUID::random();
    fast.name = "Fast";
    fast.url = home_.home() / "Fast";
    request_.vm.bundle = home.url / "dev.corvane";
    fs::create_directories(request_.vm.bundle);

    std::vector<VMMoveRequest> moved;
    // Records each folder whose free space is asked for, so an empty list means the request ended
    // before that step. The callback reports no capacity, which keeps the bundle's size out of
    // this test.
    std::vector<fs::path> measuredAt;
    VMMigrateContext context;
    context.scan = [this] { return std::optional(std::vector<LibraryItem>{request_.vm}); };
    context.locations = [&] {
        StorageLocationRegistry registry;
        registry.locations = {home, fast};
        registry.defaultLocationID = home.id;
        return registry;
    };
    context.availableCapacity = [&](const fs::path& folder) {
        measuredAt.push_back(folder);
        return std::optional<std::int64_t>();
    };
    context.move = context_;
    context.move.moveBundle = [&](const VMMoveRequest& request) -> asio::awaitable<Json> {
        moved.push_back(request);
        co_return Json{{"state", "moved"}};
    };
    const auto migrate = [&](const UUID& location) {
        // The last argument asks for a warm move, which gives the record its "(warm)" title.
        // running_ stays false, so no console session is needed.
        return dispatch::runUntilReady(handleMigrateVM(context, "dev", location.string(), true), 20s);
    };

    // Into its own location: the bundle as it is, nothing moved or recorded.
    const Json same = migrate(home.id);
    // "migrated" is the handler's own answer and "moved" is the mover's, so the state tells which
    // path was taken.
    EXPECT_EQ(same["state"], "migrated");
    EXPECT_EQ(same["vmID"], request_.vm.config.id.string());
    EXPECT_EQ(same["bundlePath"], request_.vm.bundle.string());
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(measuredAt.empty());
    EXPECT_TRUE(changes_.empty());

    // A template in the location's Templates folder lies in that location too.
    request_.vm.config.isTemplate = true;
    request_.vm.bundle = home.url / "Templates/dev.corvane";
    fs::create_directories(request_.vm.bundle);
    EXPECT_EQ(migrate(home.id)["bundlePath"], request_.vm.bundle.string());
    EXPECT_TRUE(changes_.empty());

    // Elsewhere, a template's folder is the destination's Templates folder,
    // made before its space is read; the record names the location's folder.
    EXPECT_EQ(migrate(fast.id), (Json{{"state", "moved"}}));
    EXPECT_TRUE(fs::is_directory(fast.url / "Templates"));
    // One entry after three requests: the two into the VM's own location asked for no space.
    ASSERT_EQ(measuredAt.size(), 1u);
    EXPECT_EQ(measuredAt[0], fast.url / "Templates");
    ASSERT_EQ(moved.size(), 1u);
    // The request keeps the location's folder, and moveDestinationFolder adds "Templates" for a
    // template. That is why the detail can say "To Fast".
    EXPECT_EQ(moved[0].destination, fast.url);
    EXPECT_EQ(moveDestinationFolder(moved[0]), fast.url / "Templates");
    ASSERT_FALSE(changes_.empty());
    EXPECT_EQ(changes_.front().detail, "To Fast");
    EXPECT_EQ(changes_.front().title, "Move VM (warm)");

    // A destination folder that can't be made ends the request with the file
    // system's error, before any record.
    changes_.clear();
    request_.vm.config.isTemplate = false;
    request_.vm.bundle = home.url / "dev.corvane";
    // A regular file at the location's path makes creating the folder there fail.
    fs::remove_all(fast.url);
    platform::writeFileAtomically(fast.url, "a file where the folder would be");
    EXPECT_THROW((void)migrate(fast.id), platform::Error);
    EXPECT_TRUE(changes_.empty());
}

}  // namespace
}  // namespace corvane::service
