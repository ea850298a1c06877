#include "runner/main/runner_assembly.h"

#include "platform/foundation/storage_root_access.h"
#include "platform/vz/view.h"
#include "protocol/requests/protocol_coder.h"
#include "runner/process/agent_setup.h"
#include "runner/process/exit_watchdog.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/provisioning/macinstall/macos_installer.h"
#include "runner/runtime/runtime_log.h"
#include "runner/window/window_module.h"
#include "platform/foundation/rotating_file_log.h"

namespace corvane::runner {

void writeControlPlaneLine(std::string_view message) {
    runtime::runtimeLog(runtime::LogLevel::info, "Runtime", message);
    // The application's own log: its viewer shows the runner's control-plane
    // lines beside its own. Made on first use, never destroyed.
    static platform::RotatingFileLog* guiLog = new platform::RotatingFileLog("CorvaneGUI.log");
    guiLog->write("[ControlPlane]", message);
}

RunnerSeams assembleRunner() {
    RunnerSeams seams;
    // The window on Qt, drawn by the window module once it first shows;
    // none without a display.
    seams.window = moduleRunnerWindowFactory();
    // Pictures of the VM's screen come from the same module's codec, which
    // loading it registers.
    vz::setFrameImageCodecLoader([] { loadRunnerWindowModule(runnerWindowModulePath()); });

    RunnerControllerSeams& controller = seams.controller;
    controller.installer = provisioning::macos_installer::install;
    controller.prepareGuestToolsImage = [] {
        return provisioning::GuestToolsImageManager::shared().prepareImageIfNeeded();
    };
    controller.storageRootProbe = [](const std::filesystem::path& folder) {
        return platform::StorageRootAccess::shared().probe(folder);
    };
    controller.launchBuild = [] { return CorvaneProtocolCoder::currentBuild(); };
    controller.currentBuildString = [] { return currentBuildString(); };
    // The macOS guest agent's set-up over SSH and its later updates.
    controller.macAgentSetupSteps = macAgentSetupSteps();
    controller.makeSessionLeader = true;

    seams.controlPlaneLog = writeControlPlaneLine;
    seams.armExitWatchdog = [] { ExitWatchdog::process().arm(); };
    return seams;
}

}  // namespace corvane::runner
