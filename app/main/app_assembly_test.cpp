// The application assembled as its main does, and the built program run
// offscreen under a private HOME.
#include "app/main/app_assembly.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/foundation/service_launcher.h"
#include "app/library/menu_bar.h"
#include "app/mainwindow/widgets/sidebar_view.h"
#include "app/shell/eula_agreement.h"
#include "app/shell/widgets/status_item.h"
#include "app/testsupport/installed_copy.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/child_process.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"
#include "service/networking/testing/network_host_cleanup.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HOME is read here without a check, so the private home must be set before this runs. Qt reads
// the platform variable while the application object is being made, so a call after that point
// would change nothing for this process. Programs started later inherit both variables.
void prepareOffscreen()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const auto runtime = fs::path(std::getenv("HOME")) / "xdg-runtime";
    fs::create_directories(runtime);
    // XDG_RUNTIME_DIR is meant for its owner alone, and Qt checks that. The call replaces the mode
    // that the umask left, so the directory ends at 0700.
    fs::permissions(runtime, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// Writes the acceptance straight into the defaults, without the agreement view. The text is read
// by its full path in the bundle, so this also works in the CorvaneProgram tests, which set no
// main bundle path. The hash is taken from the shipped text, so an edit to that text needs no
// change here.
void acceptShippedAgreement()
{
    const auto agreement = EULAView::loadAgreement(fs::path(CORVANE_APP_BUNDLE) / "Contents/Resources/EULA.txt");
    ASSERT_TRUE(agreement);
    auto& defaults = platform::UserDefaults::standard();
    defaults.setString("eula.acceptedVersion", "2026-10-04");
    defaults.setString("eula.acceptedHash", agreement->hash);
    defaults.setDate("eula.acceptedAt", Date::now());
}

// The service answers its status (this build, pid `pid`) and a library of
// one VM "Debian" in `state`; returns the VM's configuration.
VMConfig answerWithOneVM(testing::ScriptedService& service, std::int64_t pid, const char* id, const char* state)
{
    // The pid is an arbitrary marker that a test can look for again in what the application shows.
    ServiceInfoPayload info;
    info.service = "CorvaneService";
    info.pid = pid;
    info.launchAgentStatus = "enabled";
    info.launchAgentInstalled = true;
    info.protocolVersion = 3;
    // The service claims the same build as the test binary, so the application meets a service
    // that matches it.
    info.buildVersion = CorvaneProtocolCoder::currentBuild();
    service.answer("status", testing::ScriptedService::Answer::payload(info));
    VMConfig config;
    config.id = *UUID::parse(id);
    config.name = "Debian";
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = config.name;
    summary.state = state;
    // The payload carries the configuration as generic JSON, so it is encoded to text and decoded
    // again as a JSONValue.
    summary.config = decodeJSON<JSONValue>(encodeJSON(config));
    LibraryPayload payload;
    payload.vms = {summary};
    service.answer("library", testing::ScriptedService::Answer::payload(payload));
    // Callers need the configuration for its id, both to address events to this VM and to compare
    // the selection with it.
    return config;
}

// All tests of the suite share one Qt application, while the bundle path and the user defaults are
// set up and cleared around each test. Every test makes its own CorvaneApplication, after
// preparing the defaults and the scripted service it should find.
class AssembledApplication : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The environment comes first, because the application object made two lines below picks
        // its platform from it.
        prepareOffscreen();
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
    }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override { app_bundle_testing::setMainBundlePath(fs::path(CORVANE_APP_BUNDLE)); }
    void TearDown() override
    {
        app_bundle_testing::setMainBundlePath(std::nullopt);
        // Drops an acceptance written by the test. If it stayed, the test that expects a pending
        // agreement would find the gate already open.
        platform::UserDefaults::standard().removeDomain();
    }
};

// Follows the gate from closed to open: start() returns with the bootstrap not ended, and the same
// application goes on once the acceptance is recorded and the library is told of it.
TEST_F(AssembledApplication, TheAgreementHoldsTheStartUpBackUntilAccepted)
{
    CorvaneApplication application;
    EXPECT_TRUE(application.library().needsEULAAcceptance());
    application.start();
    EXPECT_FALSE(application.library().launchGateCleared());
    EXPECT_FALSE(application.library().bootstrapEnded());

    const auto agreement = EULAView::loadAgreement();
    ASSERT_TRUE(agreement);
    // Recording the acceptance and clearing the library's flag are two steps: the first stores it
    // in the defaults, the second tells the running library.
    ASSERT_TRUE(EULAView::recordAcceptance(platform::UserDefaults::standard(), agreement->hash));
    application.library().setNeedsEULAAcceptance(false);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return application.library().launchGateCleared(); },
                                           std::chrono::seconds(10)));
    // The control plane's bootstrap has begun: its first status request was
    // answered (here by nobody).
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return application.library().serviceStatus().lastError != "Not checked yet."; },
        std::chrono::seconds(20)));
    // No scripted service exists in this test, so the request can end but can't find a service.
    EXPECT_FALSE(application.library().serviceStatus().isReachable);
}

// No main loop runs between start() and the checks. The gate must therefore open inside start()
// itself, and the status text must still be the initial one, because no answer could have been
// handled yet.
TEST_F(AssembledApplication, AnAcceptedAgreementOpensTheGateAtOnce)
{
    acceptShippedAgreement();
    CorvaneApplication application;
    EXPECT_FALSE(application.library().needsEULAAcceptance());
    application.start();
    EXPECT_TRUE(application.library().launchGateCleared());
    EXPECT_EQ(application.library().serviceStatus().lastError, "Not checked yet.");
}

TEST_F(AssembledApplication, AnAnsweringServiceFillsTheLibraryAndItsEventsReachIt)
{
    acceptShippedAgreement();
    // The service and its answers are in place before the application is made, so the first
    // requests already find them.
    testing::ScriptedService service;
    const VMConfig config = answerWithOneVM(service, 777, "AAAAAAAA-1111-2222-3333-444444444444", "stopped");

    CorvaneApplication application;
    application.start();
    auto& library = application.library();
    // The list starts empty and is filled from the main loop, so the test waits for the record
    // before it reads index 0.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.records().size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(library.connectionPhase(), ControlPlaneConnectionPhase::connected);
    EXPECT_EQ(library.records()[0].config.name, "Debian");

    // The event is sent after a subscription exists, so that there is someone to receive it.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.subscriberCount() > 0; }, std::chrono::seconds(30)));
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.vmID = config.id.string();
    event.state = "running";
    event.sequence = 1;
    service.push(event);
    // The scripted library answer still says "stopped", so the change to running has to come from
    // the pushed event.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return library.records()[0].state == runtime::VMRuntimeState::running; }, std::chrono::seconds(20)));
}

// The sidebar of the window the program opens: its status row follows the
// service, and Refresh asks for the status and the library again.
TEST_F(AssembledApplication, TheSidebarShowsTheServiceAndRefreshesTheLibrary)
{
    acceptShippedAgreement();
    testing::ScriptedService service;
    answerWithOneVM(service, 777, "AAAAAAAA-1111-2222-3333-444444444444", "stopped");

    CorvaneApplication application;
    application.start();
    auto& library = application.library();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.records().size() == 1; }, std::chrono::seconds(30)));
    application.window().show();
    SidebarView* sidebar = nullptr;
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            // The sidebar is looked up by its object name in every top-level window. A widget of
            // that name but of another type makes the cast yield null, and the wait goes on.
            for (auto* top : QApplication::topLevelWidgets())
                if (auto* found = top->findChild<QWidget*>("SidebarView")) sidebar = dynamic_cast<SidebarView*>(found);
            // The row is filled in after the window appears, so its tooltip is part of the wait.
            // The pid 777 in it is the one the scripted status gave.
            return sidebar != nullptr && sidebar->serviceRow()->toolTip().startsWith("Control plane running (pid 777)");
        },
        std::chrono::seconds(30)));
    // Triggering a disabled QAction does nothing, so a click before this point would be lost and
    // the wait for a new request would time out.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return sidebar->refreshAction()->isEnabled(); },
                                           std::chrono::seconds(30)));
    // Start-up has already asked for both, so the counts are taken right before the click and
    // later compared for growth, not with fixed numbers.
    const auto loads = service.received("library").size();
    const auto statuses = service.received("status").size();
    sidebar->refreshAction()->trigger();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.received("library").size() > loads; },
                                           std::chrono::seconds(30)));
    // Checked without a further wait: by the time the new library request is seen, the status
    // request must have arrived as well.
    EXPECT_GT(service.received("status").size(), statuses);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !library.isRefreshingLibrary(); }, std::chrono::seconds(30)));
    // A refresh replaces the list: the same VM loaded a second time still gives one record.
    EXPECT_EQ(library.records().size(), 1u);
}

// Covers bundles handed in before start(), after start() with the gate closed, and with the gate
// open. The first two kinds wait in pendingOpenURLs, the last is not queued.
TEST_F(AssembledApplication, BundlesHandedInBeforeTheGateOpensAreOpenedInTurnOnceItDoes)
{
    testing::ScriptedService service;
    ServiceInfoPayload info;
    info.service = "CorvaneService";
    info.pid = 778;
    info.launchAgentStatus = "enabled";
    info.launchAgentInstalled = true;
    info.protocolVersion = 3;
    info.buildVersion = CorvaneProtocolCoder::currentBuild();
    service.answer("status", testing::ScriptedService::Answer::payload(info));
    VMConfig config;
    config.id = *UUID::parse("BBBBBBBB-1111-2222-3333-444444444444");
    config.name = "Debian";
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = config.name;
    summary.state = "stopped";
    // The known bundle is recognised by this path. It is handed in below with a trailing slash and
    // must still match.
    summary.bundlePath = "/Users/test/VMs/Debian.corvane";
    summary.config = decodeJSON<JSONValue>(encodeJSON(config));
    LibraryPayload payload;
    payload.vms = {summary};
    service.answer("library", testing::ScriptedService::Answer::payload(payload));
    // One answer for each of the two unknown bundles. The known one raises no alert and uses up no
    // answer.
    ui::ScriptedAlertResponder responder({"Cancel", "Cancel"});
    responder.install();

    CorvaneApplication application;
    auto& library = application.library();
    application.openBundles({"/Users/test/VMs/Old.corvane", "/Users/test/VMs/Debian.corvane/"});
    application.start();
    // The agreement is still pending: everything waits.
    application.openBundles({"/Users/test/Elsewhere/Old.corvane"});
    // Two bundles from before start() and one from after it.
    EXPECT_EQ(library.pendingOpenURLs.size(), 3u);
    EXPECT_FALSE(library.launchGateCleared());

    // The defaults are written before the flag is cleared, the same order in which a real
    // acceptance is recorded.
    acceptShippedAgreement();
    library.setNeedsEULAAcceptance(false);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.launchGateCleared(); }, std::chrono::seconds(10)));
    // The queue is emptied when the gate opens, although the bundles themselves are handled later.
    EXPECT_TRUE(library.pendingOpenURLs.empty());
    // Each is looked up once the bootstrap has loaded the library: the known
    // VM is selected, the unknown bundles are offered for import in turn.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return responder.alerts().size() == 2 && library.selectedVMID(); },
                                           std::chrono::seconds(60)));
    EXPECT_EQ(library.sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library.selectedVMID(), config.id);
    // The two unknown bundles lie in different folders but share the file name, so both alerts
    // read the same.
    for (const auto& alert : responder.alerts()) {
        EXPECT_EQ(alert.messageText, "Import \u201cOld.corvane\u201d?");
        EXPECT_EQ(alert.buttonTitles, (std::vector<std::string>{"Import", "Cancel"}));
        EXPECT_EQ(alert.style, ui::AlertStyle::warning);
    }
    EXPECT_EQ(responder.alerts()[0].informativeText,
              "This virtual machine isn\u2019t in your library yet. Import it? It\u2019s added with a new identity (id and "
              "MAC addresses) so it can\u2019t collide with an existing VM, and without settings that reach outside it: "
              "shared folders, external disk images, USB devices and start at login are removed, and port forwards "
              "listen on this Mac only.");
    // Cancelled: the library is as it was.
    EXPECT_EQ(library.records().size(), 1u);

    // With the gate open a bundle handed in is opened at once.
    library.setSidebarCategory(SidebarCategory::networks);
    application.openBundles({"/Users/test/VMs/Debian.corvane"});
    EXPECT_TRUE(library.pendingOpenURLs.empty());
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.sidebarCategory() == SidebarCategory::vms; },
                                           std::chrono::seconds(10)));
}

// Whether any window of the application shows.
bool anyWindowVisible()
{
    // topLevelWidgets() lists hidden windows too, so each one is asked whether it is visible.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible()) return true;
    return false;
}

// Runs the same login launch under three settings. The window may stay hidden only if a menu bar
// item is there to bring it back.
TEST_F(AssembledApplication, ALoginLaunchHidesBehindTheMenuBarItemOnlyWhereThereIsOne)
{
    acceptShippedAgreement();
    struct Case {
        const char* name;
        bool tray;
        // Empty leaves the preference unset, which counts as switched on.
        std::optional<bool> enabled;
        bool hidden;
    };
    for (const auto& entry : std::vector<Case>{{"item shown", true, std::nullopt, true},
                                               {"item switched off", true, false, false},
                                               {"no tray", false, std::nullopt, false}}) {
        SCOPED_TRACE(entry.name);
        // The value is copied into the closure, which is kept beyond this statement.
        StatusItem::setTrayAvailableForTesting([tray = entry.tray] { return tray; });
        if (entry.enabled) platform::UserDefaults::standard().setBool(kMenuBarExtraEnabledKey, *entry.enabled);
        // Set anew for each case, because the launch uses it up: after start() it reads false
        // again.
        AppLoginItem::openedAsLoginItem = true;
        {
            // The inner scope ends this application before the next case starts, so that one
            // case's windows and item aren't counted in the next.
            CorvaneApplication application;
            application.start();
            EXPECT_TRUE(application.library().launchGateCleared());
            EXPECT_FALSE(AppLoginItem::openedAsLoginItem);
            // !entry.enabled asks whether a preference was set, not what it holds; the one value
            // set in the table is false. The first case gives true && true, so an item; the second
            // true && false and the third false && true, so none.
            EXPECT_EQ(MenuBarController::shared().hasStatusItem(), entry.tray && !entry.enabled);
            EXPECT_EQ(anyWindowVisible(), !entry.hidden);
        }
        // Back to unset, so that "no tray" isn't also "switched off".
        platform::UserDefaults::standard().remove(kMenuBarExtraEnabledKey);
    }
    // A launch by the user keeps its window with the item.
    StatusItem::setTrayAvailableForTesting([] { return true; });
    // The login flag was used up by the last case, so this start counts as a launch by the user.
    CorvaneApplication application;
    application.start();
    EXPECT_TRUE(MenuBarController::shared().hasStatusItem());
    EXPECT_TRUE(anyWindowVisible());
    // The override isn't tied to the application object and would otherwise reach into later
    // tests.
    StatusItem::setTrayAvailableForTesting(nullptr);
}

TEST_F(AssembledApplication, TheMenuBarItemReadsAndDrivesTheAssembledLibrary)
{
    acceptShippedAgreement();
    testing::ScriptedService service;
    const VMConfig config = answerWithOneVM(service, 779, "CCCCCCCC-1111-2222-3333-444444444444", "running");
    // An answer with no images is enough: the test looks at whether a list arrived, not at what it
    // holds.
    CloudImagesPayload images;
    images.catalogSource = "bundled";
    service.answer("cloudImages", testing::ScriptedService::Answer::payload(images));

    StatusItem::setTrayAvailableForTesting([] { return true; });
    CorvaneApplication application;
    auto& library = application.library();
    // A list refresh that found no service waits for the status refresh
    // that finds it.
    library.cloudImagesRefreshDeferred = true;
    application.start();
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.records().size() == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.cloudImages().has_value(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(library.cloudImagesRefreshDeferred);
    // Exactly one request: the deferred refresh ran once, and nothing else at start-up asked for
    // the list.
    EXPECT_EQ(service.received("cloudImages").size(), 1u);

    const auto menu = MenuBarController::shared().rebuildMenu();
    ASSERT_GE(menu.size(), 2u);
    EXPECT_EQ(menu[0].title, "1 of 1 VM running");
    EXPECT_EQ(menu[1].title, "Debian");
    // The scripted configuration sets no operating system, so this badge is the one for a default
    // VMConfig.
    EXPECT_EQ(menu[1].badge->iconName, "linux");
    // Moves the sidebar away first, so that the menu action has a visible effect.
    library.setSidebarCategory(SidebarCategory::networks);
    menu[1].submenu.back().action();  // Show in Library
    EXPECT_EQ(library.sidebarCategory(), SidebarCategory::vms);
    EXPECT_EQ(library.selectedVMID(), config.id);
    // The entry is found by its title. If no item carries it, nothing runs and the check below
    // fails.
    for (const auto& item : menu)
        if (item.title == "New VM\u2026") item.action();
    EXPECT_TRUE(library.presentCreateSheet());
    StatusItem::setTrayAvailableForTesting(nullptr);
}

// The storage locations as the assembly wires them: the folders are watched
// and checked for reachability as soon as the library is made, the storage
// section scans them, and an added location is written to locations.json and
// recorded with the service.
TEST_F(AssembledApplication, StorageLocationsAreWatchedCheckedScannedAndAdded)
{
    // A home of its own, so the locations registered here go with it.
    const corvane::testing::TempHome ownHome;
    // Read after ownHome is made, so this is the new home and not the one the test program started
    // with.
    const fs::path home = std::getenv("HOME");
    const fs::path folder = home / "Storage Test" / "VMs";
    // This folder is registered below but not created, which is what makes its location
    // unreachable.
    const fs::path unmounted = home / "Storage Test" / "Unmounted";
    fs::create_directories(folder / "debian.corvane");
    VMConfig config;
    config.id = UUID::random();
    config.name = "Debian";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything scans it.
    std::ofstream(folder / "debian.corvane" / "config.json") << writeVMConfigJSON(config);
    const UUID here = UUID::random();
    const UUID gone = UUID::random();
    // The registry is written before the application is made, because the library looks at the
    // locations on construction.
    StorageLocationStore::mutate([&](StorageLocationRegistry& registry) {
        StorageLocation first;
        first.id = here;
        first.name = "Here";
        first.url = folder;
        StorageLocation second;
        second.id = gone;
        second.name = "Gone";
        second.url = unmounted;
        registry.locations = {first, second};
        registry.defaultLocationID = here;
    });
    testing::ScriptedService service;

    CorvaneApplication application;
    auto& library = application.library();
    // start() isn't called in this test: everything up to here must come from making the
    // application alone. The wait needs both the reachability check and the watchers to have
    // finished, since either can be last.
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] {
            return !library.storageReachabilityRunning() && library.offlineStorageLocationIDs() == std::set<UUID>{gone} &&
                   !library.storageWatchersStarting();
        },
        20s));
    EXPECT_TRUE(library.isWatchingStorageFolder(folder));
    EXPECT_FALSE(library.isWatchingStorageFolder(unmounted));
    // The names are kept per folder and include the folder's own last part: "VMs" and
    // "debian.corvane" give "VMs/debian.corvane".
    EXPECT_EQ(library.knownBundleNames().at(folder), std::set<std::string>{"VMs/debian.corvane"});

    library.setSidebarCategory(SidebarCategory::storage);
    // Choosing the section starts the scans within the call. No main loop has run since, so
    // neither can have been taken off the list yet.
    EXPECT_EQ(library.storageScansInFlight(), (std::set<fs::path>{folder, unmounted}));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library.storageScansInFlight().empty(); }, 20s));
    const StorageScan& scan = library.storageScans().at(folder);
    ASSERT_EQ(scan.entries.size(), 1u);
    EXPECT_EQ(scan.entries[0].displayName, "Debian");
    EXPECT_EQ(scan.entries[0].kind, StorageEntry::Kind::vm);
    EXPECT_TRUE(scan.entries[0].sizes.has_value());
    // An unreachable folder still gets a scan result, marked unreadable, instead of being left
    // out.
    EXPECT_TRUE(library.storageScans().at(unmounted).unreadable);

    const fs::path added = home / "Storage Test" / "Fast";
    fs::create_directories(added);
    library.addStorageLocation(added);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !service.received("recordActivity").empty(); }, 20s));
    const auto activity = service.received("recordActivity")[0];
    EXPECT_EQ(activity.arguments["kind"], "storageChange");
    // No name was given, so the title uses the last part of the path.
    EXPECT_EQ(activity.arguments["title"], "Added storage location \"Fast\"");
    EXPECT_EQ(activity.arguments["detail"], added.string());
    // Loaded afresh from the store, so this checks what was saved and not what the library holds
    // in memory. The new location comes after the two registered above, at index 2.
    const auto registry = StorageLocationStore::loadRegistry();
    ASSERT_EQ(registry.locations.size(), 3u);
    EXPECT_EQ(registry.locations[2].url, added);
    ASSERT_TRUE(dispatch::runMainLoopUntil(
        [&] { return library.storageScansInFlight().empty() && !library.storageWatchersStarting(); }, 20s));
    EXPECT_TRUE(library.isWatchingStorageFolder(added));
    EXPECT_TRUE(library.storageScans().count(added));
}

// Voluntary context switches of a process: each is a wake from sleep.
long voluntarySwitches(pid_t pid)
{
    // The kernel counts switches per thread, and this file gives the figure of the process's main
    // thread. If the process is gone, the file can't be opened and the result is -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The match must be at the start of the line, which keeps out "nonvoluntary_ctxt_switches:".
    // The label is 24 characters long, and stol skips the blank space after it.
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// The scheduling policies of a process's threads that carry `name`.
std::vector<int> policiesOfThreadsNamed(pid_t pid, const std::string& name)
{
    std::vector<int> policies;
    // With the error code, a process that has ended gives an empty list where an exception would
    // otherwise be thrown.
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // A thread may end between the listing and this read; then no name is read and it is
        // skipped. The directory's name is the thread's id, which sched_getscheduler takes in
        // place of a process id.
        if (std::getline(comm, line) && line == name)
            policies.push_back(::sched_getscheduler(static_cast<pid_t>(std::stol(task.path().filename().string()))));
    }
    return policies;
}

int threadsNamed(pid_t pid, const std::string& name)
{
    return static_cast<int>(policiesOfThreadsNamed(pid, name).size());
}

// Starts the built program as a child process and watches it from outside, through its log and
// /proc. Everything measured is collected while the child runs; most checks come after it and its
// services have been ended.
TEST(CorvaneProgram, IdleWithTheMainWindowOpenItSleeps)
{
    prepareOffscreen();
    acceptShippedAgreement();
    // Only what this run of the program logs counts.
    const auto log = fs::path(std::getenv("HOME")) / "Library/Application Support/Corvane/logs/CorvaneGUI.log";
    // A missing log counts as empty, so the start is then 0.
    const std::size_t logStart = platform::tryReadFile(log).value_or("").size();
    // Its start-up ends once the setup has brought the service up and the
    // program follows its events; only then is it idle.
    const auto bootstrapLogged = [&] {
        const auto text = platform::tryReadFile(log).value_or("");
        // The search begins at the old end of the log, so the same line from an earlier run isn't
        // taken for this one.
        return text.size() > logStart && text.find("Subscribed to control-plane events.", logStart) != std::string::npos;
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child goes straight to exec. If that fails, _exit ends it with 127 and doesn't run the
    // exit handlers copied from the test program.
    if (child == 0) {
        ::corvane::testing::resetSignalsForExec();
        ::execl(CORVANE_APP_EXECUTABLE, CORVANE_APP_EXECUTABLE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Let it draw its window and finish its start-up, then count its wakes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!bootstrapLogged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The log is read once more, so a line that came just as the time ran out still counts.
    ASSERT_TRUE(bootstrapLogged());
    // The rest of its start-up (the setup's checks after the service is up)
    // takes longer on a busy machine: it is idle once a window of two
    // seconds holds at most 20 wakes (10 a second). A program that never
    // sleeps fails every window.
    long before = -1;
    long after = -1;
    // At most 15 windows, about 30 seconds. The figures of the last window stay in before and
    // after for the checks at the end.
    for (int window = 0; window < 15; ++window) {
        before = voluntarySwitches(child);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        after = voluntarySwitches(child);
        // A negative count means that the process couldn't be read, so further windows would tell
        // nothing. The loop ends and the check on before reports it.
        if (before < 0 || after - before <= 20) break;
    }
    // Idle, its pool is back at one thread (threads that start-up work
    // added leave after a calm second): a hand-over on the pool then wakes
    // no second thread.
    const auto calmBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int poolThreads = threadsNamed(child, "dsp.pool");
    while (poolThreads != 1 && std::chrono::steady_clock::now() < calmBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        poolThreads = threadsNamed(child, "dsp.pool");
    }
    // Its helper threads run as batch threads: woken by the main thread,
    // they don't take its core from it.
    std::vector<int> helperPolicies;
    // Read while the child is alive, since its /proc entries go away with it.
    for (const char* name : {"dsp.pool", "dsp.socket", "dsp.clock"}) {
        const auto policies = policiesOfThreadsNamed(child, name);
        helperPolicies.insert(helperPolicies.end(), policies.begin(), policies.end());
    }
    int status = 0;
    // With WNOHANG, 0 means that the child is still running. Its own id would mean that it ended
    // before it was told to.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "Corvane ended by itself";
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
    // The service its setup started, the launchd stand-in and the network
    // host the service started.
    end_to_end_testing::endLaunchdJobsOfThisHome();
    networking::testing::endNetworkHostOfThisHome();
    // This check can end the test, so it stands after the clean-up: a failure here leaves no child
    // or service behind.
    ASSERT_GE(before, 0);
    // At most 10 wakes a second.
    EXPECT_LE(after - before, 20);
    EXPECT_EQ(poolThreads, 1);
    // Without a minimum, an empty list would pass the next check as 0 == 0.
    EXPECT_GE(helperPolicies.size(), 2u);
    EXPECT_EQ(std::count(helperPolicies.begin(), helperPolicies.end(), SCHED_BATCH),
              static_cast<long>(helperPolicies.size()));
    platform::UserDefaults::standard().removeDomain();
}

// Starts the program twice under the same home. The second run has to end by itself with status 0
// while the first keeps running.
TEST(CorvaneProgram, ASecondLaunchHandsItsBundleToTheFirstAndEnds)
{
    prepareOffscreen();
    acceptShippedAgreement();
    const auto log = fs::path(std::getenv("HOME")) / "Library/Application Support/Corvane/logs/CorvaneGUI.log";
    const std::size_t logStart = platform::tryReadFile(log).value_or("").size();
    // Its start-up ends once the setup has brought the service up and the
    // program follows its events; only then is it idle.
    const auto bootstrapLogged = [&] {
        const auto text = platform::tryReadFile(log).value_or("");
        return text.size() > logStart && text.find("Subscribed to control-plane events.", logStart) != std::string::npos;
    };
    const pid_t first = ::fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        ::corvane::testing::resetSignalsForExec();
        ::execl(CORVANE_APP_EXECUTABLE, CORVANE_APP_EXECUTABLE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The first launch serves its name before its window comes up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!bootstrapLogged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The second launch waits for this, so that it meets a first one that is fully up.
    ASSERT_TRUE(bootstrapLogged());

    const auto bundle = fs::path(std::getenv("HOME")) / "Handed.corvane";
    // An empty directory is enough, as the test checks the hand-over and not what the first launch
    // makes of the bundle.
    fs::create_directories(bundle);
    const pid_t second = ::fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        ::corvane::testing::resetSignalsForExec();
        ::execl(CORVANE_APP_EXECUTABLE, CORVANE_APP_EXECUTABLE, bundle.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    pid_t ended = 0;
    const auto handDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // waitpid returns 0 while the child runs and its id once it has ended, so ended stays 0 if the
    // time runs out.
    while ((ended = ::waitpid(second, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < handDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The second launch is stopped and reaped so that it doesn't outlive the test. ended keeps its
    // 0, so the check below still fails.
    if (ended == 0) {
        ::kill(second, SIGTERM);
        ::waitpid(second, &status, 0);
    }
    EXPECT_EQ(ended, second) << "the second launch kept running";
    // Both parts matter: death by a signal isn't an exit, and a failed exec would exit with 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The first goes on.
    int firstStatus = 0;
    // Asked before the SIGTERM below, after which an ended process would prove nothing.
    EXPECT_EQ(::waitpid(first, &firstStatus, WNOHANG), 0) << "the first launch ended";
    ::kill(first, SIGTERM);
    ::waitpid(first, &firstStatus, 0);
    end_to_end_testing::endLaunchdJobsOfThisHome();
    networking::testing::endNetworkHostOfThisHome();
    platform::UserDefaults::standard().removeDomain();
}

}  // namespace
}  // namespace corvane::app
