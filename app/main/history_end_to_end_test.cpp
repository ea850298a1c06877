// The task history, the log viewer, the problem report and the uninstaller
// against the real background service. A copy of the installed tree (the
// service, the tools, the launch agent's property list and this test program
// as Contents/MacOS/Corvane) runs under a temporary HOME and system root;
// the service comes up through the launchd stand-in with a history of 250
// finished operations, and this program, run again from the copy, assembles
// the application as its main does (offscreen) and drives its menus and
// windows. The test around it ends the service and the launchd stand-in by
// pid.
#include "app/main/app_assembly.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>

#include <gtest/gtest.h>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/main/app_commands.h"
#include "app/main/service_copy_testing.h"
#include "app/shell/eula_agreement.h"
#include "app/shell/problem_report.h"
#include "app/shell/uninstaller.h"
#include "app/shell/widgets/log_viewer_window.h"
#include "app/tasks/widgets/task_history_window.h"
#include "app/testsupport/fake_admin_helper.h"
#include "app/testsupport/installed_copy.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/daemons.h"
#include "platform/launchd/launchd.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_application.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/control_interface.h"
#include "service/networking/network_host_client.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;

// More than the 200 tasks the window loads at first, so that a second page of 50 is left to ask
// for.
constexpr int kHistoryCount = 250;

// The outer side of each test: seeds the history and starts the same test again inside the copy.
// The folders in `tree_` come from the base class.
class HistoryEndToEnd : public LaunchdCopyTest {
protected:
    void prepareService() override
    {
        // The service's history: 250 finished snapshots, newest last.
        std::string history;
        // An hour back, so that all the times lie in the past: the last record, number 249, is
        // created 3351 seconds before now and completed one second later.
        const Date start = Date::now().addingSeconds(-3600);
        for (int n = 0; n < kHistoryCount; ++n) {
            DurableOperationRecord record;
            record.id = UUID::random();
            record.kind = DurableOperationKind::snapshot;
            record.state = DurableOperationState::completed;
            record.title = "Snapshot " + std::to_string(n);
            record.createdAt = start.addingSeconds(n);
            record.updatedAt = record.createdAt.addingSeconds(1);
            record.completedAt = record.updatedAt;
            record.origin = TaskOrigin::cli;
            record.vmName = "dev";
            // One record to a line, the last one ended by a newline too, so that further records
            // can be appended.
            history += encodeInFieldOrder(record) + "\n";
        }
        // The folder has to be there before the file is written into it.
        fs::create_directories(tree_->supportDirectory() / "operations");
        platform::writeFileAtomically(tree_->supportDirectory() / "operations/history.jsonl", history);
    }
    // Puts the suite's name in front. `name` has to be spelled exactly like the TEST_F it is
    // called from, since the run in the copy is started by that name.
    void runInside(const std::string& name) { LaunchdCopyTest::runInside("HistoryEndToEnd." + name); }
};

// ----- The run inside the copy --------------------------------------------------------------

struct ProgramRun {
    // Prepares the process in a fixed order: HOME first, then the environment, then the Qt
    // application, which picks its platform from QT_QPA_PLATFORM as it is created.
    ProgramRun()
    {
        // Has to come before HOME is read for the runtime folder, which would otherwise land in
        // the home this test program's main had set.
        adoptOuterHome();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const fs::path runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
        fs::create_directories(runtime);
        // The runtime folder is meant to be open to its owner only, whatever the umask gave it.
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
        configureApplicationAppearance(1.0);
    }
    // The tests declare their ProgramRun before the CorvaneApplication, so it is destroyed after
    // it and the windows are gone before the Qt application ends.
    ~ProgramRun() { ui::destroyApplication(); }
};

// Searches the process's widgets, hidden ones too, for the object name and the type together; a
// widget of that name but another type is passed over. Gives null when there is none; the widget
// stays its owner's.
template <class T>
T* widgetNamed(const char* name)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == name)
            if (auto* found = dynamic_cast<T*>(widget)) return found;
    return nullptr;
}

// Keeps the main loop running while it waits, so timers and coroutines on the main queue go on; a
// plain sleep would hold up the very work waited for. False when the limit passes first.
bool waitOnMainLoop(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(done, limit);
}

// The main window's menu item of that title, as a user picks it.
void chooseMenuItem(const std::string& menuTitle, const std::string& itemTitle)
{
    // A failed check in here ends only this function, not the test; the callers then assert that
    // the window they expect exists.
    auto* main = widgetNamed<QWidget>("main");
    ASSERT_TRUE(main);
    auto* bar = main->findChild<QMenuBar*>();
    ASSERT_TRUE(bar);
    for (QAction* top : bar->actions()) {
        // Titles are compared exactly, mnemonic marks included, and only a menu's direct items are
        // looked at, not its submenus.
        if (top->text().toStdString() != menuTitle || !top->menu()) continue;
        // Sent by hand because the menu never opens here: items that are filled in or enabled on
        // this signal are up to date before they are read.
        emit top->menu()->aboutToShow();
        for (QAction* item : top->menu()->actions())
            if (item->text().toStdString() == itemTitle) {
                // Triggering a disabled action does nothing, so without this check the failure
                // would only show later as a missing window.
                ASSERT_TRUE(item->isEnabled()) << itemTitle;
                item->trigger();
                return;
            }
    }
    FAIL() << "no menu item " << menuTitle << " > " << itemTitle;
}

// Waits for the end of the bootstrap and for a reachable service, since the tests go straight on
// to ask the service for its data. The long limit leaves room for the service to be registered and
// started.
void bootstrap(CorvaneApplication& application)
{
    application.start();
    ASSERT_TRUE(waitOnMainLoop(
        [&] { return application.library().bootstrapEnded() && application.library().serviceStatus().isReachable; },
        150s));
}

TEST_F(HistoryEndToEnd, TheHistoryListsPagesExportsAndPurgesTheServicesOperations)
{
    // The body runs in two processes: the outer one stops here after running the copy, and only
    // the run inside the copy goes on.
    if (!runsInsideCopy()) return runInside("TheHistoryListsPagesExportsAndPurgesTheServicesOperations");
    const ProgramRun run;
    CorvaneApplication application;
    bootstrap(application);
    chooseMenuItem("Assistant", "Task History");
    auto* window = widgetNamed<TaskHistoryWindow>("activity-history");
    ASSERT_TRUE(window);
    auto& model = window->model();
    // Everything, not only seven days: the seeded history is an hour old.
    model.setRange(HistoryDateRange::all);
    // Loads in the background. The wait below asks for the count as well as for loading to be
    // over, so it can't end in the moment before the load has begun.
    window->startReload();
    ASSERT_TRUE(waitOnMainLoop([&] { return !model.isLoading() && model.tasks().size() == 200; }, 60s))
        << model.loadError().value_or("") << " " << model.tasks().size();
    EXPECT_TRUE(model.hasMore());
    // The button is found by its visible text, so a change of the label has to be made here too.
    QPushButton* loadMore = nullptr;
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->text() == "Load More") loadMore = button;
    ASSERT_TRUE(loadMore);
    loadMore->click();
    // The second page is added to the first: 200 + 50 = 250, after which nothing more is left to
    // load.
    ASSERT_TRUE(waitOnMainLoop([&] { return !model.isLoading() && model.tasks().size() == kHistoryCount; }, 60s));
    EXPECT_FALSE(model.hasMore());

    // The seeded texts hold no line breaks, so the newlines counted here are those between or
    // after rows.
    const std::string csv = model.csv();
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kHistoryCount);
    // Looks for the newest seeded record. The match begins behind the row's first fields, so the
    // values that differ from run to run needn't be known.
    EXPECT_NE(csv.find(",Snapshot,Snapshot 249,,dev,tarn,completed,"), std::string::npos) << csv.substr(0, 400);

    // Installed before the purge is asked for, so the confirmation is answered from the script
    // instead of waiting for a user.
    ui::ScriptedAlertResponder responder({"Delete All"});
    responder.install();
    window->confirmPurge();
    // An alert must have been shown as well, so a list emptied without asking doesn't pass.
    ASSERT_TRUE(waitOnMainLoop([&] { return !model.isLoading() && model.tasks().empty() && !responder.alerts().empty(); },
                               60s));
    EXPECT_EQ(model.content(), TaskHistoryModel::Content::empty);
    // The window could be empty while the history is still on disk, so the file is checked too.
    EXPECT_FALSE(fs::exists(platform::applicationSupportFileURL("operations") / "history.jsonl"));
    EXPECT_FALSE(application.library().currentError()) << *application.library().currentError();
}

TEST_F(HistoryEndToEnd, TheServiceLogShowsNewLinesWithinTwoRefreshes)
{
    if (!runsInsideCopy()) return runInside("TheServiceLogShowsNewLinesWithinTwoRefreshes");
    const ProgramRun run;
    CorvaneApplication application;
    bootstrap(application);
    chooseMenuItem("Logs", "Service Log");
    auto* window = widgetNamed<LogViewerWindow>("log-viewer");
    ASSERT_TRUE(window);
    // Waits for the first read to be in, so the line added next can only arrive through a later
    // refresh.
    ASSERT_TRUE(waitOnMainLoop([&] { return window->state().lines.size() > 1; }, 30s));
    const auto log = LogSource::service().fileURL();
    {
        // Appended, so the service's own lines stay. The unnamed stream closes at the end of the
        // statement, so the line is in the file before the clock is started.
        std::ofstream(log, std::ios::app) << "2026-12-19T14:00:00.000Z [Service] a line written by the test\n";
    }
    const auto written = std::chrono::steady_clock::now();
    // The wait allows more than the 3 s checked below, so a late line still arrives and fails on
    // its time. Two refreshes take 2.4 s, which leaves 0.6 s for the reads.
    ASSERT_TRUE(waitOnMainLoop(
        [&] {
            const auto& lines = window->state().lines;
            return std::find(lines.begin(), lines.end(),
                             "2026-12-19T14:00:00.000Z [Service] a line written by the test") != lines.end();
        },
        10s));
    // Two refreshes of 1.2 s and their reads.
    EXPECT_LT(std::chrono::steady_clock::now() - written, 3s);
}

TEST_F(HistoryEndToEnd, AProblemReportHoldsTheServicesLogAndOperations)
{
    if (!runsInsideCopy()) return runInside("AProblemReportHoldsTheServicesLogAndOperations");
    const ProgramRun run;
    CorvaneApplication application;
    bootstrap(application);
    const fs::path destination = fs::path(std::getenv("HOME")) / "report.zip";
    std::vector<std::string> revealed;
    // The reveal is recorded and serves as the sign that the report is finished.
    ui::setWorkspaceRecorder({[&](const std::string& path) { revealed.push_back(path); }, nullptr, nullptr});
    AppCommandHooks hooks;
    // Takes the place of the save dialog and answers at once with the destination.
    hooks.savePanel = [&](const std::string& title, const std::string& name, const std::string&,
                          std::function<void(std::optional<fs::path>)> done) {
        EXPECT_EQ(title, "Save Problem Report");
        // A starts-with check; the rest of the name is left open.
        EXPECT_EQ(name.rfind("Corvane-Report-", 0), 0u);
        done(destination);
    };
    saveProblemReport(application.library(), hooks);
    // Ends on an error too, so a failed report is told at once by its message instead of after the
    // full minute.
    ASSERT_TRUE(waitOnMainLoop([&] { return !revealed.empty() || application.library().currentError(); }, 60s));
    // The recorder writes into the local `revealed`, so it is taken out again once the wait is
    // over.
    ui::setWorkspaceRecorder({});
    ASSERT_FALSE(application.library().currentError()) << *application.library().currentError();
    EXPECT_EQ(revealed, std::vector<std::string>{destination.string()});
    // Lists the bare entry names, one a line. The slash before and the newline after each name
    // searched for match a whole file name in whatever top folder the report uses.
    const auto listing = platform::runProcess("/usr/bin/unzip", {"-Z1", destination.string()}).standardOutput;
    EXPECT_NE(listing.find("/summary.txt\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/logs/CorvaneService.log\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/operations/history.jsonl\n"), std::string::npos) << listing;
    // Prints the file's content; unzip resolves the pattern itself, so the top folder's name isn't
    // needed.
    const auto summary = platform::runProcess("/usr/bin/unzip", {"-p", destination.string(), "*/summary.txt"});
    EXPECT_NE(summary.standardOutput.find("\nService reachable: true build: "), std::string::npos)
        << summary.standardOutput;
}

TEST_F(HistoryEndToEnd, AnUninstallRemovesTheAppsFilesAndKeepsEveryBundle)
{
    if (!runsInsideCopy()) return runInside("AnUninstallRemovesTheAppsFilesAndKeepsEveryBundle");
    const ProgramRun run;
    CorvaneApplication application;
    bootstrap(application);
    // VMs in the default location and in a second one, deep and hidden.
    const fs::path home = std::getenv("HOME");
    writeVM("first");
    const fs::path second = home / "More VMs";
    writeVMBundle(second / ".hidden/deep/second.corvane", "second");
    // Registers the second folder as a storage location; the confirmation is expected to list it
    // further down.
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) {
        StorageLocation location;
        location.id = UUID::random();
        location.name = "More VMs";
        location.url = second;
        registry.locations.push_back(location);
    });
    fs::create_directories(home / ".corvane/ssh");
    // Stands for a key of the user's, which has to survive the uninstall like the VM bundles.
    platform::writeFileAtomically(home / ".corvane/ssh/id_ed25519", "key");
    // The helper registered and approved; the fake one answers for it.
    launchd::DaemonService("com.halvorn.corvane.adminhelper.plist", mainBundlePath()).registerService();
    const fs::path approval = launchd::daemonApprovalPath("com.halvorn.corvane.adminhelper");
    fs::create_directories(approval.parent_path());
    platform::writeFileAtomically(approval, "");
    // Has to live until the checks at the end, which read the calls it recorded.
    testing::FakeAdminHelper helper;
    auto environment = Uninstaller::standardEnvironment();
    // The copy's bundle isn't trashed by a test.
    environment.mainBundle = [] { return std::optional<fs::path>(); };
    // Answers are used in the order of the alerts: the first confirms, the second closes the
    // result.
    ui::ScriptedAlertResponder responder({"Uninstall", "OK"});
    responder.install();
    bool ended = false;
    // The lambda captures nothing because it is a temporary that may be gone while its coroutine
    // is still suspended; parameters are kept in the coroutine's frame. The library and `ended` go
    // in by reference and so have to outlive it, while the environment is copied.
    dispatch::spawn(dispatch::Queue::main(), [](VMLibrary& library, Uninstaller::Environment env, bool& done)
                                                 -> asio::awaitable<void> {
        co_await runUninstall(library, std::move(env), {});
        done = true;
    }(application.library(), environment, ended));
    ASSERT_TRUE(waitOnMainLoop([&] { return ended; }, 60s));
    // Stops the test here on any other count, since both alerts are read by index below.
    ASSERT_EQ(responder.alerts().size(), 2u);
    EXPECT_EQ(responder.alerts()[0].messageText, "Uninstall Corvane?");
    EXPECT_NE(responder.alerts()[0].informativeText.find("  \xE2\x80\xA2 " + second.string()), std::string::npos);
    EXPECT_EQ(responder.alerts()[1].messageText, "Corvane Uninstalled");
    EXPECT_NE(responder.alerts()[1].informativeText.find("Unregistered the CorvaneService background item."),
              std::string::npos)
        << responder.alerts()[1].informativeText;
    // The helper removed its firewall rules and the resolver files, then was
    // unregistered.
    const auto selectors = helper.selectors();
    EXPECT_NE(std::find(selectors.begin(), selectors.end(), "removeFirewallWithReply:"), selectors.end());
    // The selector alone isn't enough: the same call with true would switch the resolver on, so
    // the argument has to be false.
    bool resolverOff = false;
    for (const auto& call : helper.received())
        if (call.selector == "setCorvaneResolverWithEnabled:withReply:" && call.arguments == Json::array({false}))
            resolverOff = true;
    EXPECT_TRUE(resolverOff);
    EXPECT_NE(responder.alerts()[1].informativeText.find("Removed the network helper and its firewall rules."),
              std::string::npos);
    EXPECT_EQ(AdminHelperClient::daemonStatus(), launchd::ServiceStatus::notRegistered);
    EXPECT_TRUE(fs::exists(StorageLocationStore::defaultLocationURL() / "first.corvane/config.json"));
    EXPECT_TRUE(fs::exists(second / ".hidden/deep/second.corvane/config.json"));
    EXPECT_TRUE(fs::exists(home / ".corvane/ssh/id_ed25519"));
    // Every removal went (the application, still running here, may write
    // its log again afterwards, so the folders aren't looked at).
    EXPECT_EQ(responder.alerts()[1].style, ui::AlertStyle::informational);
    // A removal that failed would be told within the same result alert, so its title alone doesn't
    // prove success.
    EXPECT_EQ(responder.alerts()[1].informativeText.find("Could not remove"), std::string::npos)
        << responder.alerts()[1].informativeText;
    EXPECT_EQ(responder.alerts()[1].informativeText.rfind("Removed ", 0), 0u);
}

// The user's network host runs (a VM on a custom network brought it up) when
// the user uninstalls: it is ended before anything is removed, so that
// nothing of it comes back in the support folder afterwards (its log, which
// it writes again when it takes the removal for an update).
TEST_F(HistoryEndToEnd, AnUninstallEndsTheNetworkHostBeforeItsFilesGo)
{
    if (!runsInsideCopy()) return runInside("AnUninstallEndsTheNetworkHostBeforeItsFilesGo");
    const ProgramRun run;
    CorvaneApplication application;
    bootstrap(application);
    // Started as a child of this process, so its pid can be compared with the one that answers and
    // its end can be checked below.
    SpawnedProcess host(fs::path(CORVANE_APP_BUNDLE) /
                        "Contents/Helpers/CorvaneNetworkHost.app/Contents/MacOS/CorvaneNetworkHost");
    ASSERT_TRUE(host.started());
    const fs::path log = platform::corvaneSupportDirectory() / "logs/CorvaneNetworkHost.log";
    ASSERT_TRUE(waitOnMainLoop(
        [&] {
            try {
                // Throws while the host isn't answering yet, which counts as not ready, and the
                // wait goes on. The pid is compared so that an answer from another host doesn't
                // pass.
                return networking::NetworkHostSession::ping(2).pid == host.pid();
            } catch (const std::exception&) {
                return false;
            }
        },
        60s))
        << "the network host never answered";
    // Shows that the log was there, so its absence at the end means it was removed.
    ASSERT_TRUE(fs::exists(log));
    auto environment = Uninstaller::standardEnvironment();
    // The copy's bundle isn't trashed by a test.
    environment.mainBundle = [] { return std::optional<fs::path>(); };
    ui::ScriptedAlertResponder responder({"Uninstall", "OK"});
    responder.install();
    bool ended = false;
    // As in the test above, the coroutine gets all it needs as parameters, since the lambda itself
    // doesn't last.
    dispatch::spawn(dispatch::Queue::main(), [](VMLibrary& library, Uninstaller::Environment env, bool& done)
                                                 -> asio::awaitable<void> {
        co_await runUninstall(library, std::move(env), {});
        done = true;
    }(application.library(), environment, ended));
    ASSERT_TRUE(waitOnMainLoop([&] { return ended; }, 60s));
    ASSERT_EQ(responder.alerts().size(), 2u);
    EXPECT_EQ(responder.alerts()[1].messageText, "Corvane Uninstalled");
    EXPECT_EQ(responder.alerts()[1].informativeText.find("CorvaneNetworkHost"), std::string::npos)
        << responder.alerts()[1].informativeText;
    // Ended by the time the result shows, its log gone with the logs folder
    // and not written again.
    const auto status = host.waitFor(0ms);
    // The zero wait only asks whether the host has already ended; it gives it no further time to
    // do so.
    EXPECT_TRUE(status.has_value()) << "the network host still runs after \"Corvane Uninstalled\"";
    // The check above lets the test go on, so a host that still runs is ended here and doesn't
    // outlive the test.
    if (!status) host.kill();
    EXPECT_FALSE(fs::exists(log));
    // The socket has to be gone as well as the log, so nothing of the host is left to connect to.
    EXPECT_FALSE(fs::exists(platform::corvaneSupportDirectory() / "run/network-host.sock"));
}

}  // namespace
}  // namespace corvane::app
