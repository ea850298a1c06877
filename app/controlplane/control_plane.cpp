#include "app/controlplane/control_plane.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "app/shell/app_bundle.h"
#include "app/shell/control_plane_log.h"
#include "app/shell/relocation_guard.h"
#include "app/shell/signing_identity.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "protocol/records/operation_payloads.h"
#include "protocol/requests/protocol_coder.h"
#include "runner/runtime/vm_store.h"

namespace corvane::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = ControlPlaneSetupPhase::Kind;
using JobState = ControlServiceLauncher::LaunchdJobState;

namespace {

constexpr std::string_view kServiceRemovedByUser = "Corvane.serviceRemovedByUser";

// A pause that a cancellation cuts short without an error, unless the
// library model went away meanwhile: then nothing may touch it again.
asio::awaitable<void> pauseWhile(const VMLibrary* const& attached, dispatch::Duration delay) {
    try {
        co_await dispatch::sleepFor(delay);
    } catch (const std::system_error&) {
    }
    if (!attached) throw dispatch::cancellationError();
}

dispatch::Duration seconds(double value) {
    return std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(value));
}

double secondsBetween(dispatch::TimePoint from, dispatch::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

std::string resolvedPath(const fs::path& path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path.lexically_normal(), error);
    return (error ? path.lexically_normal() : canonical).string();
}

}  // namespace

ControlPlane::Hooks ControlPlane::Hooks::standard() {
    Hooks hooks;
    hooks.registeredSigningMismatch = [] { return ControlServiceLauncher::registeredSigningMismatch(); };
    hooks.reregister = [] { return ControlServiceLauncher::reregister(); };
    hooks.launchIfNeeded = [](bool settle) { return ControlServiceLauncher::launchIfNeeded(settle); };
    hooks.jobState = [] { return ControlServiceLauncher::jobState(); };
    hooks.restart = [] { return ControlServiceLauncher::restart(); };
    hooks.isAgentInstalled = [] { return ControlServiceLauncher::isAgentInstalled(); };
    hooks.systemUptime = [] {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    };
    hooks.openStore = [] { return std::make_shared<runtime::VMStore>(std::nullopt); };
    hooks.defaultLocationURL = [] { return StorageLocationStore::defaultLocationURL(); };
    hooks.mainBundle = [] { return mainBundlePath(); };
    // Application translocation doesn't exist here: a copy runs where it lies.
    hooks.isTranslocated = [] { return AppRelocationGuard::isTranslocated(); };
    hooks.processExists = [](pid_t pid) { return !(::kill(pid, 0) != 0 && errno == ESRCH); };
    hooks.probeMulticast = [] { return LocalNetworkAccess::probeMulticast(); };
    hooks.readRunnerResult = [] { return LocalNetworkAccess::readRunnerResult(); };
    hooks.launchRunnerProbe = [] { LocalNetworkAccess::launchRunnerProbe(); };
    hooks.registerAgent = [] { return ControlServiceLauncher::registerAgent(); };
    hooks.unregisterAgent = [] { return ControlServiceLauncher::unregisterAgent(); };
    hooks.revealInFileManager = [](const fs::path& path) {
        // The desktop's file manager opens the folder; selecting one file
        // inside it has no common form.
        try {
            std::error_code error;
            const fs::path folder = fs::is_directory(path, error) ? path : path.parent_path();
            (void)platform::runProcess("/usr/bin/xdg-open", {folder.string()});
        } catch (const std::exception& error) {
            controlPlaneLog(std::string("Could not show the service log: ") + error.what());
        }
    };
    return hooks;
}

ControlPlane::ControlPlane(CorvaneServiceClient client, Hooks hooks)
    : client_(std::move(client)), hooks_(std::move(hooks)) {}

std::shared_ptr<ControlPlane> ControlPlane::create(CorvaneServiceClient client, Hooks hooks) {
    return std::shared_ptr<ControlPlane>(new ControlPlane(std::move(client), std::move(hooks)));
}

void ControlPlane::attach(VMLibrary& library) {
    library_ = &library;
    // The library's own load, unless the assembly gave another.
    if (!hooks_.reloadLibrary)
        hooks_.reloadLibrary = [this](bool includeSnapshots) { return this->library().reloadLibrary(includeSnapshots); };
}

void ControlPlane::detach() {
    library_ = nullptr;
    for (const auto* task : {&bootstrapTask_, &watchdogTask_, &consentTask_}) task->cancel();
    serviceRefreshTask.cancel();
    eventTask.cancel();
}

VMLibrary& ControlPlane::library() const {
    // Detached: whatever was under way ends here, the model untouched.
    if (!library_) throw dispatch::cancellationError();
    return *library_;
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> ControlPlane::detached(F work) const {
    auto body = [](F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
        co_return co_await dispatch::runBlocking(std::move(fn));
    };
    auto task = dispatch::spawn(dispatch::Queue::global(), body(std::move(work)));
    auto result = co_await task.value();
    // Detached meanwhile: the model the caller holds may be gone.
    if (!library_) throw dispatch::cancellationError();
    co_return result;
}

std::function<void(std::function<void()>)> ControlPlane::bootstrapHook() {
    std::weak_ptr<ControlPlane> weak = weak_from_this();
    return [weak](std::function<void()> done) {
        auto plane = weak.lock();
        if (!plane) {
            if (done) done();
            return;
        }
        auto run = [](std::weak_ptr<ControlPlane> weakSelf, std::function<void()> then) -> asio::awaitable<void> {
            try {
                if (auto self = weakSelf.lock()) co_await self->bootstrap();
            } catch (...) {
                // The bootstrap never fails towards its callers; it ends
                // early only when its library model went away.
            }
            auto self = weakSelf.lock();
            if (self && self->library_ && then) then();
        };
        plane->bootstrapTask_ = dispatch::spawn(dispatch::Queue::main(), run(weak, std::move(done)));
    };
}

// ----- The bootstrap ------------------------------------------------------------------

asio::awaitable<void> ControlPlane::bootstrap() {
    controlPlaneLog("VMLibrary bootstrap started. GUI log: " + guiLogPath().string());
    library().setConnectionPhase(ControlPlaneConnectionPhase::connecting);

    std::weak_ptr<ControlPlane> weak = weak_from_this();
    auto watchdogBody = [](std::weak_ptr<ControlPlane> plane) -> asio::awaitable<void> {
        try {
            co_await dispatch::sleepFor(12s);
        } catch (const std::system_error&) {
        }
        if (dispatch::isCancelled()) co_return;
        auto self = plane.lock();
        if (!self || !self->library_) co_return;
        if (self->library_->connectionPhase() == ControlPlaneConnectionPhase::connecting) {
            controlPlaneLog("Control-plane handshake still pending after 12s; revealing the window anyway.");
            self->library_->setConnectionPhase(ControlPlaneConnectionPhase::unavailable);
        }
    };
    watchdogTask_ = dispatch::spawn(dispatch::Queue::main(), watchdogBody(weak));

    auto mismatch = hooks_.registeredSigningMismatch;
    auto reregister = hooks_.reregister;
    auto launch = hooks_.launchIfNeeded;
    auto prepare = [mismatch, reregister, launch] {
        bool reregistered = false;
        if (const auto reason = mismatch ? mismatch() : std::nullopt) {
            controlPlaneLog("LaunchAgent was registered for a differently signed build (" + *reason +
                            "); re-registering it before connecting.");
            reregistered = reregister && reregister();
        }
        const bool launched = launch && launch(true);
        return std::pair{reregistered, launched};
    };
    const auto [reregistered, launched] = co_await detached(std::move(prepare));
    if (reregistered) library().setReregisteredUnlaunchableService(true);
    library().setServiceIsStarting(launched);

    try {
        library().setStore(hooks_.openStore());
    } catch (const std::exception& error) {
        controlPlaneLog("Default storage location unavailable (" + hooks_.defaultLocationURL().string() +
                        "): " + error.what());
    }
    ensureStorageLocationFolders();
    co_await refreshServiceStatus(30);
    co_await waitForServiceStart();
    co_await repairUnansweringRegistration();
    co_await repairRelocatedService();
    co_await restartStaleService();

    const bool reachable = library().serviceStatus().isReachable;
    library().setServiceWasReachable(reachable);
    if (reachable && library().defaults().boolForKey(kServiceRemovedByUser).value_or(false))
        library().defaults().setBool(kServiceRemovedByUser, false);
    if (reachable && hooks_.reloadLibrary) {
        std::exception_ptr failure;
        try {
            co_await hooks_.reloadLibrary(true);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const std::string description = describe(failure);
            library().presentError(description);
            noteLibraryLoadFailure(description);
            controlPlaneLog("Initial service library load failed: " + description);
        }
    }
    library().setPresentControlPlaneSetup(!library().serviceStatus().isReachable);
    controlPlaneLog(std::string("Bootstrap status: reachable=") + (library().serviceStatus().isReachable ? "true" : "false") +
                    ", launchAgent=" + library().serviceStatus().launchAgentStatus +
                    ", xpc=" + library().serviceStatus().xpcServiceName +
                    ", setupSheet=" + (library().presentControlPlaneSetup() ? "true" : "false") + ".");
    startServiceTasks();
    if (!library().presentControlPlaneSetup()) {
        auto consent = [](std::weak_ptr<ControlPlane> plane) -> asio::awaitable<void> {
            if (auto self = plane.lock()) co_await self->checkLocalNetworkConsent();
        };
        consentTask_ = dispatch::spawn(dispatch::Queue::main(), consent(weak));
    }
    watchdogTask_.cancel();
    handshakeEnded_ = true;
    library().setConnectionPhase(library().serviceStatus().isReachable ? ControlPlaneConnectionPhase::connected
                                                               : ControlPlaneConnectionPhase::unavailable);
}

void ControlPlane::startServiceTasks() {
    std::weak_ptr<ControlPlane> weak = weak_from_this();
    serviceRefreshTask.cancel();
    serviceRefreshTask = {};
    if (hooks_.refreshAfterConnect) {
        auto body = [](std::weak_ptr<ControlPlane> plane) -> asio::awaitable<void> {
            auto self = plane.lock();
            if (!self || !self->library_) co_return;
            auto refresh = self->hooks_.refreshAfterConnect;
            self.reset();
            co_await refresh();
        };
        serviceRefreshTask = dispatch::spawn(dispatch::Queue::main(), body(weak));
    }
    if (!eventTask && hooks_.runEventLoop) {
        auto body = [](std::weak_ptr<ControlPlane> plane) -> asio::awaitable<void> {
            auto self = plane.lock();
            if (!self || !self->library_) co_return;
            auto events = self->hooks_.runEventLoop;
            self.reset();
            co_await events();
        };
        eventTask = dispatch::spawn(dispatch::Queue::main(), body(weak));
    }
}

// ----- Service status and health ---------------------------------------------------------

asio::awaitable<void> ControlPlane::refreshServiceStatus(double timeout) {
    CorvaneServiceStatus status = co_await client_.status(timeout);
    const bool reachable = status.isReachable;
    library().setServiceStatus(std::move(status));
    // Once the start-up handshake has ended, the phase follows the service:
    // a service that stopped answering no longer reads as connected, and one
    // that came back does again. It never returns to connecting, so the
    // connecting overlay stays the start-up's alone.
    if (handshakeEnded_)
        library().setConnectionPhase(reachable ? ControlPlaneConnectionPhase::connected
                                               : ControlPlaneConnectionPhase::unavailable);
    if (reachable) {
        library().setServiceIsStarting(false);
        serviceUnlaunchableSince.reset();
        library().openedLoginItemsForApproval = false;
        library().openedLoginItemsForStuck = false;
        library().runDeferredCloudImageRefresh();
    }
}

double ControlPlane::graceAfterBoot() const {
    const double uptime = hooks_.systemUptime ? hooks_.systemUptime() : 1e9;
    return uptime < 600 ? 60.0 : 15.0;
}

asio::awaitable<void> ControlPlane::waitForServiceStart() {
    if (library().serviceStatus().isReachable) {
        library().setServiceIsStarting(false);
        co_return;
    }
    const auto deadline = dispatch::now() + 120s;
    std::optional<pid_t> lastPid;
    std::optional<dispatch::TimePoint> missingSince;
    auto jobState = hooks_.jobState;
    while (!library().serviceStatus().isReachable && dispatch::now() < deadline && !dispatch::isCancelled()) {
        auto work = [jobState] { return jobState ? jobState() : JobState::notLoaded(); };
        const JobState state = co_await detached(std::move(work));
        const std::optional<pid_t> pid = state.isRunning() ? std::optional(state.pid) : std::nullopt;
        if (pid) {
            missingSince.reset();
            if (lastPid != pid)
                controlPlaneLog("CorvaneService (pid " + std::to_string(*pid) +
                                ") is running but hasn't answered yet; waiting for it to finish starting.");
            library().setServiceIsStarting(true);
            co_await pauseWhile(library_, 2s);
            co_await refreshServiceStatus(10);
        } else {
            if (lastPid)
                controlPlaneLog("CorvaneService (pid " + std::to_string(*lastPid) + ") went away before it answered.");
            if (library().serviceStatus().launchAgentStatus == "requiresApproval") {
                controlPlaneLog("CorvaneService needs approval in Login Items; not waiting for it to start.");
                library().setServiceIsStarting(false);
                co_return;
            }
            if (!missingSince) missingSince = dispatch::now();
            if (!(secondsBetween(*missingSince, dispatch::now()) < graceAfterBoot())) {
                library().setServiceIsStarting(false);
                co_return;
            }
            library().setServiceIsStarting(true);
            co_await pauseWhile(library_, 1s);
            co_await refreshServiceStatus(5);
        }
        lastPid = pid;
    }
    if (!lastPid) {
        library().setServiceIsStarting(false);
        co_return;
    }
    if (library().serviceStatus().isReachable) {
        controlPlaneLog("CorvaneService answered after starting slowly.");
        library().setServiceIsStarting(false);
        co_return;
    }
    if (dispatch::isCancelled()) {
        library().setServiceIsStarting(false);
        co_return;
    }
    controlPlaneLog("CorvaneService (pid " + std::to_string(*lastPid) + ") still hasn't answered after " +
                    durationText(120) + "; restarting it.");
    auto restart = hooks_.restart;
    auto work = [restart] { return restart && restart(); };
    if (co_await detached(std::move(work))) {
        co_await pauseWhile(library_, 1500ms);
        co_await refreshServiceStatus(30);
    }
    library().setServiceIsStarting(false);
}

asio::awaitable<void> ControlPlane::repairUnansweringRegistration() {
    if (hooks_.isTranslocated() || library().reregisteredUnlaunchableService() || library().serviceStatus().isReachable)
        co_return;
    auto installed = hooks_.isAgentInstalled;
    auto readInstalled = [installed] { return installed && installed(); };
    if (!co_await detached(std::move(readInstalled))) co_return;
    auto jobState = hooks_.jobState;
    auto readJob = [jobState] { return jobState ? jobState() : JobState::notLoaded(); };
    const JobState state = co_await detached(std::move(readJob));
    if (state.isRunning()) {
        controlPlaneLog("Control plane isn't answering, but launchd has its process (pid " + std::to_string(state.pid) +
                        "); leaving it running rather than re-registering it.");
        co_return;
    }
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

asio::awaitable<void> ControlPlane::repairRelocatedService() {
    const auto& executable = library().serviceStatus().executablePath;
    if (hooks_.isTranslocated() || library().reregisteredRelocatedService() || !executable || executable->empty())
        co_return;
    const auto bundle = hooks_.mainBundle();
    if (!bundle) co_return;
    const std::string appPath = resolvedPath(*bundle);
    const std::string servicePath = resolvedPath(*executable);
    if (servicePath.starts_with(appPath + "/")) {
        library().setDeferredRelocatedReregister(false);
        co_return;
    }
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
    const pid_t oldPid = static_cast<pid_t>(library().serviceStatus().pid.value_or(0));
    try {
        auto request = CorvaneRequest::make<RequestKind::shutdown>({});
        (void)co_await client_.send(std::move(request), 10);
    } catch (const std::exception&) {
        // The old process is waited for by its pid all the same.
    }
    if (oldPid < 1) {
        co_await pauseWhile(library_, 1s);
    } else {
        int waits = 0;
        while (hooks_.processExists(oldPid)) {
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
    if (!co_await detached(std::move(work))) {
        controlPlaneLog("Could not re-register the LaunchAgent for the moved app.");
        co_return;
    }
    co_await pauseWhile(library_, 1s);
    co_await refreshServiceStatus(30);
}

namespace {

bool isStale(const CorvaneServiceStatus& status) {
    if (status.protocolVersion && *status.protocolVersion != CorvaneProtocolCoder::protocolVersion) return true;
    return status.buildVersion && *status.buildVersion != CorvaneProtocolCoder::currentBuild();
}

}  // namespace

asio::awaitable<void> ControlPlane::restartStaleService() {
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
    if (library().serviceStatus().isReachable && isStale(library().serviceStatus()))
        library().presentError("Corvane's background service is still running an older version. Quit and reopen "
                           "Corvane to finish updating.");
}

asio::awaitable<void> ControlPlane::checkBackgroundItemState() {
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
    if (library().serviceStatus().isReachable) co_return;
    if (state.isRunning()) {
        serviceUnlaunchableSince.reset();
        if (library().controlPlaneSetupIsRepair()) library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(Phase::registering));
        co_return;
    }
    const auto since = serviceUnlaunchableSince.value_or(dispatch::now());
    serviceUnlaunchableSince = since;
    const double grace = graceAfterBoot();
    if (secondsBetween(since, dispatch::now()) < grace) {
        if (library().controlPlaneSetupIsRepair() && library().controlPlaneSetupPhase().kind == Phase::needsApproval)
            library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(Phase::registering));
        co_return;
    }
    if (!library().reregisteredUnlaunchableService()) {
        controlPlaneLog(std::string("The background item is switched on but launchd has ") +
                        (state.kind == JobState::Kind::notLoaded ? "no job" : "no process") + " for it after " +
                        durationText(grace) + ".");
        co_await repairUnansweringRegistration();
        if (library().serviceStatus().isReachable)
            serviceUnlaunchableSince.reset();
        else
            serviceUnlaunchableSince = dispatch::now();
        co_return;
    }
    presentControlPlaneRepair(Phase::stuck);
}

void ControlPlane::presentControlPlaneRepair(Phase phase) {
    const std::string cause = phase == Phase::stuck ? "is switched on but won't start" : "needs approval in Login Items";
    const std::string status = library().serviceStatus().launchAgentStatus;
    if (!library().presentControlPlaneSetup()) {
        controlPlaneLog("The background item " + cause + " (status=" + status + "); showing the setup sheet.");
        library().setControlPlaneSetupIsRepair(true);
        library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(phase));
        library().setPresentControlPlaneSetup(true);
    } else if (library().controlPlaneSetupPhase().kind != phase) {
        controlPlaneLog("The background item " + cause + " (status=" + status + ").");
        library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(phase));
    }
    library().openLoginItemsSettings();
}

asio::awaitable<std::optional<std::string>> ControlPlane::runningOperations() {
    try {
        requests::ListOperations arguments;
        const CorvaneResponse response = co_await client_.send(CorvaneRequest(arguments), 10);
        const auto list = response.decodeResult<OperationListPayload>();
        for (const auto& operation : list.operations) {
            const bool live = operation.state == "queued" || operation.state == "running" || operation.state == "cancelling";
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
        if (fs::symlink_status(path, error).type() != fs::file_type::not_found && !error) continue;
        error.clear();
        fs::create_directories(path, error);
        if (error)
            controlPlaneLog("Could not create " + path.string() + ": " +
                            std::make_error_condition(static_cast<std::errc>(error.value())).message());
        else
            controlPlaneLog("Created storage location " + path.string() + ".");
    }
    if (hooks_.refreshStorageReachability) hooks_.refreshStorageReachability();
}

void ControlPlane::noteLibraryLoadFailure(const std::string& description) {
    if (library().libraryLoaded) return;
    library().setLibraryLoadError(description);
    library().nextLibraryRetryAt = Date::now().addingSeconds(library().libraryRetryDelay);
    library().libraryRetryDelay = std::min(library().libraryRetryDelay * 2, 60.0);
}

asio::awaitable<void> ControlPlane::retryLibraryLoad() {
    if (library().libraryLoaded || !library().serviceStatus().isReachable) co_return;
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
    const double remaining = library().nextLibraryRetryAt
                                 ? (library().nextLibraryRetryAt->secondsSince1970() - Date::now().secondsSince1970())
                                 : 0.0;
    controlPlaneLog("Library still not loaded (" + description + "); trying again in " +
                    std::to_string(static_cast<long long>(std::round(remaining))) + " s.");
}

// ----- Local Network consent -------------------------------------------------------------------

asio::awaitable<void> ControlPlane::checkLocalNetworkAccess(double timeout) {
    if (library().localNetworkChecking()) co_return;
    library().setLocalNetworkChecking(true);
    const Date started = Date::now();
    const auto fresh = [&](const std::optional<LocalNetworkAccess::RunnerResult>& result) {
        return result && result->checkedAt.millisecondsSince1970() >= started.millisecondsSince1970();
    };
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
            co_await dispatch::sleepFor(1500ms);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (!library_) co_return;
    if (library().localNetworkRunner() == LocalNetworkAccess::State::unknown) {
        const auto result = hooks_.readRunnerResult();
        if (fresh(result)) library().setLocalNetworkRunner(result->state);
    }
    library().setLocalNetworkChecking(false);
}

asio::awaitable<void> ControlPlane::checkLocalNetworkConsent() {
    if (!library_) co_return;
    co_await checkLocalNetworkAccess(30);
    if (!library_) co_return;
    controlPlaneLog("Local Network consent: app " + std::string(LocalNetworkAccess::stateName(library_->localNetworkApp())) +
                    ", runner " + std::string(LocalNetworkAccess::stateName(library_->localNetworkRunner())) + ".");
}

// ----- The background service from the dashboard ----------------------------------------

asio::awaitable<void> ControlPlane::installLaunchAgent() {
    controlPlaneLog("Install LaunchAgent requested from GUI.");
    library().defaults().setBool(kServiceRemovedByUser, false);
    if (hooks_.registerAgent && hooks_.registerAgent()) {
        if (hooks_.launchIfNeeded) (void)hooks_.launchIfNeeded(true);
    } else {
        library().presentError(
            "Failed to register CorvaneService. Check System Settings > Login Items and Extensions, then try again.");
    }
    co_await refreshServiceStatus(30);
    if (library().serviceStatus().launchAgentInstalled && library().serviceStatus().isReachable) {
        if (!library().controlPlaneSetupActive() && library().presentControlPlaneSetup())
            library().setPresentControlPlaneSetup(false);
        std::exception_ptr ignored;
        try {
            if (hooks_.reloadLibrary) co_await hooks_.reloadLibrary(true);
        } catch (...) {
            ignored = std::current_exception();
        }
        if (ignored && !library_) throw dispatch::cancellationError();
    }
    const auto& status = library().serviceStatus();
    controlPlaneLog(std::string("Install LaunchAgent completed. reachable=") + (status.isReachable ? "true" : "false") +
                    ", status=" + status.launchAgentStatus + ", error=" + status.lastError.value_or("none") + ".");
    if (hooks_.registerAdminHelper) {
        auto registerHelper = hooks_.registerAdminHelper;
        dispatch::spawn(dispatch::Queue::main(), registerHelper());
    }
}

asio::awaitable<void> ControlPlane::uninstallLaunchAgent() {
    controlPlaneLog("Uninstall LaunchAgent requested from GUI.");
    if (hooks_.unregisterAgent && hooks_.unregisterAgent()) library().defaults().setBool(kServiceRemovedByUser, true);
    else library().presentError("Failed to unregister CorvaneService.");
    co_await refreshServiceStatus(30);
    library().resetControlPlaneSetup();
    if (library().defaults().boolForKey(kServiceRemovedByUser).value_or(false))
        library().setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::removed));
    library().setPresentControlPlaneSetup(true);
    controlPlaneLog("Uninstall LaunchAgent completed. status=" + library().serviceStatus().launchAgentStatus + ".");
}

void ControlPlane::revealServiceLog() {
    const fs::path log(library().serviceStatus().logPath);
    std::error_code error;
    if (hooks_.revealInFileManager) hooks_.revealInFileManager(fs::exists(log, error) ? log : log.parent_path());
}

}  // namespace corvane::app
