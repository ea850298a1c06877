// The revert of a snapshot through the service as `CorvaneService serve`
// assembles it: a running VM powered off through the lifecycle request's
// own path, its files swapped, its state and snapshot list announced; and
// the restart of a service that an earlier run left in the middle of
// reverts, which settles their tasks from what the bundles hold.
#include "service/main/service_assembly.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "protocol/requests/corvane_request.h"
#include "service/core/request_origin.h"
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

// The pid of a process that has ended.
pid_t endedPid() {
    // The child exits at once and waitpid reaps it, so the pid that comes back belongs to no
    // process, not even a zombie. Without the wait the ended child would keep its entry in the
    // process table and could still be found by its pid.
    const pid_t child = ::fork();
    // _exit, not exit: the child holds copies of the test's stdio buffers and exit handlers and
    // must neither flush nor run them.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class RevertAssemblyTest : public main_testing::AssembledSnapshotTest {
protected:
    RevertAssemblyTest() : AssembledSnapshotTest("disk before") {}

    // The events the server published for the VM, by kind and state.
    std::vector<std::pair<std::string, std::string>> events() const {
        // An event may name the VM by id or by name, so both match. The order of recentEvents is
        // kept, which lets callers compare positions, and an event without a state gets an empty
        // string. server_ must be set, so this is for use after serve().
        std::vector<std::pair<std::string, std::string>> seen;
        for (const auto& event : server_->xpcEndpoint()->events().recentEvents())
            if (event.vmID == vm_.config.id.string() || event.vmID == vm_.config.name)
                if (event.kind == "vmStateChanged" || event.kind == "snapshotListChanged")
                    seen.emplace_back(event.kind, event.state.value_or(""));
        return seen;
    }
    std::optional<DurableOperationRecord> finished(DurableOperationKind kind) const {
        // Walks the history from its end, so the last entry of the kind wins. The record's state
        // is not looked at; the caller checks it.
        const auto records = history();
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->kind == kind) return *it;
        return std::nullopt;
    }
};

TEST_F(RevertAssemblyTest, ARunningVMIsPoweredOffRevertedAndAnnounced) {
    // Captured before the disk is overwritten: the snapshot has to hold "disk before", or the
    // check of disk.img after the revert could not tell a restored disk from an untouched one.
    const ServiceSnapshot before = ServiceSnapshotStore{}.capture(vm_, "before", "", false, UUID::random().string());
    platform::writeFileAtomically(vm_.bundleURL / "disk.img", "disk after");
    // The running VM is set up before the service starts, so the revert meets a VM it has to power
    // off first.
    runner_ = std::make_unique<FakeRunner>(home_.home(), vm_, Json{{"state", "running"}});
    ASSERT_TRUE(runner_->record());
    serve();

    const CorvaneResponse response = run(CorvaneRequest::make<K::revertSnapshot>({"dev", "before", true}));
    ASSERT_TRUE(response.ok) << response.error.value_or("");
    const Json reply = parseJSON(response.resultData->data);
    EXPECT_EQ(reply["state"], "stopped");
    EXPECT_EQ(reply["snapshotID"], before.id);
    EXPECT_EQ(reply["snapshot"]["name"], "before");
    EXPECT_FALSE(reply["snapshot"].contains("capturedConfig"));
    EXPECT_EQ(reply["warning"], "\"before\" is a disk-only snapshot with no memory state to resume, so \"dev\" was "
                                "left stopped. Start it to boot from the restored disk.");
    EXPECT_FALSE(reply.contains("runner"));

    EXPECT_TRUE(runner_->ended()) << "powered off";
    EXPECT_EQ(platform::tryReadFile(vm_.bundleURL / "disk.img"), "disk before");
    // The staging folder, the files set aside and the journal must all be gone after a revert that
    // succeeded.
    for (const char* entry : {".restore-tmp", ".restore-aside", ".restore-in-progress"})
        EXPECT_FALSE(fs::exists(vm_.bundleURL / entry)) << entry;
    const auto seen = events();
    // Gives the index of the first matching event, or seen.size() if there is none. With
    // reverting, snapshotListChanged and stopped seen in that order, reverting is at 0, stopped at
    // 2, and a missing event would be at 3.
    const auto at = [&](const std::pair<std::string, std::string>& event) {
        return std::find(seen.begin(), seen.end(), event) - seen.begin();
    };
    const std::pair<std::string, std::string> reverting{"vmStateChanged", "reverting"};
    const std::pair<std::string, std::string> stopped{"vmStateChanged", "stopped"};
    const std::pair<std::string, std::string> listChanged{"snapshotListChanged", ""};
    // Presence is asserted before order: a missing "stopped" would sit at seen.size() and let the
    // order check below pass.
    ASSERT_LT(at(reverting), static_cast<long>(seen.size()));
    ASSERT_LT(at(stopped), static_cast<long>(seen.size()));
    ASSERT_LT(at(listChanged), static_cast<long>(seen.size()));
    EXPECT_LT(at(reverting), at(stopped));

    const auto record = finished(DurableOperationKind::snapshotRevert);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, State::completed);
    EXPECT_EQ(record->title, "Restore \"dev\"");
    // The suffix marks a revert that found the VM running; a stopped VM's task reads just To
    // snapshot "before".
    EXPECT_EQ(record->detail, "To snapshot \"before\" (running VM)");
    EXPECT_EQ(record->origin, TaskOrigin::cli);

    // A second VM reading this one's disk keeps it from being reverted.
    (void)makeVM("web", Json{{"bootDiskLayers",
                              {{"bases", Json::array({{{"vmID", vm_.config.id.string()}, {"fileName", "b.asif"}}})},
                               {"overlayFileName", "overlay-1.asif"},
                               {"parentVMID", vm_.config.id.string()}}}});
    // The first revert left "dev" stopped, and the same snapshot was just restored without
    // trouble, so the clone is what makes this request fail.
    const CorvaneResponse refused = run(CorvaneRequest::make<K::revertSnapshot>({"dev", "before", false}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "\"web\" is a linked clone of \"dev\" and read its disk, so it can't be reverted. Delete it first.");
}

// Reverts an earlier run left open: one committed, one swapping, one staged.
// The restart's scan and outcome query leave each bundle whole and settle
// each task with what became of it.
TEST_F(RevertAssemblyTest, TheRestartSettlesRevertsAnEarlierRunLeftOpen) {
    // The journal, aside and staged fields say how the bundle is left behind; the rest is what the
    // restart must make of it.
    struct Case {
        std::string name;
        Json journal;  // null: none
        bool aside;
        bool staged;
        State state;
        std::string detail;
        std::optional<std::string> errorMessage;
        std::string disk;
    };
    const std::string undone =
        "CorvaneService restarted during the restore, so it was undone and the VM is as it was before. Revert "
        "again to restore the snapshot.";
    const pid_t gone = endedPid();
    // The first two bundles both have files aside, a staging folder and a journal, so the
    // committed flag decides: true keeps "new disk" and completes the task, false brings "old
    // disk" back from the aside folder and fails it. Without a journal the disk was never touched,
    // and only the staging folder has to go.
    const std::vector<Case> cases = {
        {"committed", Json{{"pid", gone}, {"added", Json::array()}, {"committed", true}}, true, true,
         State::completed, "Restored; CorvaneService restarted before it reported back", std::nullopt, "new disk"},
        {"swapping", Json{{"pid", gone}, {"added", Json::array()}, {"committed", false}}, true, true, State::failed,
         "Interrupted", undone, "old disk"},
        {"staged", Json(), false, true, State::failed, "Interrupted", undone, "old disk"},
    };
    // Filled in the order of the cases, so left[i] belongs to cases[i].
    std::vector<std::pair<UUID, VMItem>> left;
    {
        // The block ends this store's life before serve() starts the service, as a restart would.
        OperationStore earlier;
        for (const Case& c : cases) {
            const VMItem vm = makeVM(c.name);
            const fs::path bundle = vm.bundleURL;
            // Committed: the new disk is in place and the old one aside;
            // swapping: the old disk went aside and the new one isn't in.
            if (c.aside) {
                fs::create_directories(bundle / ".restore-aside");
                platform::writeFileAtomically(bundle / ".restore-aside/disk.img", "old disk");
                // Only the committed case gets a new disk here. The staged case's null journal
                // never reaches value(), which would throw on it, because its aside flag is false.
                if (c.journal.value("committed", false)) platform::writeFileAtomically(bundle / "disk.img", "new disk");
            } else {
                platform::writeFileAtomically(bundle / "disk.img", "old disk");
            }
            if (c.staged) {
                fs::create_directories(bundle / ".restore-tmp");
                platform::writeFileAtomically(bundle / ".restore-tmp/efi-vars.bin", "staged");
            }
            if (!c.journal.is_null())
                platform::writeFileAtomically(bundle / ".restore-in-progress", c.journal.dump());
            DurableOperationRecord record;
            record.id = UUID::random();
            record.vmID = vm.config.id.string();
            record.kind = DurableOperationKind::snapshotRevert;
            // Left as running, the task looks unfinished to the restart, and its vmID leads to the
            // bundle that tells the outcome.
            record.state = State::running;
            record.title = "Restore \"" + c.name + "\"";
            record.detail = "To snapshot \"s\"";
            earlier.update(record);
            left.emplace_back(record.id, vm);
        }
        std::this_thread::sleep_for(5ms);
    }
    serve();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Read straight after serve() with no waiting, so the tasks must be settled by the time it
        // returns.
        const auto records = history();
        // Looked up by id, since all three tasks are of the same kind and finished() would return
        // just the last one.
        const auto record = std::find_if(records.begin(), records.end(),
                                         [&](const auto& r) { return r.id == left[i].first; });
        ASSERT_NE(record, records.end());
        EXPECT_EQ(record->state, c.state);
        EXPECT_EQ(record->detail, c.detail);
        EXPECT_EQ(record->errorMessage, c.errorMessage);
        const fs::path bundle = left[i].second.bundleURL;
        EXPECT_EQ(platform::tryReadFile(bundle / "disk.img"), c.disk);
        for (const char* entry : {".restore-tmp", ".restore-aside", ".restore-in-progress"})
            EXPECT_FALSE(fs::exists(bundle / entry)) << entry;
    }
}

}  // namespace
}  // namespace corvane::service
