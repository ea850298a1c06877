// The application's scene windows in the program: the task history, the
// log viewer, About and Settings in the window registry, with the Settings
// window's hooks, and the update controller of the process.
#include "app/main/app_assembly.h"

#include "app/controlplane/control_plane.h"
#include "app/foundation/admin_helper_client.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_launcher.h"
#include "app/main/control_plane_restart.h"
#include "app/main/control_plane_setup.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "app/shell/about_info.h"
#include "app/shell/log_viewer.h"
#include "app/shell/settings_texts.h"
#include "app/shell/update_controller.h"
#include "app/tasks/task_history.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/login_items.h"
#include "platform/ui/models/application.h"
#include "platform/ui/sheet.h"
// The scene windows bring Qt's headers, whose keywords must come after the
// dispatch headers.
#include "app/shell/widgets/about_window.h"
#include "app/shell/widgets/log_viewer_window.h"
#include "app/shell/widgets/settings_window.h"
#include "app/tasks/widgets/task_history_window.h"

namespace corvane::app {

// The update controller of the program: the system's updater (which has no
// feed here), its lines in the application log, its prompt as a modal alert.
void installUpdateController()
{
    UpdateController::Hooks hooks;
    hooks.log = [](const std::string& line) { controlPlaneLog(line); };
    hooks.onMain = [](std::function<void()> work) { dispatch::Queue::main().post(std::move(work)); };
    hooks.presentPrompt = [](const UpdateInstallPrompt& prompt, std::function<void(bool)> answer) {
        ui::Alert alert;
        alert.style = ui::AlertStyle::warning;
        alert.messageText = prompt.title;
        alert.informativeText = prompt.message;
        // The order of the titles matters: the response is compared below with the button at index
        // 0, so the installing choice has to stay first.
        alert.buttonTitles = {"Install and Relaunch", "Not Now"};
        ui::ApplicationModel::shared().activate();
        ui::beginApplicationAlert(alert, [answer = std::move(answer)](ui::ModalResponse response) {
            // The answer is true for the first button alone; whatever other response ends the
            // alert counts as declining the update.
            answer(response == ui::responseForButton(0));
        });
    };
    UpdateController::installShared(platform::makeStandardUpdater(), std::move(hooks));
}

namespace {

// Builds the hooks afresh for a Settings window. The library is captured by reference and must
// outlive them, while the control plane and its setup are held weakly, so an open window doesn't
// prolong their lives and the hooks that use them do nothing once they are gone.
SettingsWindowHooks settingsHooks(VMLibrary& library, const std::shared_ptr<ControlPlane>& controlPlane,
                                  const std::shared_ptr<ControlPlaneSetup>& setup)
{
    SettingsWindowHooks hooks;
    // A coroutine lambda reads its captures through the closure, not from its own frame, and an
    // awaitable doesn't start until it is awaited. The hooks object therefore has to live until
    // the awaitable it returned has finished. The same holds for the other capturing coroutine
    // hooks here.
    hooks.restartControlPlane = [&library]() -> asio::awaitable<void> {
        RestartHooks restart;
        restart.restart = [] { return ControlServiceLauncher::restart(); };
        restart.launchIfNeeded = [](bool settle) { return ControlServiceLauncher::launchIfNeeded(settle); };
        restart.refreshServiceStatus = [&library](double timeout) { return library.refreshServiceStatus(timeout); };
        co_await restartControlPlane(library, std::move(restart));
    };
    std::weak_ptr<ControlPlaneSetup> weakSetup = setup;
    hooks.runControlPlaneSetup = [weakSetup]() -> asio::awaitable<void> {
        if (const auto held = weakSetup.lock()) held->retry(true);
        co_return;
    };
    std::weak_ptr<ControlPlane> plane = controlPlane;
    hooks.checkLocalNetworkAccess = [plane](double timeout) -> asio::awaitable<void> {
        // The locked pointer lives in the coroutine's frame, so the control plane can't be
        // destroyed while the check is suspended.
        if (const auto held = plane.lock()) co_await held->checkLocalNetworkAccess(timeout);
    };
    hooks.registerHelper = []() -> asio::awaitable<void> {
        // The registration may block: it runs on the pool.
        co_await dispatch::runBlocking([] { AdminHelperClient::register_(); });
    };
    hooks.installCommandLineTool = []() -> asio::awaitable<void> {
        // A result of false is turned into an exception, so the caller gets the reason as text;
        // returning normally means that the link was made.
        if (!co_await AdminHelperClient::installCLISymlink(20))
            throw std::runtime_error("The helper couldn't link the command-line tool: choose Install Helper "
                                     "above and enter an administrator's password, then try again.");
    };
    // The helper's state is asked for at every call, so a change made while the window is open
    // shows at its next query.
    hooks.helperStatus = [] { return AdminHelperClient::daemonStatus(); };
    hooks.helperStatusDescription = [] { return AdminHelperClient::statusDescription(); };
    hooks.openLoginItems = [] { launchd::openSystemSettingsLoginItems(); };
    // The system's settings pages have no Linux target: the request is logged.
    hooks.openLocalNetworkSettings = [] {
        guiLog().write("[ControlPlane]", "The Local Network settings were asked for; this system has no such page.");
    };
    hooks.openTextSizeSettings = [] {
        guiLog().write("[ControlPlane]", "The text size settings were asked for; this system has no such page.");
    };
    hooks.setup.refreshConnection = [&library]() -> asio::awaitable<void> { co_await library.refreshConnection(); };
    hooks.setup.cliLinked = [] { return commandLineLinked(platform::systemPath("/usr/local/bin/corvane")); };
    hooks.setup.loginItemStatus = [] { return launchd::MainAppService().status(); };
    hooks.setup.setLoginItem = [](bool on) -> asio::awaitable<AppLoginItem::State> {
        // This change also runs on the pool, so the thread that awaits it isn't held up; the flag
        // is captured by value for that.
        co_return co_await dispatch::runBlocking([on] { return AppLoginItem::setEnabled(on); });
    };
    hooks.setup.recordOpenAtLoginOffered = [] {
        platform::UserDefaults::standard().setBool(kOpenAtLoginOfferedKey, true);
    };
    return hooks;
}

}  // namespace

// Registers how each scene's window is made; the factories run later, when a window is asked for.
// They keep a reference to the library, which must outlive the registry's use of them.
void declareSceneWindows(WindowRegistry& windows, VMLibrary& library, const std::shared_ptr<ControlPlane>& controlPlane,
                         const std::shared_ptr<ControlPlaneSetup>& setup)
{
    windows.declare(std::string(kTaskHistoryScene),
                    [&library](const std::string&) { return makeTaskHistoryWindow(library); });
    // One window per log source, the value its JSON form; a value that is
    // no source opens nothing.
    windows.declare(std::string(kLogViewerScene), [](const std::string& value) -> std::unique_ptr<SceneWindow> {
        // The try block covers making the window as well as reading the value, so a failure in
        // either gives no window.
        try {
            return makeLogViewerWindow(LogSource::fromJSON(value));
        } catch (const std::exception&) {
            return nullptr;
        }
    });
    windows.declare(std::string(kAboutScene), [](const std::string&) { return makeAboutWindow(); });
    // This factory owns shared pointers to the control plane and its setup, which live at least as
    // long as the declaration. The hooks it builds take weak ones from them.
    windows.declare(std::string(kSettingsScene), [&library, controlPlane, setup](const std::string&) {
        // The shared update controller is looked up when the window is made, not when it is
        // declared.
        return makeSettingsWindow(library, UpdateController::shared(), settingsHooks(library, controlPlane, setup));
    });
}

}  // namespace corvane::app
