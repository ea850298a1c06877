#include "service/dispatch/macos_install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/spawn.h"
#include "protocol/records/durable_operation.h"
#include "service/core/install_worker_liveness.h"
#include "service/core/request_origin.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_error.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/operation_updates.h"
#include "service/dispatch/runner_launch.h"


namespace corvane::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path installRecordURL(const std::string& vmID) {
    return platform::corvaneSupportDirectory() / "installs" / (vmID + ".json");
}

fs::path vmLogURL(const std::string& vmID, const std::string& suffix) {
    const fs::path folder = serviceLogsFolderURL();
    fs::create_directories(folder);
    return folder / (vmID + suffix);
}

std::optional<Json> readInstallRecord(const fs::path& file) {
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return std::nullopt;
    Json record = Json::parse(*bytes, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    return record;
}

void writeInstallRecord(const fs::path& file, const Json& record) {
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, record.dump(2), 0644);
}

namespace {

bool isFinishedRecord(const Json& record) {
    const auto complete = record.find("isComplete");
    return (complete != record.end() && complete->is_boolean() && complete->get<bool>()) ||
           record.contains("errorMessage");
}

std::string nowText() { return formatISO8601Fractional(Date::now()); }

std::string textOr(const Json& record, const char* key, std::string fallback) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double fractionOf(const Json& record) {
    const auto it = record.find("fractionCompleted");
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool isRunnerExecutable(pid_t pid) {
    const auto path = platform::processExecutablePath(pid);
    return !path || path->string().find("CorvaneVMRunner") != std::string::npos;
}

}  // namespace

bool isInstallWorkerOf(pid_t pid, const std::string& vmID) {
    if (pid <= 0) return false;
    const auto arguments = platform::processArguments(pid);
    if (!arguments) return false;
    const auto& a = *arguments;
    if (std::find(a.begin(), a.end(), "install") == a.end()) return false;
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == "--vm-id" && a[i + 1] == vmID) return true;
    return false;
}

struct MacOSInstaller::Tracker {
    std::string vmID;
    fs::path recordURL;
    UUID operationID;
    std::mutex lock;
    bool cancelled = false;
    dispatch::ScheduledWork next;
};

MacOSInstaller::MacOSInstaller(MacOSInstallContext context) : context_(std::move(context)) {
    if (!context_.liveRunner)
        context_.liveRunner = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
    if (!context_.helpersFolder) context_.helpersFolder = [] { return fs::path(); };
}

MacOSInstaller::~MacOSInstaller() {
    const std::lock_guard guard(installTrackersLock_);
    for (auto& [id, tracker] : installTrackers_) {
        const std::lock_guard trackerGuard(tracker->lock);
        tracker->cancelled = true;
        tracker->next.cancel();
    }
}

bool MacOSInstaller::childRunning(const std::string& vmID) const {
    const std::lock_guard guard(processesLock_);
    return workers_.contains(vmID);
}

std::optional<pid_t> MacOSInstaller::workerPID(const std::string& vmID) const {
    const std::lock_guard guard(processesLock_);
    if (auto it = workers_.find(vmID); it != workers_.end()) return it->second;
    return std::nullopt;
}

bool MacOSInstaller::isFollowing(const std::string& vmID) const {
    const std::lock_guard guard(installTrackersLock_);
    return installTrackers_.contains(vmID);
}

std::set<std::string> MacOSInstaller::installersInUse() const {
    const std::lock_guard guard(installTrackersLock_);
    std::set<std::string> paths;
    for (const auto& [vmID, path] : installersInUse_) paths.insert(path);
    return paths;
}

bool MacOSInstaller::workerReads(const fs::path& file) const {
    const std::lock_guard guard(processesLock_);
    for (const auto& [vmID, pid] : workers_) {
        if (!platform::processIsRunning(pid)) continue;
        const auto arguments = platform::processArguments(pid).value_or(std::vector<std::string>{});
        if (std::find(arguments.begin(), arguments.end(), file.string()) != arguments.end()) return true;
    }
    return false;
}

std::optional<std::string> MacOSInstaller::installerInUse(const std::string& vmID) const {
    const std::lock_guard guard(installTrackersLock_);
    if (auto it = installersInUse_.find(vmID); it != installersInUse_.end()) return it->second;
    return std::nullopt;
}

bool MacOSInstaller::reconcileInstallRecord(const std::string& vmID) {
    const fs::path file = installRecordURL(vmID);
    const auto record = readInstallRecord(file);
    if (!record || isFinishedRecord(*record)) return false;
    InstallWorkerSeams seams;
    seams.isChildRunning = [this, vmID](const std::string&) { return childRunning(vmID); };
    if (installWorkerAlive(*record, vmID, seams)) return true;
    auto again = readInstallRecord(file);
    if (!again || isFinishedRecord(*again)) return false;
    (*again)["errorMessage"] = std::string(kDeadInstallWorkerText);
    (*again)["updatedAt"] = nowText();
    try {
        writeInstallRecord(file, *again);
    } catch (const std::exception&) {
    }
    logService("macOS install on VM " + vmID + " has no live worker; recorded it as failed.");
    return false;
}

InstallStatusPayload MacOSInstaller::handleInstallStatus(const std::string& selector) {
    const LibraryItem item = resolveScannedVM(selector, context_.scan);
    const std::string vmID = item.config.id.string();
    (void)reconcileInstallRecord(vmID);
    auto record = readInstallRecord(installRecordURL(vmID));
    if (!record) return InstallStatusPayload::notInstalling(vmID, item.config.name);
    try {
        (*record)["logPath"] = vmLogURL(vmID, "-install.log").string();
    } catch (const std::exception&) {
        record->erase("logPath");
    }
    InstallStatusPayload payload;
    payload.vmID = textOr(*record, "vmID", vmID);
    payload.vmName = textOr(*record, "vmName", item.config.name);
    payload.phase = textOr(*record, "phase", std::string(kInstallPhaseUnknown));
    payload.fractionCompleted = fractionOf(*record);
    const auto complete = record->find("isComplete");
    payload.isComplete = complete != record->end() && complete->is_boolean() && complete->get<bool>();
    for (const auto& [key, field] : {std::pair{"state", &payload.state}, std::pair{"errorMessage", &payload.errorMessage},
                                     std::pair{"updatedAt", &payload.updatedAt}, std::pair{"logPath", &payload.logPath}})
        if (auto it = record->find(key); it != record->end() && it->is_string()) *field = it->get<std::string>();
    return payload;
}

InstallStartedPayload MacOSInstaller::handleInstallMacOS(const std::string& selector, const std::string& ipswPath) {
    const LibraryItem item = resolveScannedVM(selector, context_.scan);
    const std::string vmID = item.config.id.string();
    std::error_code error;
    if (!fs::exists(ipswPath, error)) throw ServiceError::notFound("IPSW not found: " + ipswPath);
    if (context_.liveRunner(vmID)) throw ServiceError::usage("Cannot install macOS while the VM is running.");
    const std::vector<std::string> clones = context_.checkStorage ? context_.checkStorage(item)
                                                                  : std::vector<std::string>{};
    if (item.config.bootDiskLayers || !clones.empty())
        throw ServiceError::usage("\u201C" + item.config.name +
                                  "\u201D shares its disk with linked clones, so installing macOS would corrupt them. "
                                  "Flatten its disk first (tarn flatten " + vmID.substr(0, 8) +
                                  "), or make a full clone and install onto that.");
    const fs::path executable = runnerAppURL(context_.helpersFolder()) / "Contents/MacOS/CorvaneVMRunner";

    const fs::path recordURL = installRecordURL(vmID);
    writeInstallRecord(recordURL, Json{{"vmID", vmID},
                                       {"vmName", item.config.name},
                                       {"phase", std::string(kInstallPhaseQueued)},
                                       {"fractionCompleted", 0},
                                       {"isComplete", false},
                                       {"updatedAt", nowText()}});
    const fs::path log = vmLogURL(vmID, "-install.log");
    platform::writeFileAtomically(log, "", 0644);
    const int logFile = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (logFile < 0)
        throw platform::Error::posix(errno, "Couldn't open the install log " + log.string() + ".",
                                     "Check that the disk isn't full, then try again.");

    std::vector<std::string> argv{executable.string(), "install", "--vm-id", vmID, "--bundle-path",
                                  item.bundle.string(), "--ipsw", ipswPath};
    {
        const std::lock_guard guard(installTrackersLock_);
        installersInUse_[vmID] = ipswPath;
    }
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::handed(STDOUT_FILENO, logFile),
                           platform::ChildDescriptor::handed(STDERR_FILENO, logFile)};
    const platform::SpawnResult started = platform::spawnChild(argv[0], argv, options);
    const int spawned = started.error;
    const pid_t pid = started.pid;
    if (spawned != 0) {
        ::close(logFile);
        throw platform::Error::posix(spawned, "Couldn't start the macOS installer.", "Reinstall Corvane, then try again.");
    }
    {
        const std::lock_guard guard(processesLock_);
        workers_[vmID] = pid;
    }
    std::weak_ptr<MacOSInstaller> weak = weak_from_this();
    std::thread([weak, pid, logFile, vmID, recordURL] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) break;
        ::close(logFile);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (const auto self = weak.lock()) self->handleInstallerExit(vmID, recordURL, code);
    }).detach();

    startInstallTracking(vmID, item.config.name, recordURL, std::nullopt);
    InstallStartedPayload payload;
    payload.state = "installing";
    payload.vmID = vmID;
    payload.pid = pid;
    payload.progressPath = recordURL.string();
    payload.logPath = log.string();
    return payload;
}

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

void MacOSInstaller::scheduleTick(const std::shared_ptr<Tracker>& tracker) {
    std::weak_ptr<MacOSInstaller> weak = weak_from_this();
    std::weak_ptr<Tracker> weakTracker = tracker;
    const std::lock_guard guard(tracker->lock);
    if (tracker->cancelled) return;
    tracker->next = dispatch::asyncAfter(dispatch::Queue::global(), 1s, [weak, weakTracker] {
        const auto self = weak.lock();
        const auto tracker = weakTracker.lock();
        if (!self || !tracker) return;
        {
            const std::lock_guard guard(tracker->lock);
            if (tracker->cancelled) return;
        }
        self->followMacOSInstall(tracker->recordURL, tracker->operationID, tracker->vmID);
        self->scheduleTick(tracker);
    });
}

void MacOSInstaller::stopFollowing(const std::string& vmID) {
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
    if (!record) return;
    const std::string phase = textOr(*record, "phase", "Installing");
    const double fraction = clampedFraction(fractionOf(*record));
    const auto complete = record->find("isComplete");
    const bool isComplete = complete != record->end() && complete->is_boolean() && complete->get<bool>();
    const auto change = [&](const OperationStore::Change& apply) {
        if (!context_.updates) return;
        try {
            context_.updates->mutate(operationID, apply);
        } catch (const std::exception&) {
        }
    };
    if (const auto message = record->find("errorMessage"); message != record->end() && message->is_string()) {
        const std::string text = message->get<std::string>();
        // Whoever sees the task end (a retry, the status) finds the VM free.
        stopFollowing(vmID);
        change([&](DurableOperationRecord& operation) {
            operation.state = DurableOperationState::failed;
            operation.detail = "Failed";
            operation.errorMessage = text;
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

void MacOSInstaller::handleInstallerExit(const std::string& vmID, const fs::path& recordURL, int status) {
    // The child is forgotten only after its exit is written, so that a
    // cancel waiting for it writes its own text last.
    Json record = readInstallRecord(recordURL).value_or(Json::object());
    if (!isFinishedRecord(record)) {
        record["errorMessage"] = "The installer stopped before macOS finished installing (exit status " +
                                 std::to_string(status) + "). Use Erase and Install macOS to try again.";
        record["updatedAt"] = nowText();
        try {
            writeInstallRecord(recordURL, record);
        } catch (const std::exception&) {
        }
    }
    const std::lock_guard guard(processesLock_);
    workers_.erase(vmID);
}

void MacOSInstaller::resumeInstallFollowing(const std::string& vmID, const DurableOperationRecord& operation) {
    const fs::path recordURL = installRecordURL(vmID);
    if (reconcileInstallRecord(vmID)) {
        if (const auto record = readInstallRecord(recordURL)) {
            const std::string ipsw = textOr(*record, "ipswPath", "");
            if (!ipsw.empty()) {
                const std::lock_guard guard(installTrackersLock_);
                installersInUse_[vmID] = ipsw;
            }
        }
        logService("Following the macOS install on VM " + vmID + " again after the restart.");
        startInstallTracking(vmID, operation.vmName.value_or(vmID), recordURL, operation.id);
        return;
    }
    const auto record = readInstallRecord(recordURL);
    bool isComplete = false;
    if (record)
        if (const auto complete = record->find("isComplete"); complete != record->end() && complete->is_boolean())
            isComplete = complete->get<bool>();
    std::string message(kInstallRestartedText);
    if (record) message = textOr(*record, "errorMessage", message);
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
    const auto child = workerPID(vmID);
    if (child && *child > 0) ::kill(*child, SIGTERM);
    for (int check = 0; check < 20; ++check) {
        const bool recordedAlive = noted && *noted > 0 && platform::processIsRunning(*noted) &&
                                   isRunnerExecutable(*noted);
        // Our own child's exit must be written before the cancel text is.
        const bool childAlive = child && workerPID(vmID) == child;
        if (!recordedAlive && !childAlive) break;
        std::this_thread::sleep_for(50ms);
    }
    Json record = readInstallRecord(recordURL).value_or(Json::object());
    const auto complete = record.find("isComplete");
    if (!(complete != record.end() && complete->is_boolean() && complete->get<bool>())) {
        record["errorMessage"] = std::string(kInstallCancelledText);
        record["updatedAt"] = nowText();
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
