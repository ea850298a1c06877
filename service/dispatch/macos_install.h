// Installing macOS into a macOS VM. The runner's executable runs as a child
// of the service in its install mode (the install worker); the two share
// only the VM's install record "installs/<id>.json", which both replace
// atomically. A one-second follow mirrors the record into an
// "installMacOS" task; the worker's exit, a dead worker and a cancel are
// written into the record for the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "base/uuid.h"
#include "protocol/payloads/install_payloads.h"
#include "protocol/records/durable_operation.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

class OperationUpdates;

// "<support>/installs/<ID>.json"; creates nothing.
std::filesystem::path installRecordURL(const std::string& vmID);
// "<support>/logs/<ID><suffix>", making the logs folder.
std::filesystem::path vmLogURL(const std::string& vmID, const std::string& suffix);
// The record as a JSON object; none when it can't be read or isn't one.
std::optional<Json> readInstallRecord(const std::filesystem::path& file);
// Pretty-printed with sorted keys, replaced atomically.
void writeInstallRecord(const std::filesystem::path& file, const Json& record);

inline constexpr std::string_view kDeadInstallWorkerText =
    "The installer stopped before macOS finished installing (Corvane's background service restarted, the Mac "
    "logged out, or the disk filled up). Use Erase and Install macOS to try again.";
inline constexpr std::string_view kInstallRestartedText =
    "The installer stopped when CorvaneService restarted. Use Erase and Install macOS to try again.";
inline constexpr std::string_view kInstallCancelledText =
    "The install was cancelled. Use Erase and Install macOS to try again.";

struct MacOSInstallContext {
    LibraryScan scan;
    OperationUpdates* updates = nullptr;
    // The helpers folder of the running service.
    std::function<std::filesystem::path()> helpersFolder;
    // The storage check: throws when the VM's storage can't be reached,
    // answers the ids of the linked clones based on it (none when empty).
    std::function<std::vector<std::string>(const LibraryItem&)> checkStorage;
    // The VM's live runner record (RunnerRegistry when empty).
    std::function<std::optional<RunnerRecord>(const std::string& vmID)> liveRunner;
};

class MacOSInstaller : public std::enable_shared_from_this<MacOSInstaller> {
public:
    explicit MacOSInstaller(MacOSInstallContext context);
    ~MacOSInstaller();

    InstallStartedPayload handleInstallMacOS(const std::string& selector, const std::string& ipswPath);
    InstallStatusPayload handleInstallStatus(const std::string& selector);

    // Whether macOS is being installed on the VM now; an unfinished record
    // whose worker is gone is marked failed first.
    bool reconcileInstallRecord(const std::string& vmID);

    // Files the task (without an id), then ticks every second.
    void startInstallTracking(const std::string& vmID, const std::string& vmName,
                              const std::filesystem::path& recordURL, std::optional<UUID> operationID);
    // One tick of the follow.
    void followMacOSInstall(const std::filesystem::path& recordURL, const UUID& operationID,
                            const std::string& vmID);
    // The worker ended with `status` (128 + the signal when one ended it).
    void handleInstallerExit(const std::string& vmID, const std::filesystem::path& recordURL, int status);
    // After a restart of the service: follows a live worker's install again
    // under its task, or finishes the task from what the record says.
    void resumeInstallFollowing(const std::string& vmID, const DurableOperationRecord& operation);
    // Ends the worker and marks the record and the task cancelled.
    void cancelMacOSInstall(const std::string& vmID, const UUID& operationID);

    bool isFollowing(const std::string& vmID) const;
    std::optional<std::string> installerInUse(const std::string& vmID) const;
    // The restore images of every install followed now.
    std::set<std::string> installersInUse() const;
    // Whether a running install worker has exactly this path among its arguments.
    bool workerReads(const std::filesystem::path& file) const;
    std::optional<pid_t> workerPID(const std::string& vmID) const;

private:
    struct Tracker;
    void stopFollowing(const std::string& vmID);
    void scheduleTick(const std::shared_ptr<Tracker>& tracker);
    bool childRunning(const std::string& vmID) const;

    MacOSInstallContext context_;
    mutable std::mutex processesLock_;
    std::map<std::string, pid_t> workers_;  // running children by VM id
    mutable std::mutex installTrackersLock_;
    std::map<std::string, std::shared_ptr<Tracker>> installTrackers_;
    std::map<std::string, std::string> installersInUse_;
};

// Whether the process's command line is the install worker of the VM:
// "install" with "--vm-id" and that id.
bool isInstallWorkerOf(pid_t pid, const std::string& vmID);

}  // namespace corvane::service
