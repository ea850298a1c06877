// The application's control-plane routines of the library model: the one
// start-up sequence (bootstrap), the waits and repairs of a slow, silent,
// relocated or other-build service, the retry of a failed library load with
// the storage-location folders, and the Local Network consent check. They run
// on the main queue as tasks and reach the world below through hooks, so
// tests drive them with fakes and the manual clock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/foundation/local_network_access.h"
#include "app/foundation/service_client.h"
#include "app/foundation/service_launcher.h"
#include "app/library/library_types.h"
#include "base/date.h"
#include "platform/dispatch/task.h"

namespace corvane::runtime {
class VMStore;
}

namespace corvane::app {

class ControlPlane : public std::enable_shared_from_this<ControlPlane> {
public:
    // What the routines need below the library model. `standard()` fills
    // every hook with the real launcher, store, clock and processes; tests
    // replace the ones they script.
    struct Hooks {
        std::function<std::optional<std::string>()> registeredSigningMismatch;
        std::function<bool()> reregister;
        std::function<bool(bool settle)> launchIfNeeded;
        std::function<ControlServiceLauncher::LaunchdJobState()> jobState;
        std::function<bool()> restart;
        std::function<bool()> isAgentInstalled;
        // Seconds since the system started.
        std::function<double()> systemUptime;
        // Opens the VM store at the default storage location; throws.
        std::function<std::shared_ptr<runtime::VMStore>()> openStore;
        std::function<std::filesystem::path()> defaultLocationURL;
        // The running application bundle, links resolved.
        std::function<std::optional<std::filesystem::path>()> mainBundle;
        std::function<bool()> isTranslocated;
        // Whether a process still runs (the null signal; gone only on ESRCH).
        std::function<bool(pid_t)> processExists;
        // The library load (`library` with snapshots); throws its error.
        std::function<asio::awaitable<void>(bool includeSnapshots)> reloadLibrary;
        // Re-checks which storage locations are reachable; returns at once.
        std::function<void()> refreshStorageReachability;
        // The long-running tasks the bootstrap starts (none: not started).
        std::function<asio::awaitable<void>()> refreshAfterConnect;
        std::function<asio::awaitable<void>()> runEventLoop;
        // The Local Network probes.
        std::function<LocalNetworkAccess::State()> probeMulticast;
        std::function<std::optional<LocalNetworkAccess::RunnerResult>()> readRunnerResult;
        std::function<void()> launchRunnerProbe;
        // Adding and removing the background service from the dashboard.
        std::function<bool()> registerAgent;
        std::function<bool()> unregisterAgent;
        // Registers the privileged helper (started, not awaited, after an add).
        std::function<asio::awaitable<void>()> registerAdminHelper;
        // Shows a file selected in a file-manager window.
        std::function<void(const std::filesystem::path&)> revealInFileManager;

        static Hooks standard();
    };

    static std::shared_ptr<ControlPlane> create(CorvaneServiceClient client, Hooks hooks);
    // The library model the routines act on; it must outlive the routines'
    // tasks or detach() before it goes. A `reloadLibrary` hook left empty
    // becomes the library's own load.
    void attach(VMLibrary& library);
    void detach();

    // The library's bootstrap seam: starts the bootstrap as a main-queue
    // task and calls `done` when it has ended.
    std::function<void(std::function<void()> done)> bootstrapHook();

    // ---- The bootstrap -----------------------------------------------------
    asio::awaitable<void> bootstrap();
    void startServiceTasks();

    // ---- Service status and health -----------------------------------------
    // After the bootstrap's handshake it also sets the connection phase:
    // connected while the service answers, unavailable while it doesn't.
    asio::awaitable<void> refreshServiceStatus(double timeout);
    // The periodic refresh's status: one exchange, whose failure shows at
    // once (status and phase), then the retries that may bring the service
    // back. True when the first exchange answered.
    asio::awaitable<bool> refreshServiceStatusInPass(double timeout);
    // A request of the periodic refresh got no answer: the status shows the
    // outage now, with `description` as its error, ahead of the status check.
    void showServiceUnreachable(const std::string& description);
    asio::awaitable<void> waitForServiceStart();
    asio::awaitable<void> repairUnansweringRegistration();
    asio::awaitable<void> repairRelocatedService();
    asio::awaitable<void> restartStaleService();
    asio::awaitable<void> checkBackgroundItemState();
    void presentControlPlaneRepair(ControlPlaneSetupPhase::Kind phase);
    // The title of the first running operation that holds up a restart.
    asio::awaitable<std::optional<std::string>> runningOperations();
    // 60 s while the system has been up less than 600 s, else 15 s.
    double graceAfterBoot() const;

    // ---- Library loads and storage folders ---------------------------------
    void ensureStorageLocationFolders();
    void noteLibraryLoadFailure(const std::string& description);
    asio::awaitable<void> retryLibraryLoad();

    // ---- Local Network consent ---------------------------------------------
    asio::awaitable<void> checkLocalNetworkAccess(double timeout);
    asio::awaitable<void> checkLocalNetworkConsent();

    // ---- The background service from the dashboard -------------------------
    asio::awaitable<void> installLaunchAgent();
    asio::awaitable<void> uninstallLaunchAgent();
    void revealServiceLog();

    // Start of the grace window of a background item without a process.
    std::optional<dispatch::TimePoint> serviceUnlaunchableSince;
    // The tasks the bootstrap started.
    dispatch::Task<void> serviceRefreshTask;
    dispatch::Task<void> eventTask;

    const CorvaneServiceClient& client() const { return client_; }

private:
    void applyServiceStatus(CorvaneServiceStatus status);
    ControlPlane(CorvaneServiceClient client, Hooks hooks);
    VMLibrary& library() const;
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> detached(F work) const;

    CorvaneServiceClient client_;
    Hooks hooks_;
    VMLibrary* library_ = nullptr;
    // The bootstrap has set the phase from the service's answer.
    bool handshakeEnded_ = false;
    dispatch::Task<void> bootstrapTask_, watchdogTask_, consentTask_;
};

}  // namespace corvane::app
