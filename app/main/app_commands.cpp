/*
 * Carries out the choices made in the application's menus. performAppMenuAction opens a window,
 * sets a flag on the library or starts one of three longer flows: the problem report, the control
 * plane's restart and the uninstall. The restart and the uninstall are coroutines on the main
 * queue that pause at each alert until it is answered, while the report starts from a save panel's
 * callback and writes its archive on the global queue. What reaches outside comes in through the
 * hooks, so a caller can replace it. The flows keep a reference to the library, which must outlive
 * them.
 */
#include "app/main/app_commands.h"

#include "app/foundation/control_plane_log.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "app/main/window_registry.h"
#include "app/shell/about_info.h"
#include "app/shell/log_viewer.h"
#include "app/shell/settings_texts.h"
#include "app/shell/update_controller.h"
#include "app/tasks/task_history.h"
#include "app/viewkit/widgets/scene_window_support.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/process_info.h"
#include "platform/ui/models/application.h"
#include "platform/ui/models/sheet_alert.h"
#include "platform/ui/file_panel.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/sheet.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

// Turns the callback style of beginApplicationAlert into something a coroutine can await. The
// alert is taken by value, so it lives in the coroutine's frame while the user decides.
asio::awaitable<ui::ModalResponse> showAlert(ui::Alert alert)
{
    co_return co_await ui::runSheetAlert(std::move(alert), [](const ui::Alert& shown, auto done) {
        ui::beginApplicationAlert(shown, std::move(done));
    });
}

}  // namespace

// The panel has no parent window. The choice arrives later through done, which the report flow
// below expects to be empty when nothing was chosen.
SavePanel standardSavePanel()
{
    return [](const std::string& title, const std::string& proposedName, const std::string& filter,
              std::function<void(std::optional<fs::path>)> done) {
        ui::SavePanelRequest request;
        request.title = title;
        request.proposedName = proposedName;
        request.nameFilter = filter;
        (void)ui::openSavePanel(nullptr, request, std::move(done));
    };
}

void performAppMenuAction(AppMenuAction action, const std::optional<UUID>& vmID, VMLibrary& library,
                          WindowRegistry& windows, const AppCommandHooks& hooks)
{
    using A = AppMenuAction;
    // There is no default branch, so a compiler that checks enum switches can point out an action
    // added without a case here.
    switch (action) {
    case A::about:
        ui::ApplicationModel::shared().activate();
        windows.open(kAboutScene);
        return;
    case A::checkForUpdates: UpdateController::shared().checkForUpdates(); return;
    case A::settings: windows.open(kSettingsScene); return;
    case A::newVM: library.setPresentCreateSheet(true); return;
    // The three log entries share one scene; the JSON value passed along tells the window which
    // log to show.
    case A::serviceLog: windows.open(kLogViewerScene, LogSource::service().json()); return;
    case A::appLog: windows.open(kLogViewerScene, LogSource::gui().json()); return;
    case A::runnerLog:
        // A runner's log belongs to one VM, so without an id the action does nothing.
        if (vmID) windows.open(kLogViewerScene, LogSource::runner(*vmID).json());
        return;
    case A::reportProblem: saveProblemReport(library, hooks); return;
    case A::taskHistory: windows.open(kTaskHistoryScene); return;
    case A::restartControlPlane:
        // The hook is copied into the coroutine, which may still be running after the caller's
        // hooks are gone.
        dispatch::spawn(dispatch::Queue::main(), restartControlPlaneFromMenu(library, hooks.restartService));
        return;
    case A::uninstall:
        dispatch::spawn(dispatch::Queue::main(), runUninstall(library, hooks.uninstall, hooks.terminate));
        return;
    case A::help: openExternalURL(kDocumentationURL); return;
    // Neither does anything here.
    case A::quit:
    case A::none: return;
    }
}

// Copies what the report needs out of the library into plain values, so that the text can be made
// from them without further access to the library.
ProblemReportInput problemReportInput(const VMLibrary& library)
{
    ProblemReportInput input;
    input.now = Date::now();
    input.appBuild = CorvaneProtocolCoder::currentBuild();
    input.protocolVersion = CorvaneProtocolCoder::protocolVersion;
    input.osVersion = platform::operatingSystemVersionText();
    const auto& status = library.serviceStatus();
    input.serviceReachable = status.isReachable;
    input.serviceBuild = status.buildVersion;
    input.serviceProtocol = status.protocolVersion;
    input.servicePID = status.pid;
    input.launchAgentStatus = status.launchAgentStatus;
    input.launchAgentInstalled = status.launchAgentInstalled;
    for (const auto& record : library.records()) {
        ProblemReportVM vm;
        vm.name = record.config.name;
        vm.id = record.id();
        vm.macOS = record.config.os == OSKind::macOS;
        vm.state = std::string(enumName(record.state));
        vm.cpuCount = record.config.cpuCount;
        vm.memoryMB = static_cast<std::int64_t>(record.config.memoryMB);
        vm.asif = record.config.diskFormat == DiskFormat::asif;
        vm.snapshots = record.snapshots.size();
        vm.runnerVersion = record.runnerVersion;
        vm.bundlePath = record.bundlePath;
        input.vms.push_back(std::move(vm));
    }
    // Of a custom network, just its name goes into the report.
    for (const auto& network : library.customNetworks()) input.customNetworks.push_back(network.name);
    return input;
}

void saveProblemReport(VMLibrary& library, const AppCommandHooks& hooks)
{
    hooks.savePanel("Save Problem Report", problemReportFileName(Date::now()), "Zip archive (*.zip)",
                    [&library](std::optional<fs::path> destination) {
                        // No destination means that the panel was cancelled, and nothing is
                        // written.
                        if (!destination) return;
                        // The summary is made before the work moves to the global queue, so the
                        // worker gets a finished text and doesn't read the library.
                        const std::string summary = problemReportSummary(problemReportInput(library));
                        // The lambda captures nothing and gets its data as arguments. Arguments
                        // are kept in the coroutine's frame, while captures would go away with the
                        // temporary lambda before the work is done.
                        dispatch::spawn(
                            dispatch::Queue::global(),
                            [](VMLibrary& owner, fs::path file, std::string text) -> asio::awaitable<void> {
                                // Stays empty if writing fails, and that is how the main queue
                                // tells failure from an archive of any size.
                                std::optional<std::size_t> count;
                                std::string failure;
                                try {
                                    count = writeProblemReportArchive(file, text, problemReportPlaces(), Date::now());
                                } catch (const std::exception& error) {
                                    // The text is copied because the exception is gone after this
                                    // block.
                                    failure = error.what();
                                }
                                // The result goes back to the main queue, where the library may be
                                // touched. The path, count and failure text are copied, as this
                                // coroutine ends without waiting.
                                dispatch::Queue::main().post([&owner, file, count, failure] {
                                    if (!count) {
                                        owner.presentError("Couldn't create the problem report: " + failure);
                                        return;
                                    }
                                    ui::revealInFileViewer(file.string());
                                    controlPlaneLog("Problem report saved to " + file.string() + " (" +
                                                    std::to_string(*count) + " files).");
                                });
                                co_return;
                            }(library, *destination, summary));
                    });
}

asio::awaitable<void> restartControlPlaneFromMenu(VMLibrary& library, std::function<bool()> restart)
{
    // launchd's restart blocks: it runs on the global queue.
    auto work = [restart] { return restart && restart(); };
    // The coroutine is suspended while the restart blocks another thread, so the main queue stays
    // free. A hook that isn't set counts as a failed restart, since work then returns false.
    const bool restarted = co_await dispatch::runBlocking(std::move(work));
    const auto texts = restartResultAlert(restarted);
    ui::Alert alert;
    alert.style = texts.warning ? ui::AlertStyle::warning : ui::AlertStyle::informational;
    alert.messageText = texts.message;
    alert.informativeText = texts.informative;
    alert.buttonTitles = {"OK"};
    (void)co_await showAlert(std::move(alert));
    // Left as the menu has it: no drain of running requests before the
    // restart; only a successful one refreshes the status.
    if (restarted) co_await library.refreshServiceStatus(30);
}

// The environment and terminate are held by value, because the flow waits for the user between its
// steps.
asio::awaitable<void> runUninstall(VMLibrary& library, Uninstaller::Environment environment,
                                   std::function<void()> terminate)
{
    std::size_t running = 0;
    // A single VM in an active state stops the uninstall before a plan is made.
    for (const auto& record : library.records()) running += runtime::isActiveRunState(record.state) ? 1 : 0;
    if (running > 0) {
        ui::Alert alert;
        alert.style = ui::AlertStyle::warning;
        alert.messageText = "Stop Your Virtual Machines First";
        alert.informativeText = Uninstaller::stillRunningText(running);
        alert.buttonTitles = {"OK"};
        (void)co_await showAlert(std::move(alert));
        co_return;
    }
    // The same plan gives the confirmation text and drives the removal, so what is carried out is
    // what the user agreed to.
    const auto plan = Uninstaller::makePlan(environment);
    ui::Alert confirm;
    confirm.style = ui::AlertStyle::critical;
    confirm.messageText = "Uninstall Corvane?";
    confirm.informativeText = Uninstaller::confirmationText(plan);
    confirm.buttonTitles = {"Uninstall", "Cancel"};
    // Both numbers are positions in buttonTitles: 0 is "Uninstall", 1 is "Cancel".
    confirm.destructiveButton = 0;
    confirm.cancelButton = 1;
    // Any answer but the first button ends the flow with nothing removed.
    if (co_await showAlert(std::move(confirm)) != ui::responseForButton(0)) co_return;
    // Blocks for at most the helper's 10 s, as the uninstall asks.
    const auto result = Uninstaller::perform(plan, environment);
    ui::Alert done;
    // Failures don't stop the flow: they turn the final alert into a warning.
    done.style = result.failures.empty() ? ui::AlertStyle::informational : ui::AlertStyle::warning;
    done.messageText = "Corvane Uninstalled";
    done.informativeText = Uninstaller::resultText(result);
    done.buttonTitles = {plan.appBundleToTrash ? "Quit" : "OK"};
    (void)co_await showAlert(std::move(done));
    // Quits after the result has been read, and just when the plan moves the application itself to
    // the Trash, matching the "Quit" title above.
    if (plan.appBundleToTrash && terminate) terminate();
}

}  // namespace corvane::app
