// The follow of a macOS install: its task kept in step with the install
// record every second, the worker's exit, the follow resumed after a restart
// of the service, and the cancel.
#include <signal.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/process_info.h"
#include "protocol/records/durable_operation.h"
#include "service/core/request_origin.h"
#include "service/core/rotating_file_log.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/macos_install_record.h"
#include "service/dispatch/operation_updates.h"

namespace corvane::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An unreadable path counts as the runner, so the wait in cancelMacOSInstall goes on for a process
// it can't identify. A pid that now belongs to another program has a different path and no longer
// holds the wait up.
bool isRunnerExecutable(pid_t pid) {
    const auto path = platform::processExecutablePath(pid);
    return !path || path->string().find("CorvaneVMRunner") != std::string::npos;
}

}  // namespace

// Without an operation id this is a new install and a task is filed for it; with one, as after a
// restart of the service, the follow attaches to the task that already exists. The first tick
// comes a second later, so the task keeps its first detail until then.
void MacOSInstaller::startInstallTracking(const std::string& vmID, const std::string& vmName,
                                          const fs::path& recordURL, std::optional<UUID> operationID) {
    if (!operationID) {
        DurableOperationRecord record;
        record.id = UUID::random();
        record.vmID = vmID;
        record.kind = DurableOperationKind::installMacOS;
        record.state = DurableOperationState::running;
        record.title = "Install macOS on \"" + vmName + "\"";
        record.detail = "Preparing\u2026";
        record.fractionCompleted = 0.0;
        record.createdAt = record.updatedAt = Date::now();
        record.origin = currentTaskOrigin.get().value_or(TaskOrigin::gui);
        record.vmName = vmName;
        operationID = record.id;
        // A task that can't be filed doesn't stop the install: the follow starts all the same, as
        // it also has to stop itself once the record is finished.
        if (context_.updates) {
            try {
                context_.updates->update(record);
            } catch (const std::exception&) {
            }
        }
    }
    auto tracker = std::make_shared<Tracker>();
    tracker->vmID = vmID;
    tracker->recordURL = recordURL;
    tracker->operationID = *operationID;
    {
        // At most one follow per VM: an earlier tracker is cancelled before it is replaced. The
        // map's lock is taken before the tracker's; code that needs both must keep this order.
        const std::lock_guard guard(installTrackersLock_);
        if (auto it = installTrackers_.find(vmID); it != installTrackers_.end()) {
            const std::lock_guard trackerGuard(it->second->lock);
            it->second->cancelled = true;
            it->second->next.cancel();
        }
        installTrackers_[vmID] = tracker;
    }
    scheduleTick(tracker);
}

// Sets one tick, which sets the next when its work is done. Ticks of one tracker therefore don't
// overlap, and the period is one second plus the time of the work. The tick holds weak references,
// so a waiting tick keeps neither the installer nor a dropped tracker alive.
void MacOSInstaller::scheduleTick(const std::shared_ptr<Tracker>& tracker) {
    std::weak_ptr<MacOSInstaller> weak = weak_from_this();
    std::weak_ptr<Tracker> weakTracker = tracker;
    // The flag is tested and `next` is stored under one lock. A cancel comes either before, and no
    // tick is set, or after, and finds the tick to cancel.
    const std::lock_guard guard(tracker->lock);
    if (tracker->cancelled) return;
    tracker->next = dispatch::asyncAfter(dispatch::Queue::global(), 1s, [weak, weakTracker] {
        const auto self = weak.lock();
        const auto tracker = weakTracker.lock();
        if (!self || !tracker) return;
        {
            // The lock is let go before the follow runs: followMacOSInstall can call
            // stopFollowing, which takes the same non-recursive mutex and would deadlock.
            const std::lock_guard guard(tracker->lock);
            if (tracker->cancelled) return;
        }
        self->followMacOSInstall(tracker->recordURL, tracker->operationID, tracker->vmID);
        // If this tick ended the follow, the flag is set by now and scheduleTick returns without
        // setting another.
        self->scheduleTick(tracker);
    });
}

// Can be called again or for a VM without a follow; the restore image is released either way. The
// flag is needed besides cancel(), because a tick that is already running would otherwise set the
// next one.
void MacOSInstaller::stopFollowing(const std::string& vmID) {
    // Keeps the tracker, and with it the mutex locked below, alive after the map has let go of it.
    std::shared_ptr<Tracker> tracker;
    {
        const std::lock_guard guard(installTrackersLock_);
        if (auto it = installTrackers_.find(vmID); it != installTrackers_.end()) {
            tracker = it->second;
            installTrackers_.erase(it);
        }
        installersInUse_.erase(vmID);
    }
    if (!tracker) return;
    const std::lock_guard guard(tracker->lock);
    tracker->cancelled = true;
    tracker->next.cancel();
}

void MacOSInstaller::followMacOSInstall(const fs::path& recordURL, const UUID& operationID, const std::string& vmID) {
    const auto record = readInstallRecord(recordURL);
    // A record that can't be read skips this tick only; the next one tries again.
    if (!record) return;
    const std::string phase = recordText(*record, "phase", "Installing");
    const double fraction = clampedFraction(recordFraction(*record));
    const auto complete = record->find("isComplete");
    const bool isComplete = complete != record->end() && complete->is_boolean() && complete->get<bool>();
    // A failed update of the task is dropped, so that an exception doesn't leave the tick and end
    // the follow.
    const auto change = [&](const OperationStore::Change& apply) {
        if (!context_.updates) return;
        try {
            context_.updates->mutate(operationID, apply);
        } catch (const std::exception&) {
        }
    };
    // The error is looked at before isComplete, so a record with both ends the task as failed.
    if (const auto message = record->find("errorMessage"); message != record->end() && message->is_string()) {
        const std::string text = message->get<std::string>();
        // Whoever sees the task end (a retry, the status) finds the VM free.
        stopFollowing(vmID);
        change([&](DurableOperationRecord& operation) {
            operation.state = DurableOperationState::failed;
            operation.detail = "Failed";
            operation.errorMessage = text;
            // A failed task keeps the progress it reached: a record that stopped at 0.4 leaves the
            // task at 0.4, not at 0 or 1.
            operation.fractionCompleted = fraction;
        });
        return;
    }
    if (isComplete) {
        stopFollowing(vmID);
        change([](DurableOperationRecord& operation) {
            operation.state = DurableOperationState::completed;
            operation.detail = "Installed";
            operation.fractionCompleted = 1.0;
        });
        return;
    }
    // False means that the install isn't running any more, for instance because the record was
    // just marked failed for a dead worker. The old phase isn't shown then; the next tick reads
    // the new record and ends the task.
    if (!reconcileInstallRecord(vmID)) return;
    if (!context_.updates) return;
    OperationFieldChanges progress;
    progress.detail = phase;
    progress.fractionCompleted = fraction;
    try {
        context_.updates->updateFields(operationID, progress);
    } catch (const std::exception&) {
    }
}

// Runs on the thread that waited for the worker. A worker that exits with 0 but left no finished
// record counts as stopped too. The text only goes into the record; the next tick carries it into
// the task.
void MacOSInstaller::handleInstallerExit(const std::string& vmID, const fs::path& recordURL, int status) {
    // The child is forgotten only after its exit is written, so that a
    // cancel waiting for it writes its own text last.
    Json record = readInstallRecord(recordURL).value_or(Json::object());
    // A finished record is left as it is, so the worker's own error, or a cancel text written
    // before, isn't replaced by the exit status.
    if (!isFinishedRecord(record)) {
        record["errorMessage"] = "The installer stopped before macOS finished installing (exit status " +
                                 std::to_string(status) + "). Use Erase and Install macOS to try again.";
        record["updatedAt"] = installNowText();
        try {
            writeInstallRecord(recordURL, record);
        } catch (const std::exception&) {
        }
    }
    const std::lock_guard guard(processesLock_);
    workers_.erase(vmID);
}

// The answer of reconcileInstallRecord chooses the path: a live install is followed again,
// anything else ends the task at once.
void MacOSInstaller::resumeInstallFollowing(const std::string& vmID, const DurableOperationRecord& operation) {
    const fs::path recordURL = installRecordURL(vmID);
    if (reconcileInstallRecord(vmID)) {
        if (const auto record = readInstallRecord(recordURL)) {
            const std::string ipsw = recordText(*record, "ipswPath", "");
            if (!ipsw.empty()) {
                // The map lives in memory only, so after a restart the image has to be noted again
                // from the record for installerInUse to know it.
                const std::lock_guard guard(installTrackersLock_);
                installersInUse_[vmID] = ipsw;
            }
        }
        logService("Following the macOS install on VM " + vmID + " again after the restart.");
        startInstallTracking(vmID, operation.vmName.value_or(vmID), recordURL, operation.id);
        return;
    }
    // Read after the reconciling, which may just have written the error text that the task should
    // show.
    const auto record = readInstallRecord(recordURL);
    bool isComplete = false;
    if (record)
        if (const auto complete = record->find("isComplete"); complete != record->end() && complete->is_boolean())
            isComplete = complete->get<bool>();
    std::string message(kInstallRestartedText);
    if (record) message = recordText(*record, "errorMessage", message);
    if (!context_.updates) return;
    try {
        context_.updates->mutate(operation.id, [&](DurableOperationRecord& stored) {
            if (isComplete) {
                stored.state = DurableOperationState::completed;
                stored.detail = "Installed";
                stored.fractionCompleted = 1.0;
            } else {
                stored.state = DurableOperationState::failed;
                stored.detail = "Failed";
                stored.errorMessage = message;
            }
        });
    } catch (const std::exception&) {
    }
}

void MacOSInstaller::cancelMacOSInstall(const std::string& vmID, const UUID& operationID) {
    // The follow ends first, so that no new tick reads the error text written below and turns the
    // cancelled task into a failed one.
    stopFollowing(vmID);
    const fs::path recordURL = installRecordURL(vmID);
    std::optional<pid_t> noted;
    if (const auto record = readInstallRecord(recordURL)) {
        if (const auto pid = record->find("workerPID"); pid != record->end() && pid->is_number_integer()) {
            noted = pid->get<pid_t>();
            // A pid read from a file is signalled only while it is this VM's worker.
            if (*noted > 0 && RunnerRegistry::isVerifiedRunnerProcess(*noted) && isInstallWorkerOf(*noted, vmID))
                ::kill(*noted, SIGTERM);
        }
    }
    // The record written at the start has no workerPID, so early on the child's pid is the only
    // one known. After a restart of the service it is the other way round: `workers_` is empty and
    // only the record can name the worker.
    const auto child = workerPID(vmID);
    if (child && *child > 0) ::kill(*child, SIGTERM);
    // Blocks the caller for about a second at most, 20 checks of 50 ms, and then goes on whether
    // or not the worker has ended.
    for (int check = 0; check < 20; ++check) {
        const bool recordedAlive = noted && *noted > 0 && platform::processIsRunning(*noted) &&
                                   isRunnerExecutable(*noted);
        // Our own child's exit must be written before the cancel text is.
        const bool childAlive = child && workerPID(vmID) == child;
        if (!recordedAlive && !childAlive) break;
        std::this_thread::sleep_for(50ms);
    }
    // Read again, since the worker or handleInstallerExit may have written during the wait. A
    // completed install keeps its record; an exit text is replaced by the cancel text.
    Json record = readInstallRecord(recordURL).value_or(Json::object());
    const auto complete = record.find("isComplete");
    if (!(complete != record.end() && complete->is_boolean() && complete->get<bool>())) {
        record["errorMessage"] = std::string(kInstallCancelledText);
        record["updatedAt"] = installNowText();
        try {
            writeInstallRecord(recordURL, record);
        } catch (const std::exception&) {
        }
    }
    if (context_.updates) {
        try {
            context_.updates->mutate(operationID, [](DurableOperationRecord& operation) {
                operation.state = DurableOperationState::cancelled;
                operation.detail = "Cancelled";
            });
        } catch (const std::exception&) {
        }
    }
    logService("Cancelled the macOS install on VM " + vmID + ".");
}

}  // namespace corvane::service
