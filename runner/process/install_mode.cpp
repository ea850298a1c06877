// The runner's `install` mode: drives the macOS installer over the VM's
// bundle and keeps "installs/<VMID>.json" up to date for the service; no
// control socket, no registry record, no VM run.
#include <signal.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/signal_source.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "runner/process/runner_controller.h"
#include "runner/process/runner_error.h"
#include "runner/process/service_events.h"
#include "runner/provisioning/macinstall/installation_progress.h"
#include "runner/provisioning/macinstall/macos_installer.h"
#include "runner/provisioning/macinstall/platform_file_swap.h"
#include "runner/runtime/vm_store.h"

namespace corvane::runner {
namespace fs = std::filesystem;

// Runs one macOS installation as a coroutine and mirrors its progress into a JSON record.
// runInstallMode writes a first record, starts the periodic refresh, locks the bundle and awaits
// the installer, whose callback runInstaller turns into a resumption. Success ends in a final
// record, the stopped state and a delayed exit; failure ends in a record with the error, the error
// state and a throw. SIGTERM takes its own way out through handleInstallTermination. These paths
// share installProgress_ and write through writeInstallRecord.
fs::path installRecordPath(const UUID& vmID) {
    return platform::corvaneSupportDirectory() / "installs" / (vmID.string() + ".json");
}

// The error text comes from the argument first, then from the progress, then from the record
// already on disk. A refresh that passes neither phase nor error therefore keeps a text the
// service wrote, and takes the phase from the progress.
void RunnerController::writeInstallRecord(const provisioning::InstallationProgress& progress,
                                          const std::optional<std::string>& phase,
                                          const std::optional<std::string>& error) {
    const fs::path path = installRecordPath(options_.vmID);
    fs::create_directories(path.parent_path());
    std::optional<std::string> message = error ? error : progress.errorMessage();
    if (!message) {
        // The service may have recorded why the installation ended (its
        // worker stopped answering, say); a refresh never erases that.
        if (const auto bytes = platform::tryReadFile(path)) {
            // A previous record that can't be parsed counts as one without a message and is simply
            // replaced.
            try {
                const Json previous = parseJSON(*bytes);
                if (previous.is_object()) {
                    const auto it = previous.find("errorMessage");
                    if (it != previous.end() && it->is_string()) message = it->get<std::string>();
                }
            } catch (const std::exception&) {
            }
        }
    }
    Json record = Json::object();
    record["vmID"] = options_.vmID.string();
    record["vmName"] = progress.vmName();
    record["phase"] = phase ? *phase : progress.phase();
    record["fractionCompleted"] = progress.fractionCompleted();
    record["isComplete"] = progress.isComplete();
    record["updatedAt"] = formatISO8601Fractional(Date::now());
    record["workerPID"] = static_cast<long long>(::getpid());
    record["ipswPath"] = options_.ipswPath.value_or("");
    if (message) record["errorMessage"] = *message;
    platform::writeFileAtomically(path, writeJSON(record, JSONStyle::pretty));
}

namespace {

// The controller is looked up through the shared pointer on each round, since it may be gone after
// a sleep; a null there, or an expired progress, ends the loop.
asio::awaitable<void> mirrorInstallProgress(std::shared_ptr<RunnerController*> self,
                                            std::weak_ptr<provisioning::InstallationProgress> weak,
                                            std::chrono::milliseconds interval) {
    for (;;) {
        if (dispatch::isCancelled()) co_return;
        RunnerController* controller = *self;
        const auto progress = weak.lock();
        if (!controller || !progress) co_return;
        try {
            controller->writeInstallRecord(*progress, std::nullopt, std::nullopt);
        } catch (const std::exception&) {
            // Tried again a second later.
        }
        try {
            co_await dispatch::sleepFor(interval);
        } catch (const std::system_error& error) {
            if (!dispatch::isCancellation(error)) throw;
            co_return;
        }
    }
}

using InstallOutcome = std::optional<platform::Error>;

// Runs the installer and sleeps until its one completion, which resumes this
// coroutine on its own executor wherever the installer calls it from.
asio::awaitable<InstallOutcome> runInstaller(std::function<void(std::function<void(InstallOutcome)>)> start) {
    auto initiate = [start = std::move(start)](auto handler) {
        // The completion handler can only be moved, while std::function needs something copyable,
        // so the callback holds it through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](InstallOutcome outcome) {
            auto executor = asio::get_associated_executor(*shared);
            // Posting keeps the coroutine from resuming inside the installer's own call, even when
            // the installer reports its outcome before start has returned.
            asio::post(executor, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(InstallOutcome)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace

// The backup goes back before the record is written, because the recorded message tells the user
// that this has happened.
void RunnerController::handleInstallTermination() {
    if (config_) provisioning::PlatformFileSwap(*config_, *store_).restoreBackup();
    recordInstallInterruption(
        "The macOS install was stopped before it finished, and the VM's previous identity files were put back. If it "
        "had already started writing the disk, use Erase and Install macOS to try again.");
    terminate(0);
}

// Does nothing once the installation has completed or failed, so a SIGTERM after a failure leaves
// the failure's text in place. The progress gets the message before the record does, so a refresh
// would write the same text, and a failed write doesn't hold up the exit.
void RunnerController::recordInstallInterruption(const std::string& message) {
    if (!installProgress_ || installProgress_->isComplete() || installProgress_->errorMessage()) return;
    installProgress_->setErrorMessage(message);
    try {
        writeInstallRecord(*installProgress_, std::nullopt, message);
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> RunnerController::runInstallMode(VMConfig config) {
    if (!options_.ipswPath) throw RunnerError::usage("Installer worker requires --ipsw.");
    // The worker outlives the service's session of launches.
    if (makeSessionLeader) ::setsid();
    installProgress_ = std::make_shared<provisioning::InstallationProgress>(config.id, config.name, "Preparing\u2026");
    {
        // The handler captures the shared pointer rather than this, so a signal after the
        // controller is gone finds null. It is installed after installProgress_ is set, without
        // which an interruption would go unrecorded.
        auto self = self_;
        signalSources_.push_back(std::make_unique<dispatch::SignalSource>(std::vector<int>{SIGTERM}, [self](int) {
            if (RunnerController* controller = *self) controller->handleInstallTermination();
        }));
    }
    writeInstallRecord(*installProgress_, std::string("Preparing"), std::nullopt);
    reportVMState("installing");
    auto mirror = dispatch::spawn(dispatch::Queue::main(),
                                  mirrorInstallProgress(self_, installProgress_, installRefreshInterval));

    std::optional<std::string> failure;
    try {
        co_await lockBundle();
        auto run = installer ? installer : InstallerFunction(provisioning::macos_installer::install);
        // The references captured here stay valid because this coroutine's frame is suspended
        // until the installer reports its outcome.
        const InstallOutcome outcome =
            co_await runInstaller([&](std::function<void(InstallOutcome)> done) {
                run(config, fs::path(*options_.ipswPath), *store_, installProgress_, std::move(done));
            });
        if (outcome) throw *outcome;
        writeInstallRecord(*installProgress_, std::string("Complete"), std::nullopt);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A further refresh would replace the phase "Complete" with the progress's own, so the mirror
    // is cancelled with no suspension after that write. A failure, including one from locking the
    // bundle, comes through here too, before its error is recorded.
    mirror.cancel();
    if (failure) {
        installProgress_->setErrorMessage(*failure);
        try {
            writeInstallRecord(*installProgress_, std::nullopt, *failure);
        } catch (const std::exception&) {
        }
        reportVMState("error");
        throw RunnerError::usage(*failure);
    }
    reportVMState("stopped");
    terminateSoon(std::chrono::milliseconds(750));
}

}  // namespace corvane::runner
