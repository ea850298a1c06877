// The menu bar as the program's assembly fills it, on the offscreen
// platform: the gated items before and after the start-up gate, "Runner
// Logs", "New VM…" on Ctrl+N, the windows the items open, and the
// control-plane restart's and the uninstaller's alerts.
#include "app/main/app_commands.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include <gtest/gtest.h>

#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly.h"
#include "app/main/window_registry.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/shell/log_viewer.h"
#include "app/tasks/task_history.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/alert.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using widget_testing::settle;

// Each test gets a fresh library, a registry with the program's scenes declared against it, and a
// scripted responder that answers the alerts in place of a person. Menu tests go through a real
// main window, whose hook hands the chosen action to performAppMenuAction; alert tests run the
// command coroutines directly, with closures as the service restart and the uninstaller's
// environment. Results are read back from the registry, the library, the responder's alerts and
// the noted refreshes. makeWindow has to come before item, which searches that window's menu bar.
class AppCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        environment.needsEULAAcceptance = [] { return false; };
        // Delayed work is dropped, so nothing the library schedules through this can fire in the
        // middle of a test or after it.
        environment.after = [](double, std::function<void()>) {};
        // Notes the timeout instead of asking a service, so a test can tell both whether a refresh
        // was requested and with what limit.
        environment.refreshServiceStatus = [this](double timeout) -> asio::awaitable<void> {
            refreshes_.push_back(timeout);
            co_return;
        };
        library_ = std::make_unique<VMLibrary>(std::move(environment));
        declareSceneWindows(windows_, *library_, nullptr, nullptr);
        responder_.install();
    }
    void TearDown() override
    {
        // The window was built on a reference to the library, so it goes first; the registry's
        // windows are closed and pending events served while the library still exists.
        window_.reset();
        windows_.closeAll();
        settle();
        library_.reset();
    }
    MainWindow& makeWindow()
    {
        MainWindowHooks hooks;
        // The command hooks are left at their defaults, with no restart or terminate function, so
        // the restart and uninstall items are only looked up through this window, not triggered.
        hooks.menu.perform = [this](AppMenuAction action, const std::optional<UUID>& vmID) {
            performed_.emplace_back(action, vmID);
            performAppMenuAction(action, vmID, *library_, windows_, {});
        };
        window_ = std::make_unique<MainWindow>(*library_, std::move(hooks));
        window_->show();
        settle();
        return *window_;
    }
    QAction* item(const std::string& menu, const std::string& title)
    {
        for (QAction* top : window_->menuBar()->actions()) {
            if (top->text().toStdString() != menu || !top->menu()) continue;
            // No menu is really popped up here, so the signal that precedes showing is emitted by
            // hand and the items are searched after it. The title must match exactly, ellipsis
            // included; null means that nothing matched.
            emit top->menu()->aboutToShow();
            for (QAction* action : top->menu()->actions())
                if (action->text().toStdString() == title) return action;
        }
        return nullptr;
    }
    LibraryRecord record(const std::string& name, runtime::VMRuntimeState state, bool isTemplate = false)
    {
        // A random id keeps records apart even when they share a name, as the running "vm" records
        // of the uninstall test do.
        LibraryRecord entry;
        entry.config.id = UUID::random();
        entry.config.name = name;
        entry.config.isTemplate = isTemplate;
        entry.state = state;
        return entry;
    }

    // Declared ahead of library_, which is given its address: members are destroyed in reverse
    // order, so the defaults outlive the library.
    platform::UserDefaults defaults_{"com.halvorn.corvane.app-commands-test"};
    std::unique_ptr<VMLibrary> library_;
    WindowRegistry windows_;
    std::unique_ptr<MainWindow> window_;
    ui::ScriptedAlertResponder responder_;
    std::vector<double> refreshes_;
    std::vector<std::pair<AppMenuAction, std::optional<UUID>>> performed_;
};

TEST_F(AppCommands, GatedItemsWaitForTheStartUpGate)
{
    library_->setLaunchGateCleared(false);
    makeWindow();
    for (const auto& [menu, title] : std::vector<std::pair<std::string, std::string>>{
             {"File", "New VM\xE2\x80\xA6"}, {"Assistant", "Task History"},
             {"Assistant", "Restart Control Plane Service"}, {"Assistant", "Uninstall Corvane\xE2\x80\xA6"}}) {
        ASSERT_TRUE(item(menu, title)) << title;
        EXPECT_FALSE(item(menu, title)->isEnabled()) << title;
    }
    // The logs and the About window stay available while the gate is closed.
    EXPECT_TRUE(item("Logs", "Service Log")->isEnabled());
    EXPECT_TRUE(item("Corvane", "About Corvane")->isEnabled());
    // No feed on this system: the updater can't check.
    EXPECT_FALSE(item("Corvane", "Check for Updates\xE2\x80\xA6")->isEnabled());
    library_->setLaunchGateCleared(true);
    settle();
    window_->refresh();
    EXPECT_TRUE(item("Assistant", "Task History")->isEnabled());
    EXPECT_EQ(item("File", "New VM\xE2\x80\xA6")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_N));
}

TEST_F(AppCommands, RunnerLogsListEveryRecordAndOpenItsLog)
{
    library_->setLaunchGateCleared(true);
    makeWindow();
    QAction* runners = item("Logs", "Runner Logs");
    ASSERT_TRUE(runners && runners->menu());
    // item() announces only the top-level menu, so this submenu needs its own signal, and needs it
    // again after the records change.
    emit runners->menu()->aboutToShow();
    ASSERT_EQ(runners->menu()->actions().size(), 1);
    EXPECT_EQ(runners->menu()->actions()[0]->text(), "No VMs");
    EXPECT_FALSE(runners->menu()->actions()[0]->isEnabled());
    const auto vm = record("dev", runtime::VMRuntimeState::stopped);
    // The template is listed beside the ordinary VM, in the order of the records: "dev" at 0,
    // "Base" at 1.
    library_->setRecords({vm, record("Base", runtime::VMRuntimeState::stopped, true)});
    emit runners->menu()->aboutToShow();
    ASSERT_EQ(runners->menu()->actions().size(), 2);
    EXPECT_EQ(runners->menu()->actions()[1]->text(), "Base");
    runners->menu()->actions()[0]->trigger();
    settle();
    EXPECT_TRUE(windows_.isOpen(kLogViewerScene, LogSource::runner(vm.id()).json()));
    item("Logs", "Service Log")->trigger();
    item("Assistant", "Task History")->trigger();
    item("Corvane", "About Corvane")->trigger();
    settle();
    EXPECT_EQ(item("Corvane", "Settings\xE2\x80\xA6")->shortcut(), QKeySequence("Ctrl+,"));
    EXPECT_TRUE(windows_.isOpen(kLogViewerScene, R"({"service":{}})"));
    EXPECT_TRUE(windows_.isOpen(kTaskHistoryScene));
    EXPECT_TRUE(windows_.isOpen("about-corvane"));
    // A value naming two log sources at once is refused, so open returns false.
    EXPECT_FALSE(windows_.open(kLogViewerScene, R"({"gui":{},"service":{}})"));
}

TEST_F(AppCommands, NewVMSetsTheCreateSheet)
{
    library_->setLaunchGateCleared(true);
    makeWindow();
    item("File", "New VM\xE2\x80\xA6")->trigger();
    EXPECT_TRUE(library_->presentCreateSheet());
}

TEST_F(AppCommands, TheRestartRefreshesTheStatusOnlyWhenItWorked)
{
    // One answer for each of the two restarts below; a single alert after the first run shows that
    // a failure presents just one.
    responder_.push("OK");
    responder_.push("OK");
    dispatch::runUntilReady(restartControlPlaneFromMenu(*library_, [] { return false; }), 20s);
    ASSERT_EQ(responder_.alerts().size(), 1u);
    EXPECT_EQ(responder_.alerts()[0].messageText, "Couldn't Restart the Control Plane");
    EXPECT_EQ(responder_.alerts()[0].style, ui::AlertStyle::warning);
    EXPECT_TRUE(refreshes_.empty());
    dispatch::runUntilReady(restartControlPlaneFromMenu(*library_, [] { return true; }), 20s);
    ASSERT_EQ(responder_.alerts().size(), 2u);
    EXPECT_EQ(responder_.alerts()[1].messageText, "Control Plane Restarted");
    // The list was empty after the failed restart, so equality with one 30 proves a single
    // refresh, made by the successful one.
    EXPECT_EQ(refreshes_, std::vector<double>{30});
}

TEST_F(AppCommands, RunningVMsStopTheUninstallFirst)
{
    for (const auto& [count, text] : std::vector<std::pair<int, std::string>>{
             {1, "1 virtual machine is still running. Shut it down, then try again."},
             {2, "2 virtual machines are still running. Shut them down, then try again."}}) {
        // The suspended VM must not be counted: in the first round there are two records, yet the
        // text speaks of one machine.
        std::vector<LibraryRecord> records{record("idle", runtime::VMRuntimeState::suspended)};
        for (int n = 0; n < count; ++n) records.push_back(record("vm", runtime::VMRuntimeState::running));
        library_->setRecords(records);
        Uninstaller::Environment environment;
        bool planned = false;
        // This closure is a probe: if the flag stays false, the command ended without asking for
        // the storage locations.
        environment.storageLocations = [&] {
            planned = true;
            return std::vector<std::filesystem::path>{};
        };
        // Alerts pile up over the rounds (0 before the first, 1 before the second), so the check
        // is relative.
        const auto before = responder_.alerts().size();
        responder_.push("OK");
        dispatch::runUntilReady(runUninstall(*library_, environment, {}), 20s);
        ASSERT_EQ(responder_.alerts().size(), before + 1);
        EXPECT_EQ(responder_.alerts().back().messageText, "Stop Your Virtual Machines First");
        EXPECT_EQ(responder_.alerts().back().informativeText, text);
        EXPECT_FALSE(planned);
    }
}

TEST_F(AppCommands, CancellingTheUninstallChangesNothing)
{
    // With nothing running, the command gets past the check for running machines and reaches its
    // confirmation.
    library_->setRecords({record("idle", runtime::VMRuntimeState::suspended)});
    Uninstaller::Environment environment;
    bool unregistered = false;
    environment.agentInstalled = [] { return true; };
    // The assignment both sets the flag and yields true, the result of a successful unregistering.
    environment.unregisterAgent = [&] { return unregistered = true; };
    responder_.push("Cancel");
    dispatch::runUntilReady(runUninstall(*library_, environment, {}), 20s);
    ASSERT_EQ(responder_.alerts().size(), 1u);
    EXPECT_EQ(responder_.alerts()[0].messageText, "Uninstall Corvane?");
    EXPECT_EQ(responder_.alerts()[0].buttonTitles, (std::vector<std::string>{"Uninstall", "Cancel"}));
    EXPECT_FALSE(unregistered);
}

}  // namespace
}  // namespace corvane::app
