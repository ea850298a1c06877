// The task pane end to end: the built CorvaneService runs from a copy of the
// installed tree under a temporary HOME and system root, the fake runner
// stands for a running VM whose snapshot takes a minute, and the task pane
// of the main window, over the library as the program's assembly makes it,
// shows that operation running from the service's events, then cancelled.
// The service accepts only the programs of its own tree, so this test
// program runs itself again from that tree, as its Contents/MacOS/Corvane.
#include "app/main/app_assembly.h"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

const char* const kBusyVM = "D0D0D0D0-0000-4000-8000-0000000000A1";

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

TEST(TaskPaneEndToEnd, ThePaneShowsTheServicesRunningOperation)
{
    if (runsInsideCopy()) GTEST_SKIP() << "the run from the installed tree";
    corvane::testing::TempHome home;
    corvane::testing::TempDir tree;
    const InstalledCopy copy =
        InstalledCopy(tree.path() / "Corvane.app").withService().withResources().withApplication();
    const fs::path bundle = writeBusyVM(*UUID::parse(kBusyVM));

    const auto run = runBesideServiceAndRunner(copy, CORVANE_FAKE_RUNNER, home.home(), *UUID::parse(kBusyVM), bundle,
                                               "TaskPaneEndToEndChild.*", home.home() / "task-pane-run.txt");
    const auto failure = run.failure();
    EXPECT_FALSE(failure) << failure.value_or("");
}

TEST(TaskPaneEndToEndChild, ThePaneFollowsTheServicesEvents)
{
    if (!runsInsideCopy()) GTEST_SKIP() << "run by TaskPaneEndToEnd from the installed tree";
    adoptOuterHome();
    widget_testing::prepareOffscreenApplication();
    auto cell = std::make_shared<LibraryCell>();
    auto plane = makeControlPlane(cell);
    auto library = makeLibrary(plane, cell);
    auto run = [](auto body) { return dispatch::runUntilReady(std::move(body), 120s); };
    library->setServiceStatus(run(library->client().status(30)));
    ASSERT_TRUE(library->serviceStatus().isReachable) << library->serviceStatus().lastError.value_or("");
    run(library->reloadLibrary(true));
    const UUID busy = *UUID::parse(kBusyVM);
    ASSERT_TRUE(library->record(busy));
    ASSERT_TRUE(spinUntil(
        [&] {
            run(library->refreshVMStates());
            return library->record(busy)->state == runtime::VMRuntimeState::running;
        },
        30s));

    {
        std::vector<std::string> opened;
        TaskPaneView pane(*library, [&](std::string_view scene) { opened.emplace_back(scene); });
        pane.resize(1000, 300);
        pane.show();
        auto events = dispatch::spawn(dispatch::Queue::main(), library->runEventLoop(CorvaneEventSubscriber::create()));
        auto holding = dispatch::spawn(dispatch::Queue::main(),
                                       library->takeSnapshot(busy, "held", "", SnapshotCaptureMode::diskOnly));
        // The service's activity event puts the running snapshot in the pane.
        const TaskRecord* shown = nullptr;
        ASSERT_TRUE(spinUntil(
            [&] {
                shown = nullptr;
                for (const auto& task : pane.table()->tasks())
                    if (task.vmID == busy && task.kind == DurableOperationKind::snapshot &&
                        task.state == DurableOperationState::running)
                        shown = &task;
                return shown != nullptr && pane.runningBadge()->isVisible();
            },
            60s));
        const UUID operation = shown->id;
        EXPECT_EQ(pane.runningBadge()->text(), "1 running");
        EXPECT_EQ(pane.headlineTitle()->text().toStdString(), shown->title);
        EXPECT_EQ(pane.table()->table()->model()->index(0, 4).data().toString(), "Snapshot");
        EXPECT_EQ(pane.table()->table()->model()->index(0, 3).data().toString().toStdString(), shown->title);
        EXPECT_FALSE(pane.clearButton()->isEnabled());
        for (int i = 0; i < 5; ++i) ui::processEvents();
        widget_testing::saveScreenshot(&pane, "tasks", "task-pane-end-to-end-running", ui::Appearance::light);

        // Cancel Task from the row's menu: the service's event ends it.
        std::unique_ptr<QMenu> menu(pane.table()->makeContextMenu({operation}, nullptr));
        ASSERT_FALSE(menu->actions().isEmpty());
        ASSERT_EQ(menu->actions().front()->text(), "Cancel Task");
        menu->actions().front()->trigger();
        EXPECT_TRUE(spinUntil(
            [&] {
                const auto* task = findTask(pane.table()->tasks(), operation);
                return task && task->state == DurableOperationState::cancelled && !pane.runningBadge()->isVisible();
            },
            60s));
        EXPECT_TRUE(pane.clearButton()->isEnabled());
        EXPECT_FALSE(dispatch::runUntilReady(holding, 120s));
        events.cancel();
        spinUntil([&] { return events.isDone(); }, 10s);
    }
    cell->library = nullptr;
    plane->detach();
    library.reset();
    ui::destroyApplication();
}

}  // namespace
}  // namespace corvane::app
