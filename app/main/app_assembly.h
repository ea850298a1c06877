// The desktop application's assembly: the one place where the library
// model, its window and the seams below them are filled, in the order the
// program starts. `corvaneMain` is the program; tests assemble the same
// application and drive it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "app/library/vm_library.h"
#include "app/main/window_registry.h"
#include "app/mainwindow/widgets/window_hooks.h"

namespace corvane::app {

class ControlPlane;
class ControlPlaneSetup;
struct StatusItemHolder;
struct LibraryCell;

class CorvaneApplication {
public:
    CorvaneApplication();
    ~CorvaneApplication();
    CorvaneApplication(const CorvaneApplication&) = delete;
    CorvaneApplication& operator=(const CorvaneApplication&) = delete;

    VMLibrary& library() { return *library_; }
    MainWindowHost& window() { return *window_; }
    WindowRegistry& windows() { return windows_; }

    // Shows the main window and runs its start-up task, again whenever the
    // agreement's state changes and whenever the window is reopened.
    void start();
    // A later launch of the program: the main window comes to the front,
    // shown again (and its start-up task run again) when it was closed.
    void reopen();
    // The main window's start-up task: the agreement holds everything back,
    // then the start-up gate opens, opened bundles are handled and the
    // control plane comes up.
    void mainWindowTask();
    // Bundles handed in (by the system or a later launch): opened at once
    // when the start-up gate is open, otherwise queued until it opens.
    void openBundles(const std::vector<std::string>& paths);

    // Ends the program with `status`: the main loop stops (0.4 s at most
    // after a quit, whatever becomes of the termination).
    static void exitProcess(int status);

private:
    // The start-up after the relocation guard let this copy go on: the gate
    // opens, queued bundles are opened and the bootstrap runs.
    // A login launch then hides the application behind its menu-bar item.
    static void continueStartup(const std::shared_ptr<LibraryCell>& cell, bool loginLaunch);
    // The relocation guard first; the start-up goes on only when it lets
    // this copy continue.
    static asio::awaitable<void> guardThenContinue(std::shared_ptr<LibraryCell> cell, bool loginLaunch);

    std::shared_ptr<LibraryCell> cell_;
    std::shared_ptr<ControlPlane> controlPlane_;
    std::unique_ptr<VMLibrary> library_;
    std::shared_ptr<ControlPlaneSetup> setup_;
    std::unique_ptr<MainWindowHost> window_;
    // The menu-bar item while it shows.
    std::shared_ptr<StatusItemHolder> statusItem_;
    // The windows of the other scenes, by scene id and value.
    WindowRegistry windows_;
    std::size_t observer_ = 0;
    // The text size's key in the user defaults.
    std::size_t textSizeObserver_ = 0;
    bool started_ = false;
};

// The control plane of the program: the launcher, the store and the probes
// below it; its loads, refresh loop and event loop act on the library model
// in `cell` while there is one.
std::shared_ptr<ControlPlane> makeControlPlane(std::shared_ptr<LibraryCell> cell);
// The library's seams that reach the control plane: the status refresh and
// the storage folders (a library gone ends the refresh as a cancellation).
void connectControlPlane(VMLibrary::Environment& environment, const std::shared_ptr<ControlPlane>& controlPlane,
                         const std::shared_ptr<LibraryCell>& cell);
// The library model with the program's seams filled; its bootstrap is the
// control plane's (none: the bootstrap ends at once). `cell` is pointed at
// it.
std::unique_ptr<VMLibrary> makeLibrary(const std::shared_ptr<ControlPlane>& controlPlane,
                                       const std::shared_ptr<LibraryCell>& cell);
// Shows the VM of that bundle once the bootstrap has ended, or offers to
// import a bundle the library doesn't have.
void openVMBundle(const std::shared_ptr<LibraryCell>& cell, const std::filesystem::path& bundle);
// The main window's VM page, opening windows with `openWindow`.
std::function<QWidget*(VMLibrary&, QWidget*)> vmDetailPageFactory(
    std::function<void(std::string_view sceneID, std::string_view value)> openWindow);
// The window's hooks of the program.
MainWindowHooks makeWindowHooks(VMLibrary& library);
// The dashboard's service panel: the control plane's install, removal and
// log, the restart of the service, the Login Items page.
// The update controller of the process: the system's updater, the
// application log and its prompt as a modal alert.
void installUpdateController();
// The task history, log-viewer, About and Settings scenes of the registry.
void declareSceneWindows(WindowRegistry& windows, VMLibrary& library, const std::shared_ptr<ControlPlane>& controlPlane,
                         const std::shared_ptr<ControlPlaneSetup>& setup);

DashboardHooks dashboardHooks(const std::shared_ptr<ControlPlane>& controlPlane, VMLibrary& library);

int corvaneMain(int argc, char** argv);

}  // namespace corvane::app
