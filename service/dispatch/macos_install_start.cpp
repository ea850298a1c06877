// The start of a macOS install: the refusals, the install record and log,
// and the install worker with the thread that waits for its exit.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/config/vm_config.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/spawn.h"
#include "service/core/service_error.h"
#include "service/dispatch/guest_info.h"
#include "service/dispatch/macos_install.h"
#include "service/dispatch/macos_install_record.h"
#include "service/dispatch/runner_launch.h"

namespace corvane::service {

namespace fs = std::filesystem;

// The refusals come first and write nothing, so a refused request leaves the record and log of an
// earlier install in place. Then the order is record, log, worker, follow, each needing the one
// before.
InstallStartedPayload MacOSInstaller::handleInstallMacOS(const std::string& selector, const std::string& ipswPath) {
    const LibraryItem item = resolveScannedVM(selector, context_.scan);
    const std::string vmID = item.config.id.string();
    std::error_code error;
    // With the error code, a path that can't be looked up is refused as not found instead of
    // throwing a filesystem error.
    if (!fs::exists(ipswPath, error)) throw ServiceError::notFound("IPSW not found: " + ipswPath);
    if (context_.liveRunner(vmID)) throw ServiceError::usage("Cannot install macOS while the VM is running.");
    const std::vector<std::string> clones = context_.checkStorage ? context_.checkStorage(item)
                                                                  : std::vector<std::string>{};
    // Either sign is enough: the VM's own disk is made of layers, or other VMs are based on it.
    if (item.config.bootDiskLayers || !clones.empty())
        throw ServiceError::usage("\u201C" + item.config.name +
                                  "\u201D shares its disk with linked clones, so installing macOS would corrupt them. "
                                  "Flatten its disk first (tarn flatten " + vmID.substr(0, 8) +
                                  "), or make a full clone and install onto that.");
    const fs::path executable = runnerAppURL(context_.helpersFolder()) / "Contents/MacOS/CorvaneVMRunner";

    const fs::path recordURL = installRecordURL(vmID);
    // Replaces what an earlier install left. Its errorMessage or isComplete would otherwise end
    // the new task on the first tick.
    writeInstallRecord(recordURL, Json{{"vmID", vmID},
                                       {"vmName", item.config.name},
                                       {"phase", std::string(kInstallPhaseQueued)},
                                       {"fractionCompleted", 0},
                                       {"isComplete", false},
                                       {"updatedAt", installNowText()}});
    const fs::path log = vmLogURL(vmID, "-install.log");
    // Creates or empties the log, since the open below has no O_CREAT. O_CLOEXEC keeps this
    // descriptor out of other programs the service starts; the worker gets it as its stdout and
    // stderr.
    platform::writeFileAtomically(log, "", 0644);
    const int logFile = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (logFile < 0)
        throw platform::Error::posix(errno, "Couldn't open the install log " + log.string() + ".",
                                     "Check that the disk isn't full, then try again.");

    std::vector<std::string> argv{executable.string(), "install", "--vm-id", vmID, "--bundle-path",
                                  item.bundle.string(), "--ipsw", ipswPath};
    {
        // Noted before the worker starts, so the image already counts as in use when the worker
        // first opens it.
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
        // Must come before the thread starts: a worker that exits at once would otherwise be
        // erased before it is added, and its pid would stay in the map.
        const std::lock_guard guard(processesLock_);
        workers_[vmID] = pid;
    }
    // The thread owns the log descriptor from here and collects the child's exit even when the
    // installer is gone; only the record is then left unwritten.
    std::weak_ptr<MacOSInstaller> weak = weak_from_this();
    std::thread([weak, pid, logFile, vmID, recordURL] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) break;
        ::close(logFile);
        // An exit with 3 gives 3; a worker ended by SIGTERM, signal 15, gives 128 + 15 = 143.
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

}  // namespace corvane::service
