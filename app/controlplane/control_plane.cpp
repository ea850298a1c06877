#include "app/controlplane/control_plane.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "app/controlplane/control_plane_internal.h"
#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/foundation/local_network_access.h"
#include "app/foundation/relocation_guard.h"
#include "app/foundation/signing_identity.h"
#include "app/library/vm_library.h"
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

namespace control_plane_detail {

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

}  // namespace control_plane_detail

using namespace control_plane_detail;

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
    applyServiceStatus(co_await client_.status(timeout));
}

asio::awaitable<bool> ControlPlane::refreshServiceStatusInPass(double timeout) {
    // The retries of one request take 6 s and more: the status row would stay
    // green through them, and a service back within them would never read as
    // having been away.
    CorvaneServiceStatus status = co_await client_.statusOnce(timeout);
    const bool answered = status.isReachable;
    applyServiceStatus(std::move(status));
    if (!answered) applyServiceStatus(co_await client_.status(timeout));
    co_return answered;
}

void ControlPlane::showServiceUnreachable(const std::string& description) {
    if (!library().serviceStatus().isReachable) return;
    controlPlaneLog("CorvaneService didn't answer: " + description);
    applyServiceStatus(client_.localStatus(description));
}

void ControlPlane::applyServiceStatus(CorvaneServiceStatus status) {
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
            // Nothing registered: launchd has no job that could start the
            // service, and only the setup registers one. Passes every second
            // until the grace ends would only keep the overlay up, each
            // starting launchctl and trying the socket again.
            if (library().serviceStatus().launchAgentStatus == "notRegistered") {
                controlPlaneLog("CorvaneService isn't registered; not waiting for it to start.");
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

}  // namespace corvane::app
