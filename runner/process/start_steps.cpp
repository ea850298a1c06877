// Steps of the start that reach outside the runner: the permission to read
// the folder that holds the bundle, the guest-tools disc, and the wake
// notification that corrects the guest's clock.
#include <filesystem>

#include "models/config/guest_tools_config.h"
#include "models/config/vm_config.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/ui/models/application.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_error.h"
#include "runner/provisioning/guesttools/guest_tools_image.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_runtime.h"
#include "runner/runtime/vm_store.h"

namespace corvane::runner {
namespace fs = std::filesystem;

// Returning normally means the folder is cleared. The other two states end the start with a
// RunnerError whose text is written for the user. The folder judged is the bundle's parent, not
// the bundle itself.
void RunnerController::checkStorageRoot(const fs::path& bundle) {
    const fs::path parent = bundle.parent_path();
    using Kind = platform::StorageRootAccess::State::Kind;
    // A set storageRootProbe replaces the shared probe, so a test can dictate the state without
    // involving the macOS permission.
    const platform::StorageRootAccess::State state =
        storageRootProbe ? storageRootProbe(parent) : platform::StorageRootAccess::shared().probe(parent);
    // There is no default case: a kind added later needs its own case, or control falls out of the
    // switch and the start goes on as if cleared.
    switch (state.kind) {
    case Kind::cleared:
        return;
    case Kind::pending:
        throw RunnerError::missingVM("macOS is waiting for permission for Corvane VM Runner to read " +
                                     parent.string() +
                                     ". Click Allow in the permission dialog, or grant it under System Settings "
                                     "\u2192 Privacy & Security \u2192 Files and Folders, then start the VM again.");
    case Kind::failed:
        throw RunnerError::missingVM("Corvane VM Runner can't read " + parent.string() + ": " + state.failure);
    }
}

asio::awaitable<fs::path> RunnerController::guestToolsImage() {
    // The hook is copied into a local and then moved into the blocking task, so the task holds its
    // own callable.
    std::function<fs::path()> prepare = prepareGuestToolsImage;
    if (!prepare) prepare = [] { return provisioning::GuestToolsImageManager::shared().prepareImageIfNeeded(); };
    co_return co_await dispatch::runBlocking(std::move(prepare));
}

asio::awaitable<void> RunnerController::prepareGuestToolsForStart() {
    // A restored session goes on with the devices it was saved with.
    VMConfig tools = *config_;
    // The current configuration stays in force if the saved one can't be read or parsed.
    if (restoredSavedSession_) {
        try {
            tools = readVMConfigJSON(platform::readFile(store_->savedConfigURL(*config_)));
        } catch (const std::exception&) {
            tools = *config_;
        }
    }
    // Both switches must be on. With tools enabled but the boot attachment off, no image is
    // prepared here.
    if (!tools.guestTools.enabled || !tools.guestTools.attachInstallerOnBoot) co_return;
    // The text is copied out because what() points into an exception that ends with its handler.
    // The failure goes no further than the log, so the start continues without the disc.
    std::optional<std::string> failure;
    try {
        (void)co_await guestToolsImage();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure)
        runtime::runtimeLog(runtime::LogLevel::error, "Runtime",
                            "[GuestTools] prepareImageIfNeeded failed; guest agent volume will NOT be attached: " +
                                *failure);
}

void RunnerController::observeWake() {
    // One observer per controller: a second registration would resync the clock twice for one
    // wake.
    if (wakeObserver_) return;
    auto self = self_;
    wakeObserver_ = ui::ApplicationModel::shared().addWakeObserver([self] {
        // Delivered on the main queue, where the controller lives.
        dispatch::Queue::main().post([self] {
            // The pointer is read when the posted task runs, not when the wake arrives. Null means
            // there is no controller left to tell.
            if (RunnerController* controller = *self) controller->handleWake();
        });
    });
}

void RunnerController::handleWake() {
    // A wake can arrive before the configuration is loaded, and then there is no VM id to resync.
    if (!config_) return;
    runtime_->scheduleClockResync(config_->id, "the Mac woke from sleep", std::nullopt);
}

}  // namespace corvane::runner
