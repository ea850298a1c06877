// The control plane's repairs of a service that doesn't answer, was moved or
// is a different build, its checks of the background item, the library-load
// retry, the Local Network consent and the launch agent's install and removal.
#include "app/controlplane/control_plane.h"

#include <cmath>
#include <system_error>

#include "app/controlplane/control_plane_internal.h"
#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library.h"
#include "platform/foundation/user_defaults.h"
#include "protocol/records/operation_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using namespace control_plane_detail;
using Phase = ControlPlaneSetupPhase::Kind;
using JobState = ControlServiceLauncher::LaunchdJobState;

// Re-registers an installed agent at most once while reregisteredUnlaunchableService stays set,
// and only when launchd has no process for it. The cheap tests on the model come first; the two
// that ask the system go through detached(), which throws a cancellation when the model is
// detached meanwhile, so the code after each await can use library() again.
asio::awaitable<void> ControlPlane::repairUnansweringRegistration() {
    if (hooks_.isTranslocated() || library().reregisteredUnlaunchableService() || library().serviceStatus().isReachable)
        co_return;
    // The hook is copied so that the closure sent to the global queue owns what it calls and
    // doesn't reach back into this object from another thread. An empty hook counts as not
    // installed. The other hooks given to detached() are copied for the same reason.
    auto installed = hooks_.isAgentInstalled;
    auto readInstalled = [installed] { return installed && installed(); };
    if (!co_await detached(std::move(readInstalled))) co_return;
    auto jobState = hooks_.jobState;
    auto readJob = [jobState] { return jobState ? jobState() : JobState::notLoaded(); };
    const JobState state = co_await detached(std::move(readJob));
    // A process that exists may only be slow to answer, so its registration is left alone and the
    // one attempt isn't used up: a later call can still repair once the process is gone.
    if (state.isRunning()) {
        controlPlaneLog("Control plane isn't answering, but launchd has its process (pid " + std::to_string(state.pid) +
                        "); leaving it running rather than re-registering it.");
        co_return;
    }
    // Set ahead of the next await, so a second call that starts meanwhile returns at the first
    // test. A re-registration that fails counts as the attempt too.
    library().setReregisteredUnlaunchableService(true);
    controlPlaneLog("LaunchAgent is installed but the control plane isn't answering; re-registering it from this "
                    "build in case launchd's recorded code requirement no longer matches.");
    auto reregister = hooks_.reregister;
    auto register_ = [reregister] { return reregister && reregister(); };
    if (!co_await detached(std::move(register_))) co_return;
    co_await pauseWhile(library_, 1500ms);
    co_await refreshServiceStatus(30);
    controlPlaneLog(std::string("After re-registration the control plane is ") +
                    (library().serviceStatus().isReachable ? "reachable" : "still unreachable") + ".");
}

// Moves the registration from a service outside this bundle to the one inside it. The order
// matters: ask the old process to stop, wait until its pid is gone, then re-register, so that the
// old and the new service don't normally run side by side. A translocated application is left out,
// as is a status that reports no executable path.
asio::awaitable<void> ControlPlane::repairRelocatedService() {
    const auto& executable = library().serviceStatus().executablePath;
    if (hooks_.isTranslocated() || library().reregisteredRelocatedService() || !executable || executable->empty())
        co_return;
    const auto bundle = hooks_.mainBundle();
    if (!bundle) co_return;
    // Both paths become strings of their own before the first await, so nothing after it reads
    // `executable`, which refers into a status that a refresh may replace.
    const std::string appPath = resolvedPath(*bundle);
    const std::string servicePath = resolvedPath(*executable);
    // The added slash keeps a sibling with the same beginning out: for the bundle /A/Corvane.app,
    // the path /A/Corvane.appX/Contents/Helpers/CorvaneService starts with the bundle's name but
    // not with "/A/Corvane.app/", so it counts as relocated.
    if (servicePath.starts_with(appPath + "/")) {
        library().setDeferredRelocatedReregister(false);
        co_return;
    }
    // Stopping the service would cut the operation off, so the repair is put off without setting
    // its once-only flag, and a later call tries again. The deferred flag only keeps the log to
    // one line per wait.
    if (const auto running = co_await runningOperations()) {
        if (!library().deferredRelocatedReregister()) {
            library().setDeferredRelocatedReregister(true);
            controlPlaneLog("Control plane runs from " + servicePath + ", outside this app at " + appPath + ", but \"" +
                            *running + "\" is running; re-registering the LaunchAgent once that finishes.");
        }
        co_return;
    }
    library().setDeferredRelocatedReregister(false);
    library().setReregisteredRelocatedService(true);
    controlPlaneLog("Control plane runs from " + servicePath + ", outside this app at " + appPath +
                    "; re-registering the LaunchAgent.");
    // Read before the shutdown request, because a later status may name no process or a new one. A
    // missing pid becomes 0.
    const pid_t oldPid = static_cast<pid_t>(library().serviceStatus().pid.value_or(0));
    try {
        auto request = CorvaneRequest::make<RequestKind::shutdown>({});
        (void)co_await client_.send(std::move(request), 10);
    } catch (const std::exception&) {
        // The old process is waited for by its pid all the same.
    }
    // Pid 0 can't be waited for: the null signal sent to 0 addresses the caller's own process
    // group, which would look alive for as long as the application runs. A fixed second takes the
    // place of the wait.
    if (oldPid < 1) {
        co_await pauseWhile(library_, 1s);
    } else {
        int waits = 0;
        while (hooks_.processExists(oldPid)) {
            // The limit counts pauses, not time: 300 pauses of 100 ms are 30 s. It is tested ahead
            // of the pause, so a process that ends during the last one is still noticed by the
            // loop condition.
            if (waits == 300) {
                controlPlaneLog("Old control plane (pid " + std::to_string(oldPid) +
                                ") is still running 30 s after being asked to stop; re-registering anyway.");
                break;
            }
            co_await pauseWhile(library_, 100ms);
            ++waits;
        }
    }
    auto reregister = hooks_.reregister;
    auto work = [reregister] { return reregister && reregister(); };
    // False stands for an empty hook as well as a failed registration. The once-only flag stays
    // set, so this routine doesn't try again by itself.
    if (!co_await detached(std::move(work))) {
        controlPlaneLog("Could not re-register the LaunchAgent for the moved app.");
        co_return;
    }
    co_await pauseWhile(library_, 1s);
    co_await refreshServiceStatus(30);
}

namespace {

// Compares only what the service reported; a missing value is no mismatch. With protocol 3 in the
// application, a reported 2 is stale at once, no protocol with another build is stale by its
// build, and a service that reports neither is not stale.
bool isStale(const CorvaneServiceStatus& status) {
    if (status.protocolVersion && *status.protocolVersion != CorvaneProtocolCoder::protocolVersion) return true;
    return status.buildVersion && *status.buildVersion != CorvaneProtocolCoder::currentBuild();
}

}  // namespace

// Restarts a reachable service of another build once, unless an operation holds it up. A service
// that isn't reachable is left to the other repairs, as its last reported build says nothing about
// what would start next.
asio::awaitable<void> ControlPlane::restartStaleService() {
    // A copy, since the log line below still needs the reported versions after the await, when a
    // refresh may have changed the model's status.
    const CorvaneServiceStatus status = library().serviceStatus();
    if (!status.isReachable || !isStale(status) || library().restartedStaleService()) co_return;
    if (const auto running = co_await runningOperations()) {
        if (!library().deferredStaleRestart()) {
            library().setDeferredStaleRestart(true);
            controlPlaneLog("Control plane is a different build, but \"" + *running +
                            "\" is running; restarting it once that finishes.");
        }
        co_return;
    }
    // Set before the restart rather than after it, so neither a failed restart nor one that brings
    // the same old build back leads to a loop of restarts.
    library().setRestartedStaleService(true);
    controlPlaneLog("Control plane is a different build (service=" + status.buildVersion.value_or("?") + " v" +
                    std::to_string(status.protocolVersion.value_or(0)) + ", app=" + CorvaneProtocolCoder::currentBuild() +
                    " v" + std::to_string(CorvaneProtocolCoder::protocolVersion) + "); restarting it.");
    auto restart = hooks_.restart;
    auto work = [restart] { return restart && restart(); };
    if (!co_await detached(std::move(work))) {
        controlPlaneLog("Stale control plane could not be restarted; continuing with the running one.");
        co_return;
    }
    co_await pauseWhile(library_, 1s);
    co_await refreshServiceStatus(30);
    // The same test on the new status tells whether the restart changed anything. A service that
    // hasn't come back within the refresh isn't reported as old here, because its build isn't
    // known.
    if (library().serviceStatus().isReachable && isStale(library().serviceStatus()))
        library().presentError("Corvane's background service is still running an older version. Quit and reopen "
                           "Corvane to finish updating.");
}

// Steps through the reasons for a silent background item, one decision per call: nothing to
// repair, approval missing, not installed, process present, grace still running, one
// re-registration, and at last the stuck sheet. serviceUnlaunchableSince carries the start of the
// grace from call to call, so the routine relies on being called again.
asio::awaitable<void> ControlPlane::checkBackgroundItemState() {
    // A setup sheet that isn't a repair is left in charge, and a service the user removed is meant
    // to be silent. The window is dropped in these cases, so that a later outage gets its full
    // grace.
    if ((library().presentControlPlaneSetup() && !library().controlPlaneSetupIsRepair()) || library().serviceStatus().isReachable ||
        library().defaults().boolForKey(kServiceRemovedByUser).value_or(false)) {
        serviceUnlaunchableSince.reset();
        co_return;
    }
    if (library().serviceStatus().launchAgentStatus == "requiresApproval") {
        serviceUnlaunchableSince.reset();
        presentControlPlaneRepair(Phase::needsApproval);
        co_return;
    }
    if (!library().serviceStatus().launchAgentInstalled) co_return;
    auto jobState = hooks_.jobState;
    auto work = [jobState] { return jobState ? jobState() : JobState::notLoaded(); };
    const JobState state = co_await detached(std::move(work));
    // Reading the job gave up the main queue, so another task may have refreshed the status;
    // without this second look a service that has just answered could still be repaired.
    if (library().serviceStatus().isReachable) co_return;
    if (state.isRunning()) {
        serviceUnlaunchableSince.reset();
        if (library().controlPlaneSetupIsRepair()) library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(Phase::registering));
        co_return;
    }
    // The first call without a process starts the window and later calls keep its start. With a
    // grace of 15 s, a window begun at 100 s holds the repair back at 114 s and lets it through at
    // 115 s.
    const auto since = serviceUnlaunchableSince.value_or(dispatch::now());
    serviceUnlaunchableSince = since;
    const double grace = graceAfterBoot();
    if (secondsBetween(since, dispatch::now()) < grace) {
        // Approval is no longer what is missing once this line is reached, so an open repair sheet
        // stops asking for it. A sheet that already shows the stuck phase keeps it.
        if (library().controlPlaneSetupIsRepair() && library().controlPlaneSetupPhase().kind == Phase::needsApproval)
            library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(Phase::registering));
        co_return;
    }
    if (!library().reregisteredUnlaunchableService()) {
        controlPlaneLog(std::string("The background item is switched on but launchd has ") +
                        (state.kind == JobState::Kind::notLoaded ? "no job" : "no process") + " for it after " +
                        durationText(grace) + ".");
        co_await repairUnansweringRegistration();
        // The re-registered item gets a new window of its own, so the stuck sheet appears only
        // after a second full grace without a process.
        if (library().serviceStatus().isReachable)
            serviceUnlaunchableSince.reset();
        else
            serviceUnlaunchableSince = dispatch::now();
        co_return;
    }
    presentControlPlaneRepair(Phase::stuck);
}

void ControlPlane::presentControlPlaneRepair(Phase phase) {
    // Only these two phases have a wording: whatever isn't stuck is logged as missing approval.
    const std::string cause = phase == Phase::stuck ? "is switched on but won't start" : "needs approval in Login Items";
    const std::string status = library().serviceStatus().launchAgentStatus;
    if (!library().presentControlPlaneSetup()) {
        controlPlaneLog("The background item " + cause + " (status=" + status + "); showing the setup sheet.");
        // The repair mark is set before the sheet is shown. A shown sheet without it makes
        // checkBackgroundItemState() stand back, and the phase would no longer follow the service.
        library().setControlPlaneSetupIsRepair(true);
        library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(phase));
        library().setPresentControlPlaneSetup(true);
    } else if (library().controlPlaneSetupPhase().kind != phase) {
        controlPlaneLog("The background item " + cause + " (status=" + status + ").");
        library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(phase));
    }
    library().openLoginItemsSettings();
}

// Gives nullopt both when nothing holds up a restart and when the list can't be fetched or
// decoded, so a service too broken to list its operations can still be restarted.
asio::awaitable<std::optional<std::string>> ControlPlane::runningOperations() {
    try {
        requests::ListOperations arguments;
        const CorvaneResponse response = co_await client_.send(CorvaneRequest(arguments), 10);
        const auto list = response.decodeResult<OperationListPayload>();
        for (const auto& operation : list.operations) {
            const bool live = operation.state == "queued" || operation.state == "running" || operation.state == "cancelling";
            // These kinds don't hold up a restart. Of a running snapshot followed by a queued
            // clone, the clone's title is returned.
            const bool ignored =
                operation.kind == "snapshot" || operation.kind == "fileTransfer" || operation.kind == "imagePull";
            if (live && !ignored) co_return operation.title;
        }
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

// ----- Library loads and storage folders ---------------------------------------------------

void ControlPlane::ensureStorageLocationFolders() {
    for (const auto& location : library().storageLocations()) {
        const fs::path path = location.url;
        std::error_code error;
        // Looks at the entry itself and doesn't follow a link, so a link whose target is missing,
        // say on an unmounted volume, counts as present and no folder is made for it. A plain file
        // is left alone too. If the lookup fails for another reason, the creation below is tried
        // and logs the failure.
        if (fs::symlink_status(path, error).type() != fs::file_type::not_found && !error) continue;
        error.clear();
        fs::create_directories(path, error);
        if (error)
            controlPlaneLog("Could not create " + path.string() + ": " +
                            std::make_error_condition(static_cast<std::errc>(error.value())).message());
        else
            controlPlaneLog("Created storage location " + path.string() + ".");
    }
    // Runs after the loop so that the check sees the folders just created, and once for all
    // locations.
    if (hooks_.refreshStorageReachability) hooks_.refreshStorageReachability();
}

// Schedules the next try with the current delay and doubles the delay afterwards. Starting from 5
// s, successive failures wait 5, 10, 20, 40, 60 and 60 s. After a successful load a late failure
// changes nothing.
void ControlPlane::noteLibraryLoadFailure(const std::string& description) {
    if (library().libraryLoaded) return;
    library().setLibraryLoadError(description);
    library().nextLibraryRetryAt = Date::now().addingSeconds(library().libraryRetryDelay);
    library().libraryRetryDelay = std::min(library().libraryRetryDelay * 2, 60.0);
}

asio::awaitable<void> ControlPlane::retryLibraryLoad() {
    if (library().libraryLoaded || !library().serviceStatus().isReachable) co_return;
    // An unset time counts as due at once.
    if (library().nextLibraryRetryAt &&
        Date::now().millisecondsSince1970() < library().nextLibraryRetryAt->millisecondsSince1970())
        co_return;
    if (!hooks_.reloadLibrary) co_return;
    std::exception_ptr failure;
    try {
        co_await hooks_.reloadLibrary(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        controlPlaneLog("Library loaded on retry.");
        co_return;
    }
    const std::string description = describe(failure);
    noteLibraryLoadFailure(description);
    // Read back after noteLibraryLoadFailure() has set the new time. Rounding makes up for the
    // moment that has passed since, so 9.998 s is logged as 10 s.
    const double remaining = library().nextLibraryRetryAt
                                 ? (library().nextLibraryRetryAt->secondsSince1970() - Date::now().secondsSince1970())
                                 : 0.0;
    controlPlaneLog("Library still not loaded (" + description + "); trying again in " +
                    std::to_string(static_cast<long long>(std::round(remaining))) + " s.");
}

// ----- Local Network consent -------------------------------------------------------------------

asio::awaitable<void> ControlPlane::checkLocalNetworkAccess(double timeout) {
    // The flag is both what the model shows and the lock against a second check, so each way out
    // that still has a model must clear it.
    if (library().localNetworkChecking()) co_return;
    library().setLocalNetworkChecking(true);
    const Date started = Date::now();
    // The runner's result may be left from an earlier probe. Only one dated at or after the start
    // of this check can end it.
    const auto fresh = [&](const std::optional<LocalNetworkAccess::RunnerResult>& result) {
        return result && result->checkedAt.millisecondsSince1970() >= started.millisecondsSince1970();
    };
    // An earlier result is shown at once, as the best known state until the new probe reports; it
    // doesn't count as fresh.
    if (const auto result = hooks_.readRunnerResult()) library().setLocalNetworkRunner(result->state);
    auto probe = hooks_.probeMulticast;
    auto work = [probe] { return probe(); };
    library().setLocalNetworkApp(co_await detached(std::move(work)));
    hooks_.launchRunnerProbe();
    const auto deadline = dispatch::now() + seconds(timeout);
    while (dispatch::now() < deadline && !dispatch::isCancelled()) {
        const auto result = hooks_.readRunnerResult();
        const bool isFresh = fresh(result);
        if (isFresh) library().setLocalNetworkRunner(result->state);
        // The application's own probe is repeated only until it has been allowed; the runner's
        // answer is read again in each pass.
        if (library().localNetworkApp() != LocalNetworkAccess::State::allowed) {
            auto again = [probe] { return probe(); };
            library().setLocalNetworkApp(co_await detached(std::move(again)));
        }
        if (library().localNetworkApp() == LocalNetworkAccess::State::allowed && isFresh &&
            library().localNetworkRunner() == LocalNetworkAccess::State::allowed) {
            library().setLocalNetworkChecking(false);
            co_return;
        }
        try {
            // A cancellation arrives here as a system_error. Leaving the loop instead of the
            // routine lets the code below clear the checking flag.
            co_await dispatch::sleepFor(1500ms);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (!library_) co_return;
    // The runner may have reported during the last pause, after the loop's last read, so a state
    // that is still unknown gets one more look.
    if (library().localNetworkRunner() == LocalNetworkAccess::State::unknown) {
        const auto result = hooks_.readRunnerResult();
        if (fresh(result)) library().setLocalNetworkRunner(result->state);
    }
    library().setLocalNetworkChecking(false);
}

asio::awaitable<void> ControlPlane::checkLocalNetworkConsent() {
    // The check runs as a task of its own, so the model can be detached before it starts as well
    // as during the 30 s it may take.
    if (!library_) co_return;
    co_await checkLocalNetworkAccess(30);
    if (!library_) co_return;
    controlPlaneLog("Local Network consent: app " + std::string(LocalNetworkAccess::stateName(library_->localNetworkApp())) +
                    ", runner " + std::string(LocalNetworkAccess::stateName(library_->localNetworkRunner())) + ".");
}

// ----- The background service from the dashboard ----------------------------------------

asio::awaitable<void> ControlPlane::installLaunchAgent() {
    controlPlaneLog("Install LaunchAgent requested from GUI.");
    // Cleared before the registration, because checkBackgroundItemState() ignores an item marked
    // as removed. It stays cleared when the registration fails.
    library().defaults().setBool(kServiceRemovedByUser, false);
    if (hooks_.registerAgent && hooks_.registerAgent()) {
        if (hooks_.launchIfNeeded) (void)hooks_.launchIfNeeded(true);
    } else {
        library().presentError(
            "Failed to register CorvaneService. Check System Settings > Login Items and Extensions, then try again.");
    }
    co_await refreshServiceStatus(30);
    // A registration alone isn't enough: the sheet closes and the library loads only when the
    // service also answers, as the load needs it.
    if (library().serviceStatus().launchAgentInstalled && library().serviceStatus().isReachable) {
        if (!library().controlPlaneSetupActive() && library().presentControlPlaneSetup())
            library().setPresentControlPlaneSetup(false);
        std::exception_ptr ignored;
        try {
            if (hooks_.reloadLibrary) co_await hooks_.reloadLibrary(true);
        } catch (...) {
            ignored = std::current_exception();
        }
        // An ordinary load error is dropped here and doesn't fail the installation. If the model
        // was detached during the load, the routine must end before library() is used again.
        if (ignored && !library_) throw dispatch::cancellationError();
    }
    const auto& status = library().serviceStatus();
    controlPlaneLog(std::string("Install LaunchAgent completed. reachable=") + (status.isReachable ? "true" : "false") +
                    ", status=" + status.launchAgentStatus + ", error=" + status.lastError.value_or("none") + ".");
    // Started after a failed registration too, and without waiting for its end.
    if (hooks_.registerAdminHelper) {
        auto registerHelper = hooks_.registerAdminHelper;
        dispatch::spawn(dispatch::Queue::main(), registerHelper());
    }
}

asio::awaitable<void> ControlPlane::uninstallLaunchAgent() {
    controlPlaneLog("Uninstall LaunchAgent requested from GUI.");
    // The removal is recorded only once it has worked; otherwise the checks would take a service
    // that is still registered for one the user removed.
    if (hooks_.unregisterAgent && hooks_.unregisterAgent()) library().defaults().setBool(kServiceRemovedByUser, true);
    else library().presentError("Failed to unregister CorvaneService.");
    co_await refreshServiceStatus(30);
    // The reset comes first, so the removed phase is set on top of it. The choice is read from the
    // defaults and not from this call's result, so an earlier recorded removal also shows as
    // removed.
    library().resetControlPlaneSetup();
    if (library().defaults().boolForKey(kServiceRemovedByUser).value_or(false))
        library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::removed));
    library().setPresentControlPlaneSetup(true);
    controlPlaneLog("Uninstall LaunchAgent completed. status=" + library().serviceStatus().launchAgentStatus + ".");
}

void ControlPlane::revealServiceLog() {
    const fs::path log(library().serviceStatus().logPath);
    std::error_code error;
    // A log that doesn't exist yet, or can't be looked up, is replaced by its folder, so the user
    // still lands in the right place.
    if (hooks_.revealInFileManager) hooks_.revealInFileManager(fs::exists(log, error) ? log : log.parent_path());
}

}  // namespace corvane::app
