// Snapshots and the task history end to end: the built CorvaneService runs
// from a copy of the installed tree under a temporary HOME and system root,
// the fake runner stands for a running VM's runner, and the library model as
// the program's assembly makes it (makeControlPlane, makeLibrary) drives
// them. The service accepts only the programs of its own tree, so this test
// program runs itself a second time from that tree, as its
// Contents/MacOS/Corvane, and that run does the library's part.
#include "app/main/app_assembly.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/controlplane/control_plane.h"
#include "app/foundation/event_subscriber.h"
#include "app/library/operation_progress.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library.h"
#include "app/main/service_refresh.h"
#include "app/testsupport/installed_copy.h"
#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/notifications/notifications.h"
#include "platform/testsupport/temp_home.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

// Both runs read these ids: the outer test writes them into the bundles and the run from the tree
// looks the same VMs up by them. They must stay valid UUIDs, since the result of UUID::parse is
// dereferenced unchecked.
const char* const kStoppedVM = "D0D0D0D0-0000-4000-8000-000000000001";
const char* const kRunningVM = "D0D0D0D0-0000-4000-8000-000000000002";

// A VM bundle "<name>.corvane" in the default storage location with its disk.
fs::path makeVM(const char* id, const std::string& name, const std::string& diskText)
{
    // The name decides the folder, so two VMs with one name would share a bundle: "dev" becomes
    // dev.corvane in the default location.
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / (name + ".corvane");
    writeVMBundle(bundle, name, Json::object(), *UUID::parse(id));
    platform::writeFileAtomically(bundle / "disk.img", diskText);
    return bundle;
}

std::string minuteText(std::time_t seconds)
{
    // localtime_r fills the caller's own struct instead of a shared static one. The text is in
    // local time, as the names it is compared with are expected to be.
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    // strftime returns the length it wrote, without the terminator, and that length bounds the
    // string. A text such as "2031-04-09 07:05" is 16 characters and fits the 32; one that did not
    // fit would give length 0 and an empty string.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local));
}

// ---- The service's side: the tree, the service, the runner, this program again

TEST(SnapshotEndToEnd, SnapshotsRevertTheTaskHistoryAndACancelReachTheRealService)
{
    // The program holds both tests, and they split on runsInsideCopy: this one skips inside the
    // tree and the child test skips outside it, so neither does the other's part.
    if (runsInsideCopy()) GTEST_SKIP() << "the run from the installed tree";
    corvane::testing::TempHome home;
    corvane::testing::TempDir tree;
    const InstalledCopy copy =
        InstalledCopy(tree.path() / "Corvane.app").withService().withTools().withApplication();

    // This VM gets no fake-runner.json and no runner, which leaves it stopped. Its disk text is
    // what the later reverts and copies are recognised by.
    makeVM(kStoppedVM, "dev", "disk before");
    const fs::path busy = makeVM(kRunningVM, "busy", "busy disk");
    // The running VM's runner takes a minute over a snapshot, so a cancel
    // finds it at work.
    platform::writeFileAtomically(busy / "fake-runner.json",
                                  R"({"state": "running", "announce": false, "snapshot": {"delayMs": 120000}})");

    // The filter names the child test's suite, so the second run executes the library's part
    // against the service and the runner started here. Its outcome comes back through failure(),
    // which is empty when all went well.
    const auto run = runBesideServiceAndRunner(copy, CORVANE_FAKE_RUNNER, home.home(), *UUID::parse(kRunningVM), busy,
                                               "SnapshotEndToEndChild.*", home.home() / "library-run.txt");
    const auto failure = run.failure();
    EXPECT_FALSE(failure) << failure.value_or("");
}

// ---- The library's side, run from the tree ------------------------------------

struct LibraryRun {
    // The cell is made before the plane and the library because both are built around it. Members
    // are destroyed in reverse order, so the library goes first, then the plane, then the cell.
    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    std::shared_ptr<ControlPlane> plane;
    std::unique_ptr<VMLibrary> library;

    LibraryRun()
    {
        plane = makeControlPlane(cell);
        library = makeLibrary(plane, cell);
    }
    ~LibraryRun()
    {
        // Cleared while the library still exists: the plane shares the cell, and whatever looks
        // through it from here on finds null instead of a pointer to a destroyed library.
        cell->library = nullptr;
        plane->detach();
    }
    template <class T>
    T run(asio::awaitable<T> body)
    {
        // Blocks the test until the coroutine ends, within 120 seconds, and hands back its result.
        // It also serves coroutines without a result, since returning a void expression is
        // allowed.
        return dispatch::runUntilReady(std::move(body), 120s);
    }
    std::vector<std::string> snapshotNames(const UUID& vm) const
    {
        std::vector<std::string> names;
        // The record is dereferenced unchecked, so the VM must already be in the library. The
        // names keep the record's order, which the checks below expect to be newest first.
        const auto record = library->record(vm);
        for (const auto& snapshot : record->snapshots) names.push_back(snapshot.name);
        return names;
    }
    std::vector<TaskRecord> history()
    {
        // With no filter given this covers the tasks of both VMs, up to 100, so callers pick
        // theirs by VM or by task id.
        return run(library->activityHistory(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100))
            .tasks;
    }
};

TEST(SnapshotEndToEndChild, TheLibraryDrivesTheService)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "run by SnapshotEndToEnd from the installed tree";
    // Comes before the library is built and before HOME is read for the exports folder, so that
    // both work in the home the outer test prepared.
    adoptOuterHome();
    LibraryRun app;
    VMLibrary& library = *app.library;
    // The status is stored in the library first, because the assertion below reads reachability
    // and the last error from there and not from the reply.
    library.setServiceStatus(app.run(library.client().status(30)));
    ASSERT_TRUE(library.serviceStatus().isReachable) << library.serviceStatus().lastError.value_or("");
    app.run(library.reloadLibrary(true));
    const UUID dev = *UUID::parse(kStoppedVM);
    const UUID busy = *UUID::parse(kRunningVM);
    ASSERT_TRUE(library.record(dev));
    ASSERT_TRUE(library.record(busy));
    const fs::path bundle = *library.bundleURL(dev);

    // A snapshot, taken by the service from the stopped VM's bundle.
    ASSERT_TRUE(app.run(library.takeSnapshot(dev, "first", "before the update", SnapshotCaptureMode::diskOnly)));
    EXPECT_EQ(library.currentError(), std::nullopt);
    ASSERT_EQ(app.snapshotNames(dev), (std::vector<std::string>{"first"}));
    // A copy, not a reference: the record's list changes with the next snapshots, where this one
    // moves from index 0 to 1, while the revert, the export and the clone still need it.
    const runtime::Snapshot first = library.record(dev)->snapshots[0];
    EXPECT_EQ(first.notes, "before the update");
    EXPECT_TRUE(fs::exists(bundle / "snapshots" / first.id.string() / "disk.img"));
    // This checks the path alone; no picture has to exist there.
    EXPECT_EQ(library.snapshotScreenshotURL(dev, first.id), bundle / "snapshots" / first.id.string() / "screenshot.png");
    const auto taken = library.activeOperations().back();
    EXPECT_EQ(taken->detail(), "Snapshot created");

    // The revert, with the safety snapshot of the changed disk first.
    platform::writeFileAtomically(bundle / "disk.img", "disk after");
    // The safety snapshot's name carries the minute it was taken in, which may turn during the
    // revert. With a start at 10:59:59 and an end at 11:00:01, both "10:59" and "11:00" are
    // accepted.
    const std::time_t before = std::time(nullptr);
    app.run(library.revertSnapshot(first, false, true));
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(library.currentError(), std::nullopt);
    EXPECT_EQ(platform::tryReadFile(bundle / "disk.img"), "disk before");
    const auto names = app.snapshotNames(dev);
    ASSERT_EQ(names.size(), 2u);
    const bool safetyNamed = names[0] == "Before revert — " + minuteText(before) ||
                             names[0] == "Before revert — " + minuteText(after);
    EXPECT_TRUE(safetyNamed) << names[0];
    EXPECT_EQ(names[1], "first");
    const runtime::Snapshot safety = library.record(dev)->snapshots[0];
    EXPECT_EQ(safety.notes, "Automatic safety snapshot captured before reverting to “first”.");
    // Proves the order of the two steps: the safety snapshot holds "disk after", so it was taken
    // before the revert put "disk before" back.
    EXPECT_EQ(platform::tryReadFile(bundle / "snapshots" / safety.id.string() / "disk.img"), "disk after");
    EXPECT_EQ(library.activeOperations().back()->detail(), "Snapshot reverted");
    EXPECT_EQ(library.activeOperations().back()->title(), "Reverting snapshot");

    // The task history lists the three.
    {
        std::vector<std::pair<DurableOperationKind, DurableOperationState>> seen;
        for (const auto& task : app.history())
            if (task.vmID == dev) seen.emplace_back(task.kind, task.state);
        // Sorting frees the check from the order the history comes in. The two snapshot entries
        // are "first" and the safety snapshot, which counts as a task of its own beside the
        // revert.
        std::sort(seen.begin(), seen.end());
        using K = DurableOperationKind;
        using S = DurableOperationState;
        EXPECT_EQ(seen, (std::vector<std::pair<K, S>>{
                            {K::snapshot, S::completed}, {K::snapshot, S::completed}, {K::snapshotRevert, S::completed}}));
    }

    // A snapshot another client takes reaches the record through the
    // service's event and the refresh it asks for.
    {
        std::mutex lock;
        std::vector<notifications::NotificationRequest> delivered;
        // The callback holds references to lock and delivered, so this backend must be replaced
        // before the block ends. The callback and the reads below take the same lock.
        notifications::setNotificationBackend({[] { return true; }, [&](const notifications::NotificationRequest& r) {
                                                   std::lock_guard guard(lock);
                                                   delivered.push_back(r);
                                               }});
        // The loop runs on the main queue and so advances just while the test runs that queue,
        // which is why the waits here go through runMainLoopUntil.
        auto events = dispatch::spawn(dispatch::Queue::main(),
                                      library.runEventLoop(CorvaneEventSubscriber::create()));
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !library.taskCenter().tasks().empty(); }, 30s))
            << "the event loop seeds the task center first";
        // Sent through the client and not through takeSnapshot of the library, so the library
        // isn't told by its own call and has to learn of the snapshot from the event.
        const CorvaneResponse response = app.run(library.client().send(
            CorvaneRequest::make<RequestKind::takeSnapshot>(
                {kStoppedVM, "from the command line", "", SnapshotCaptureMode::diskOnly, std::nullopt}),
            300));
        ASSERT_TRUE(response.ok) << response.error.value_or("");
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return app.snapshotNames(dev).size() == 3; }, 30s));
        EXPECT_EQ(app.snapshotNames(dev).front(), "from the command line");
        // The ends of this VM's operations, the replayed ones too, are
        // announced once each while the application is in the background.
        EXPECT_TRUE(dispatch::runMainLoopUntil(
            [&] {
                std::lock_guard guard(lock);
                // Four ends are due: the snapshots "first", the safety one and "from the command
                // line", and the revert. A surplus one delivered by then fails the exact
                // comparison below.
                return delivered.size() >= 4;
            },
            30s));
        {
            std::lock_guard guard(lock);
            std::vector<std::string> announced;
            for (const auto& request : delivered) {
                EXPECT_TRUE(UUID::parse(request.identifier));
                EXPECT_EQ(request.sound, "default");
                EXPECT_EQ(request.userInfo, (std::map<std::string, std::string>{{"vmID", kStoppedVM}}));
                announced.push_back(request.title + " / " + request.body);
            }
            std::sort(announced.begin(), announced.end());
            EXPECT_EQ(announced, (std::vector<std::string>{"Create disk snapshot / Finished",
                                                           "Create disk snapshot / Finished",
                                                           "Create disk snapshot / Finished",
                                                           "Restore \"dev\" / Finished · dev"}));
        }
        // Done before lock and delivered go out of scope, since the old backend refers to both.
        notifications::setNotificationBackend({});
        events.cancel();
        // The cancel is a request; the coroutine needs the main loop to run before it can end, and
        // it works on the library, which is destroyed at the end of the test.
        dispatch::runMainLoopUntil([&] { return events.isDone(); }, 10s);
    }

    // Export, a VM made from the first snapshot, and a deletion.
    {
        const fs::path exports = fs::path(std::getenv("HOME")) / "Exports";
        fs::create_directories(exports);
        app.run(library.exportSnapshot(first, exports));
        EXPECT_EQ(library.currentError(), std::nullopt);
        // The folder's name joins the VM's name and the snapshot's: "dev" and "first" give
        // dev-first.corvane-snapshot.
        EXPECT_TRUE(fs::exists(exports / "dev-first.corvane-snapshot/meta.json"));

        app.run(library.cloneFromSnapshot(first, "Web 2"));
        EXPECT_EQ(library.currentError(), std::nullopt);
        // The clone's new VM is found through the selection, which the library moves to it.
        ASSERT_TRUE(library.selectedVMID());
        const auto made = library.record(*library.selectedVMID());
        ASSERT_TRUE(made);
        EXPECT_EQ(made->config.name, "Web 2");
        EXPECT_EQ(library.vmOrder().front(), made->id());
        EXPECT_EQ(library.sidebarCategory(), SidebarCategory::vms);
        EXPECT_EQ(platform::tryReadFile(fs::path(*made->bundlePath) / "disk.img"), "disk before");

        // Copied before the deletion, because its id is needed afterwards to check that the folder
        // is gone.
        const runtime::Snapshot fromCommandLine = library.record(dev)->snapshots.front();
        ASSERT_EQ(fromCommandLine.name, "from the command line");
        app.run(library.deleteSnapshot(fromCommandLine));
        EXPECT_EQ(library.currentError(), std::nullopt);
        EXPECT_EQ(app.snapshotNames(dev).size(), 2u);
        EXPECT_FALSE(fs::exists(bundle / "snapshots" / fromCommandLine.id.string()));
    }

    // A cancel reaches the running VM's snapshot while its runner works.
    ASSERT_TRUE(waitUntil(
        [&] {
            app.run(library.refreshVMStates());
            return library.record(busy)->state == runtime::VMRuntimeState::running;
        },
        30s));
    // Spawned instead of run to its end: app.run would block here until the snapshot was over, and
    // the cancel could not be sent meanwhile.
    auto holding = dispatch::spawn(dispatch::Queue::main(),
                                   library.takeSnapshot(busy, "held", "", SnapshotCaptureMode::diskOnly));
    std::optional<UUID> operation;
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            // Finished operations can stay in the list, so the unfinished one of this VM is the
            // one wanted. Its id serves below as the task's id and as the name of the snapshot's
            // folder.
            for (const auto& entry : library.activeOperations())
                if (entry->vmID() == busy && !entry->isComplete()) operation = entry->externalID();
            return operation.has_value();
        },
        30s));
    ASSERT_TRUE(waitUntil(
        [&] {
            // The event loop was ended above, so the task center is filled by asking the service
            // again on each pass. Waiting for the running state makes sure the cancel meets work
            // under way.
            app.run(library.seedActiveOperations());
            for (const auto& task : library.taskCenter().tasks())
                if (task.id == *operation && task.state == DurableOperationState::running) return true;
            return false;
        },
        30s));
    EXPECT_EQ(app.run(library.runningOperations()), std::nullopt) << "a snapshot doesn't hold the application back";
    app.run(library.cancelOperation(*operation));
    // The take that was spawned reports false once cancelled; waiting for it also settles the
    // error and the progress entry read next.
    EXPECT_FALSE(dispatch::runUntilReady(holding, 120s));
    // The cancel itself shows nothing; the take ends with the runner's word.
    EXPECT_EQ(library.currentError(), "Snapshot cancelled.");
    EXPECT_TRUE(library.pendingErrors().empty());
    const auto entry = library.operationProgress(*operation);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->errorMessage(), "Snapshot cancelled.");
    // Starts false, so a task absent from the history fails the check as well as one in another
    // state.
    bool cancelled = false;
    for (const auto& task : app.history())
        if (task.id == *operation) cancelled = task.state == DurableOperationState::cancelled;
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(fs::exists(*library.bundleURL(busy) / "snapshots" / operation->string()));
}

}  // namespace
}  // namespace corvane::app
