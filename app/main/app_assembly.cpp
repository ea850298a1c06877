// The application's assembly: the program's one place that fills every
// seam. The groups of seams are filled in sources of their own, called from
// here in the order the program starts (see app_assembly_parts.h); this
// source holds the application itself, its start-up and the program.
#include "app/main/app_assembly.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/controlplane/control_plane.h"
#include "app/detail/vm_window.h"
#include "app/foundation/admin_helper_client.h"
#include "app/foundation/cli_installer.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/relocation_guard.h"
#include "app/foundation/service_client.h"
#include "app/foundation/service_launcher.h"
#include "app/main/app_assembly_parts.h"
#include "app/main/app_commands.h"
#include "app/main/control_plane_setup.h"
#include "app/main/menu_bar_assembly.h"
#include "app/main/service_refresh.h"
#include "app/shell/single_instance.h"
#include "app/shell/update_controller.h"
#include "app/viewkit/text_size.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "app/viewkit/widgets/text_scale_follower.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/pool.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/login_items.h"
#include "platform/ui/desktop_appearance.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/sheet_alert.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

namespace {

constexpr std::string_view kLeftoverPasswordKey = "macProvisioning.lastPassword";
constexpr double kQuitGrace = 0.4;

dispatch::Duration seconds(double value)
{
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(value));
}

// The helper's start-up tasks, at the end of every run of the main window's
// start-up task (so again at each reopening of the window): the menu entry,
// which is the user's own and waits for no helper, the earlier registration
// retired, then the health check, the tool links and the resolver files, one
// after the other on the pool.
void startHelperTasks()
{
    dispatch::spawn(dispatch::Queue::global(), []() -> asio::awaitable<void> {
        CLIInstaller::installMenuEntryIfNeeded();
        AdminHelperClient::retireLegacyRegistration();
        co_await AdminHelperClient::ensureHealthy();
        co_await AdminHelperClient::installCLILinkIfNeeded();
        co_await AdminHelperClient::installResolverFiles();
    }());
}

// An application-modal alert whose answer the caller awaits; the main
// queue keeps running meanwhile.
asio::awaitable<int> presentModalAlert(AppRelocationGuard::Alert alert)
{
    ui::Alert shown;
    shown.style = alert.critical ? ui::AlertStyle::critical : ui::AlertStyle::informational;
    shown.messageText = std::move(alert.title);
    shown.informativeText = std::move(alert.text);
    shown.buttonTitles = std::move(alert.buttons);
    const auto response = co_await ui::runSheetAlert(
        shown, [](const ui::Alert& value, std::function<void(ui::ModalResponse)> done) {
            ui::beginSheet(value, nullptr, std::move(done));
        });
    const auto index = ui::buttonIndexForResponse(shown, response);
    co_return index ? static_cast<int>(*index) : -1;
}

// The bundles of the running copies of this application: processes whose
// executable is "Corvane.app/Contents/MacOS/Corvane" of some bundle.
std::vector<std::filesystem::path> runningApplicationBundles()
{
    namespace fs = std::filesystem;
    std::vector<fs::path> bundles;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        const auto executable = fs::read_symlink(entry.path() / "exe", linkError);
        if (linkError || executable.filename() != "Corvane") continue;
        const auto macos = executable.parent_path();
        const auto contents = macos.parent_path();
        if (macos.filename() != "MacOS" || contents.filename() != "Contents") continue;
        const auto bundle = contents.parent_path();
        if (bundle.extension() != ".app") continue;
        if (std::find(bundles.begin(), bundles.end(), bundle) == bundles.end()) bundles.push_back(bundle);
    }
    return bundles;
}

// Starts the program of the bundle as a new instance of its own session; an
// instance that is already running takes it over through the single-instance
// name.
void openApplicationBundle(const std::filesystem::path& bundle, std::function<void()> completed)
{
    platform::SpawnOptions options;
    options.group = platform::SpawnOptions::Group::newSession;
    const auto started = platform::spawnChild(bundle / "Contents/MacOS/Corvane", {}, options);
    if (!started) controlPlaneLog("Could not open " + bundle.string() + ": " + std::strerror(started.error));
    if (completed) completed();
}

// The library's answer while it exists; without it the service reads as idle.
asio::awaitable<std::optional<std::string>> runningOperationsOf(std::shared_ptr<LibraryCell> cell)
{
    if (!cell->library) co_return std::nullopt;
    co_return co_await cell->library->runningOperations();
}

AppRelocationGuard::Environment relocationEnvironment(const std::shared_ptr<LibraryCell>& cell)
{
    AppRelocationGuard::Environment environment;
    environment.activateSelf = [] { ui::ApplicationModel::shared().activate(); };
    environment.presentAlert = &presentModalAlert;
    environment.runningInstances = &runningApplicationBundles;
    // A running copy of this user already took this launch's place (one
    // instance per user), so there is nothing of it left to bring forward.
    environment.activateInstance = [](const std::filesystem::path&) {};
    environment.openBundle = &openApplicationBundle;
    environment.terminate = [] { ui::ApplicationModel::shared().terminate(0); };
    environment.runningOperations = [cell] { return runningOperationsOf(cell); };
    environment.sendShutdown = []() -> asio::awaitable<void> {
        try {
            auto request = CorvaneRequest::make<RequestKind::shutdown>({});
            (void)co_await CorvaneServiceClient().send(std::move(request), 10);
        } catch (const std::exception&) {
            // The wait for the processes decides.
        }
    };
    return environment;
}

}  // namespace

void afterOnMain(double delay, std::function<void()> work)
{
    dispatch::asyncAfter(dispatch::Queue::main(), seconds(delay), std::move(work));
}

void quitApplication()
{
    afterOnMain(0, [] { ui::ApplicationModel::shared().terminate(0); });
    afterOnMain(kQuitGrace, [] { CorvaneApplication::exitProcess(0); });
}

CorvaneApplication::CorvaneApplication()
    : cell_(std::make_shared<LibraryCell>()),
      controlPlane_(makeControlPlane(cell_)),
      library_(makeLibrary(controlPlane_, cell_)),
      statusItem_(makeStatusItemHolder())
{
    installUpdateController();
    // Every window follows the text size chosen in Settings, at once, and
    // the application starts at the one chosen last.
    auto& defaults = platform::UserDefaults::standard();
    applyTextScale(storedTextScale(defaults));
    textSizeObserver_ = defaults.observers().add([](const std::string& key) {
        if (key != kTextSizeDefaultsKey) return;
        // The write may come from any thread; the windows change on the main one.
        dispatch::Queue::main().post([] { applyTextScale(storedTextScale(platform::UserDefaults::standard())); });
    });
    ControlPlaneSetup::Hooks setupHooks;
    setupHooks.isAgentInstalled = [] { return ControlServiceLauncher::isAgentInstalled(); };
    setupHooks.jobState = [] { return ControlServiceLauncher::jobState(); };
    setupHooks.registerAgent = [] { return ControlServiceLauncher::registerAgent(); };
    setupHooks.reregister = [] { return ControlServiceLauncher::reregister(); };
    setupHooks.launchIfNeeded = [](bool settle) { return ControlServiceLauncher::launchIfNeeded(settle); };
    setupHooks.helperStatus = [] { return AdminHelperClient::daemonStatus(); };
    setupHooks.installCLILinkIfNeeded = [] { return AdminHelperClient::installCLILinkIfNeeded(); };
    setupHooks.registerAdminHelper = [cell = cell_] { return registerHelperThroughCell(cell); };
    setupHooks.systemUptime = [] {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    };
    setup_ = ControlPlaneSetup::create(controlPlane_, cell_, std::move(setupHooks));
    auto hooks = makeWindowHooks(*library_);
    std::weak_ptr<ControlPlaneSetup> setup = setup_;
    hooks.setup.beginControlPlaneSetup = [setup] {
        if (auto self = setup.lock()) self->begin();
    };
    hooks.setup.runControlPlaneSetup = [setup](bool force) {
        if (auto self = setup.lock()) self->retry(force);
    };
    // "Check Again" gives the runner 20 s to answer.
    // The dashboard's service panel acts through the control plane; each
    // action is a main-queue task of its own.
    hooks.dashboard = dashboardHooks(controlPlane_, *library_);
    hooks.setup.checkLocalNetworkAccess = [controlPlane = std::weak_ptr<ControlPlane>(controlPlane_)] {
        if (const auto plane = controlPlane.lock())
            dispatch::spawn(dispatch::Queue::main(),
                            [](std::shared_ptr<ControlPlane> held) -> asio::awaitable<void> {
                                co_await held->checkLocalNetworkAccess(20);
                            }(plane));
    };
    // The start-up task runs whenever the window's content is shown: at
    // start and at each reopening after a close.
    hooks.shown = [this] {
        if (started_) mainWindowTask();
    };
    // Every scene of the application has its windows here.
    windows_.declare(std::string(kVMWindowScene), vmWindowFactory(*library_));
    declareSceneWindows(windows_, *library_, controlPlane_, setup_);
    hooks.openWindow = [this](std::string_view sceneID, std::string_view value) { windows_.open(sceneID, value); };
    hooks.menu.canCheckForUpdates = [] { return UpdateController::shared().updater().canCheckForUpdates(); };
    hooks.menu.isCheckingForUpdates = [] { return UpdateController::shared().isCheckingForUpdates(); };
    hooks.menu.perform = [this](AppMenuAction action, const std::optional<UUID>& vmID) {
        AppCommandHooks commands;
        commands.restartService = [] { return ControlServiceLauncher::restart(); };
        commands.uninstall = Uninstaller::standardEnvironment();
        commands.terminate = [] { ui::ApplicationModel::shared().terminate(0); };
        performAppMenuAction(action, vmID, *library_, windows_, commands);
    };
    // The VM page opens windows through the registry too ("Runner Log").
    hooks.details.vmDetail = vmDetailPageFactory(hooks.openWindow);
    window_ = makeMainWindow(*library_, std::move(hooks));
    MenuBarController::shared().setStatusBar(menuBarStatusBar(statusItem_, window_.get()));
}

CorvaneApplication::~CorvaneApplication()
{
    windows_.closeAll();
    platform::UserDefaults::standard().observers().remove(textSizeObserver_);
    library_->observers().remove(observer_);
    MenuBarController::shared().reset();
    removeStatusItem(*statusItem_);
    cell_->library = nullptr;
    controlPlane_->detach();
}

void CorvaneApplication::start()
{
    // The start-up task is keyed on the agreement's state: it runs again
    // whenever that changes.
    observer_ = library_->observers().add([this](VMLibrary::Field field) {
        if (field != VMLibrary::Field::needsEULAAcceptance) return;
        dispatch::Queue::main().post([this] { mainWindowTask(); });
    });
    started_ = true;
    // Showing the content runs the start-up task.
    window_->show();
}

void CorvaneApplication::reopen()
{
    // A window that was closed shows its content again, which runs the
    // start-up task again; an open one only comes to the front.
    window_->activate();
}

void CorvaneApplication::mainWindowTask()
{
    // A login launch is acted on at most once, even when this run stops at
    // the agreement.
    const bool loginLaunch = AppLoginItem::openedAsLoginItem;
    AppLoginItem::openedAsLoginItem = false;
    if (library_->needsEULAAcceptance()) return;
    if (!AppRelocationGuard::isTranslocated()) {
        continueStartup(cell_, loginLaunch);
        return;
    }
    // A translocated copy: the guard deals with it and this instance ends.
    dispatch::spawn(dispatch::Queue::main(), guardThenContinue(cell_, loginLaunch));
}

asio::awaitable<void> CorvaneApplication::guardThenContinue(std::shared_ptr<LibraryCell> cell, bool loginLaunch)
{
    if (co_await AppRelocationGuard::run(relocationEnvironment(cell))) co_return;
    continueStartup(cell, loginLaunch);
}

void CorvaneApplication::continueStartup(const std::shared_ptr<LibraryCell>& cell, bool loginLaunch)
{
    auto* library = cell->library;
    if (!library) return;
    library->setLaunchGateCleared(true);
    // The update controller asks, before a relaunch, which VMs are suspended.
    UpdateController::shared().setSuspendedVMNames([cell] {
        std::vector<std::string> names;
        if (const auto* held = cell->library)
            for (const auto& record : held->records())
                if (!record.config.isTemplate && record.state == runtime::VMRuntimeState::suspended)
                    names.push_back(record.config.name);
        return names;
    });
    const auto opened = std::exchange(library->pendingOpenURLs, {});
    for (const auto& bundle : opened) openVMBundle(cell, bundle);
    auto& menuBar = MenuBarController::shared();
    menuBar.attach(menuBarLibrary(cell));
    // A login launch goes to the menu-bar item, not the window. Where the
    // desktop has no tray there is no item to come back through, so the
    // window stays.
    if (loginLaunch && menuBar.isMenuBarExtraEnabled() && menuBar.hasStatusItem()) hideApplication();
    library->bootstrapIfNeeded([] { startHelperTasks(); });
}

void CorvaneApplication::openBundles(const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        if (library_->launchGateCleared()) openVMBundle(cell_, path);
        else library_->pendingOpenURLs.emplace_back(path);
    }
}

void CorvaneApplication::exitProcess(int status)
{
    std::fflush(nullptr);
    ::_exit(status);
}

int corvaneMain(int argc, char** argv)
{
    // The window mostly sleeps and changes a little at a time. Before any
    // thread starts: it sets the environment.
    ui::preferPlainWindowTransfers();
    // Its pool work is a short capture every few seconds and the odd tool
    // run: one calm thread takes it without waking a second one to wait in
    // its place at every hand-over (the pool still grows while work waits).
    dispatch::setCalmPoolThreads(1);
    // Its helper threads take what the main thread hands them without taking
    // the main thread's core from it in the middle of its turn.
    dispatch::setBatchHelperThreads(true);
    std::signal(SIGPIPE, SIG_IGN);
    platform::UserDefaults::standard().remove(kLeftoverPasswordKey);
    AppLoginItem::detectLoginLaunch(argc, argv);
    // One instance per user: a later launch hands its bundles to the first
    // and ends.
    const std::vector<std::string> bundles =
        readLaunchArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)).bundles;
    auto running = std::make_shared<CorvaneApplication*>(nullptr);
    auto instance = SingleInstance::claim(bundles, [running](std::vector<std::string> paths) {
        if (!*running) return;
        (*running)->openBundles(paths);
        ui::ApplicationModel::shared().activate();
        (*running)->reopen();
    });
    if (!instance) return 0;
    ui::setApplicationArguments({"Corvane"});
    ui::ensureApplication();
    // The text size the user chose in Settings, from the first window on.
    configureApplicationAppearance(storedTextScale(platform::UserDefaults::standard()));
    // Dark or light as the desktop prefers, and again whenever that changes.
    ui::followDesktopAppearanceInPalette();
    auto& model = ui::ApplicationModel::shared();
    // The name is given up as soon as the quit goes ahead: a launch made
    // while this one tears its windows down is then the next first instance,
    // instead of handing its bundles to one that will never show them.
    model.onTerminate = [&instance](int status) {
        instance.reset();
        dispatch::stopMainLoop(status);
    };

    CorvaneApplication application;
    *running = &application;
    application.openBundles(bundles);
    application.start();
    const int status = dispatch::runMainLoop();
    model.onTerminate = nullptr;
    instance.reset();
    *running = nullptr;
    ui::destroyApplication();
    return status;
}

}  // namespace corvane::app
