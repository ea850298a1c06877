// The task pane's Clear end to end: the built CorvaneService runs from a
// copy of the installed tree under a temporary HOME and system root, the
// fake runner stands for a running VM whose snapshots take two minutes, and
// the task pane over the library as the program's assembly makes it shows a
// snapshot running, then cancelled. Cleared, it stays away through the
// library's seeds and through a new event subscription, to which the service
// replays its recent events (the snapshot's running version among them);
// after the history's purge and a relaunch it doesn't come back either. The
// service accepts only the programs of its own tree, so this test program
// runs itself again from that tree, as its Contents/MacOS/Corvane.
#include "app/main/app_assembly.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>

#include <gtest/gtest.h>

#include "app/controlplane/control_plane.h"
#include "app/foundation/event_subscriber.h"
#include "app/library/vm_library.h"
#include "app/main/service_refresh.h"
#include "app/tasks/widgets/task_pane_view.h"
#include "app/tasks/widgets/task_table_view.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace task_clear_end_to_end {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

const char* const kBusyVM = "D0D0D0D0-0000-4000-8000-0000000000C1";

// Runs the main queue and the window's events until `done`.
bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        dispatch::pollMainLoop();
        ui::processEvents();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(TaskClearEndToEnd, ClearedAndPurgedTasksStayAwayAcrossSeedsAndARelaunch)
{
    if (runsInsideCopy()) GTEST_SKIP() << "the run from the installed tree";
    corvane::testing::TempHome home;
    corvane::testing::TempDir tree;
    const InstalledCopy copy =
        InstalledCopy(tree.path() / "Corvane.app").withService().withResources().withApplication();
    const fs::path bundle = writeBusyVM(*UUID::parse(kBusyVM));

    const auto run = runBesideServiceAndRunner(copy, CORVANE_FAKE_RUNNER, home.home(), *UUID::parse(kBusyVM), bundle,
                                               "TaskClearEndToEndChild.*", home.home() / "task-clear-run.txt");
    const auto failure = run.failure();
    EXPECT_FALSE(failure) << failure.value_or("");
}

// The tasks the pane lists, as "<state> <title>" lines, for the failure texts.
std::string listed(const TaskPaneView& pane)
{
    std::string text;
    for (const auto& task : pane.table()->tasks())
        text += std::string(enumName(task.state)) + " " + task.title + " (" + task.id.string() + ")\n";
    return text;
}

bool listsActiveTask(const TaskPaneView& pane)
{
    for (const auto& task : pane.table()->tasks())
        if (task.isActive()) return true;
    return false;
}

// Takes a snapshot of the busy VM, waits for the pane to show it running,
// then cancels it from its row's menu and waits for the pane to show that.
// The running version's arrival also shows that every event the service
// sent before it (a new subscription's replay) has been handled.
std::optional<UUID> snapshotThenCancel(VMLibrary& library, TaskPaneView& pane, const UUID& vm,
                                       const std::vector<UUID>& earlier)
{
    auto holding =
        dispatch::spawn(dispatch::Queue::main(), library.takeSnapshot(vm, "held", "", SnapshotCaptureMode::diskOnly));
    std::optional<UUID> operation;
    const bool shown = spinUntil(
        [&] {
            for (const auto& task : pane.table()->tasks())
                if (task.vmID == vm && task.kind == DurableOperationKind::snapshot &&
                    task.state == DurableOperationState::running &&
                    std::find(earlier.begin(), earlier.end(), task.id) == earlier.end())
                    operation = task.id;
            return operation.has_value();
        },
        60s);
    EXPECT_TRUE(shown) << listed(pane);
    if (!operation) return std::nullopt;
    std::unique_ptr<QMenu> menu(pane.table()->makeContextMenu({*operation}, nullptr));
    EXPECT_FALSE(menu->actions().isEmpty());
    if (menu->actions().isEmpty()) return std::nullopt;
    menu->actions().front()->trigger();
    EXPECT_TRUE(spinUntil(
        [&] {
            const auto* task = findTask(pane.table()->tasks(), *operation);
            return task && task->state == DurableOperationState::cancelled;
        },
        60s))
        << listed(pane);
    EXPECT_FALSE(dispatch::runUntilReady(holding, 120s));
    return operation;
}

struct AssembledLibrary {
    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    std::shared_ptr<ControlPlane> plane = makeControlPlane(cell);
    std::unique_ptr<VMLibrary> library = makeLibrary(plane, cell);
    ~AssembledLibrary()
    {
        cell->library = nullptr;
        plane->detach();
        library.reset();
    }
};

TEST(TaskClearEndToEndChild, TheClearedSnapshotStaysAway)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "run by TaskClearEndToEnd from the installed tree";
    adoptOuterHome();
    widget_testing::prepareOffscreenApplication();
    auto run = [](auto body) { return dispatch::runUntilReady(std::move(body), 120s); };
    const UUID busy = *UUID::parse(kBusyVM);
    std::vector<UUID> cleared;
    {
        AssembledLibrary assembled;
        VMLibrary& library = *assembled.library;
        library.setServiceStatus(run(library.client().status(30)));
        ASSERT_TRUE(library.serviceStatus().isReachable) << library.serviceStatus().lastError.value_or("");
        run(library.reloadLibrary(true));
        ASSERT_TRUE(library.record(busy));
        ASSERT_TRUE(spinUntil(
            [&] {
                run(library.refreshVMStates());
                return library.record(busy)->state == runtime::VMRuntimeState::running;
            },
            30s));
        TaskPaneView pane(library, [](std::string_view) {});
        pane.resize(1000, 300);
        pane.show();
        auto events = dispatch::spawn(dispatch::Queue::main(), library.runEventLoop(CorvaneEventSubscriber::create()));
        const auto first = snapshotThenCancel(library, pane, busy, cleared);
        ASSERT_TRUE(first);
        cleared.push_back(*first);
        ASSERT_TRUE(pane.clearButton()->isEnabled());

        // Clear, then the library's seeds as the status loop makes them.
        pane.clearButton()->click();
        ASSERT_TRUE(spinUntil([&] { return pane.table()->tasks().empty(); }, 30s)) << listed(pane);
        for (int seed = 0; seed < 2; ++seed) {
            run(library.seedActiveOperations());
            for (int i = 0; i < 5; ++i) ui::processEvents();
            EXPECT_TRUE(pane.table()->tasks().empty()) << "seed " << seed << ":\n" << listed(pane);
        }

        // The event loop subscribes again (as after a lost connection): the
        // service replays its recent events, the snapshot's running version
        // first. A new snapshot's events come after the replay.
        events.cancel();
        spinUntil([&] { return events.isDone(); }, 10s);
        events = dispatch::spawn(dispatch::Queue::main(), library.runEventLoop(CorvaneEventSubscriber::create()));
        const auto second = snapshotThenCancel(library, pane, busy, cleared);
        ASSERT_TRUE(second);
        EXPECT_FALSE(findTask(pane.table()->tasks(), *first)) << listed(pane);
        EXPECT_FALSE(listsActiveTask(pane)) << listed(pane);
        EXPECT_TRUE(pane.clearButton()->isEnabled());
        cleared.push_back(*second);

        // The history purged, from the library as the history window does.
        EXPECT_TRUE(run(library.purgeTaskHistory()));
        EXPECT_TRUE(spinUntil([&] { return pane.table()->tasks().empty(); }, 30s)) << listed(pane);
        events.cancel();
        spinUntil([&] { return events.isDone(); }, 10s);
    }
    // A relaunch: a new library over the same defaults and service, which
    // seeds and subscribes (and is sent the replay).
    {
        AssembledLibrary assembled;
        VMLibrary& library = *assembled.library;
        library.setServiceStatus(run(library.client().status(30)));
        ASSERT_TRUE(library.serviceStatus().isReachable);
        run(library.reloadLibrary(true));
        TaskPaneView pane(library, [](std::string_view) {});
        pane.resize(1000, 300);
        pane.show();
        run(library.seedActiveOperations());
        for (int i = 0; i < 5; ++i) ui::processEvents();
        EXPECT_TRUE(pane.table()->tasks().empty()) << listed(pane);
        auto events = dispatch::spawn(dispatch::Queue::main(), library.runEventLoop(CorvaneEventSubscriber::create()));
        const auto third = snapshotThenCancel(library, pane, busy, cleared);
        ASSERT_TRUE(third);
        for (const auto& id : cleared) EXPECT_FALSE(findTask(pane.table()->tasks(), id)) << listed(pane);
        EXPECT_FALSE(listsActiveTask(pane)) << listed(pane);
        EXPECT_FALSE(pane.runningBadge()->isVisible());
        events.cancel();
        spinUntil([&] { return events.isDone(); }, 10s);
    }
    ui::destroyApplication();
}

}  // namespace
}  // namespace task_clear_end_to_end
}  // namespace corvane::app
