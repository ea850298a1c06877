// The macOS installs of the service: the install records, the installer's
// workers and the status; the start of an install is in
// macos_install_start.cpp, its follow in macos_install_follow.cpp.
#include "service/dispatch/macos_install.h"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "service/core/install_worker_liveness.h"
#include "service/core/rotating_file_log.h"
#include "service/core/service_log_paths.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/macos_install_record.h"

namespace corvane::service {

namespace fs = std::filesystem;

// One file per VM, named by its id, so a VM has a single install record and a new one takes its
// place.
fs::path installRecordURL(const std::string& vmID) {
    return platform::corvaneSupportDirectory() / "installs" / (vmID + ".json");
}

// Also creates the log folder, so asking for the path can throw; handleInstallStatus catches that.
fs::path vmLogURL(const std::string& vmID, const std::string& suffix) {
    const fs::path folder = serviceLogsFolderURL();
    fs::create_directories(folder);
    return folder / (vmID + suffix);
}

std::optional<Json> readInstallRecord(const fs::path& file) {
    const auto bytes = platform::tryReadFile(file);
    if (!bytes) return std::nullopt;
    // With exceptions off, broken JSON yields a discarded value, which isn't an object. A damaged
    // file therefore looks the same to callers as a missing one.
    Json record = Json::parse(*bytes, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    return record;
}

// Throws when the folder or file can't be written, or when a string in the record isn't valid
// UTF-8, which dump rejects.
void writeInstallRecord(const fs::path& file, const Json& record) {
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, record.dump(2), 0644);
}

// isComplete counts only as a boolean true, but errorMessage counts by its mere presence:
// {"isComplete": false} is unfinished, {"errorMessage": null} is finished.
bool isFinishedRecord(const Json& record) {
    const auto complete = record.find("isComplete");
    return (complete != record.end() && complete->is_boolean() && complete->get<bool>()) ||
           record.contains("errorMessage");
}

std::string installNowText() { return formatISO8601Fractional(Date::now()); }

std::string recordText(const Json& record, const char* key, std::string fallback) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double recordFraction(const Json& record) {
    const auto it = record.find("fractionCompleted");
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Looks at the arguments because a pid alone proves little: the system may have given it to
// another process. The id must be the argument right after "--vm-id"; "--vm-id=X" in one piece
// doesn't match. Unreadable arguments count as no.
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

MacOSInstaller::MacOSInstaller(MacOSInstallContext context) : context_(std::move(context)) {
    if (!context_.liveRunner)
        context_.liveRunner = [](const std::string& vmID) { return RunnerRegistry().record(vmID); };
    if (!context_.helpersFolder) context_.helpersFolder = [] { return fs::path(); };
}

// Marks each tracker cancelled and cancels its next step under the tracker's own lock, taken while
// the list's lock is held.
MacOSInstaller::~MacOSInstaller() {
    const std::lock_guard guard(installTrackersLock_);
    for (auto& [id, tracker] : installTrackers_) {
        const std::lock_guard trackerGuard(tracker->lock);
        tracker->cancelled = true;
        tracker->next.cancel();
    }
}

// Tells whether workers_ has an entry for the VM, not whether that process is still alive.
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

// Two VMs that install from the same file yield one path here. installersInUse_ shares
// installTrackersLock_ with the trackers.
std::set<std::string> MacOSInstaller::installersInUse() const {
    const std::lock_guard guard(installTrackersLock_);
    std::set<std::string> paths;
    for (const auto& [vmID, path] : installersInUse_) paths.insert(path);
    return paths;
}

// Skips workers that have exited but still have an entry. The match is exact, so the file must be
// spelled as it was on the worker's command line.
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

// Returns true only for an unfinished record with a live worker. An unfinished record without one
// is given an errorMessage, which makes it finished for later readers.
bool MacOSInstaller::reconcileInstallRecord(const std::string& vmID) {
    const fs::path file = installRecordURL(vmID);
    const auto record = readInstallRecord(file);
    if (!record || isFinishedRecord(*record)) return false;
    InstallWorkerSeams seams;
    seams.isChildRunning = [this, vmID](const std::string&) { return childRunning(vmID); };
    if (installWorkerAlive(*record, vmID, seams)) return true;
    // Read a second time because the worker may have written its outcome while its liveness was
    // being checked; that outcome must not be replaced by the dead-worker text.
    auto again = readInstallRecord(file);
    if (!again || isFinishedRecord(*again)) return false;
    (*again)["errorMessage"] = std::string(kDeadInstallWorkerText);
    (*again)["updatedAt"] = installNowText();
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
    // Read after the reconciling, so an install whose worker has died is reported with the error
    // just written.
    auto record = readInstallRecord(installRecordURL(vmID));
    if (!record) return InstallStatusPayload::notInstalling(vmID, item.config.name);
    try {
        (*record)["logPath"] = vmLogURL(vmID, "-install.log").string();
    } catch (const std::exception&) {
        // Drops any logPath stored in the record, so the reply carries no path when the log folder
        // can't be made.
        record->erase("logPath");
    }
    InstallStatusPayload payload;
    // Each field has a fallback, so a partly filled record still gives a usable status: without
    // "phase" and "fractionCompleted" it reports the unknown phase at 0.0.
    payload.vmID = recordText(*record, "vmID", vmID);
    payload.vmName = recordText(*record, "vmName", item.config.name);
    payload.phase = recordText(*record, "phase", std::string(kInstallPhaseUnknown));
    payload.fractionCompleted = recordFraction(*record);
    const auto complete = record->find("isComplete");
    payload.isComplete = complete != record->end() && complete->is_boolean() && complete->get<bool>();
    // Copies the optional texts by key; one that is missing or not a string leaves its payload
    // field as it was.
    for (const auto& [key, field] : {std::pair{"state", &payload.state}, std::pair{"errorMessage", &payload.errorMessage},
                                     std::pair{"updatedAt", &payload.updatedAt}, std::pair{"logPath", &payload.logPath}})
        if (auto it = record->find(key); it != record->end() && it->is_string()) *field = it->get<std::string>();
    return payload;
}

}  // namespace corvane::service
