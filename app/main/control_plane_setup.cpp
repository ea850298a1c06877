#include "app/main/control_plane_setup.h"

#include <chrono>
#include <exception>
#include <string>

#include "app/controlplane/control_plane.h"
#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "platform/foundation/user_defaults.h"

namespace corvane::app {

namespace {

using Phase = ControlPlaneSetupPhase::Kind;
using namespace std::chrono_literals;

constexpr auto kPause = 1500ms;
constexpr int kHelperReadings = 20;

void setPhase(VMLibrary& library, Phase phase)
{
    library.setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(phase));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F work)
{
    co_return co_await dispatch::runBlocking(std::move(work));
}

double secondsSince(dispatch::TimePoint start)
{
    return std::chrono::duration<double>(dispatch::now() - start).count();
}

}  // namespace

std::shared_ptr<ControlPlaneSetup> ControlPlaneSetup::create(std::weak_ptr<ControlPlane> plane,
                                                             std::shared_ptr<LibraryCell> cell, Hooks hooks)
{
    return std::shared_ptr<ControlPlaneSetup>(new ControlPlaneSetup(std::move(plane), std::move(cell), std::move(hooks)));
}

ControlPlaneSetup::ControlPlaneSetup(std::weak_ptr<ControlPlane> plane, std::shared_ptr<LibraryCell> cell, Hooks hooks)
    : plane_(std::move(plane)), cell_(std::move(cell)), hooks_(std::move(hooks))
{
}

void ControlPlaneSetup::begin()
{
    VMLibrary* library = cell_->library;
    if (!library || library->controlPlaneSetupIsRepair()) return;
    library->setControlPlaneSetupActive(true);
    if (library->defaults().boolForKey(kServiceRemovedByUserKey).value_or(false)) {
        setPhase(*library, Phase::removed);
        return;
    }
    if (task_) return;
    const UUID run = UUID::random();
    library->setControlPlaneSetupRun(run);
    std::weak_ptr<ControlPlaneSetup> weak = weak_from_this();
    auto body = [](std::weak_ptr<ControlPlaneSetup> setup, UUID run) -> asio::awaitable<void> {
        if (auto self = setup.lock()) co_await self->perform(run);
    };
    task_ = dispatch::spawn(dispatch::Queue::main(), body(weak, run));
    library->cancelControlPlaneSetupTask = [weak] {
        if (auto self = weak.lock()) {
            self->task_.cancel();
            self->task_ = {};
        }
    };
}

void ControlPlaneSetup::retry(bool force)
{
    std::weak_ptr<ControlPlaneSetup> weak = weak_from_this();
    auto body = [](std::weak_ptr<ControlPlaneSetup> setup, bool force) -> asio::awaitable<void> {
        if (auto self = setup.lock()) co_await self->runOnce(force);
    };
    dispatch::spawn(dispatch::Queue::main(), body(weak, force));
}

asio::awaitable<void> ControlPlaneSetup::refreshConnection()
{
    if (VMLibrary* library = cell_->library) co_await library->refreshConnection();
}

asio::awaitable<void> ControlPlaneSetup::perform(UUID run)
{
    const auto finish = [this, run] {
        VMLibrary* library = cell_->library;
        if (library && library->controlPlaneSetupRun() == run && task_) {
            task_ = {};
            library->cancelControlPlaneSetupTask = nullptr;
        }
    };
    try {
        if (!cell_->library) {
            finish();
            co_return;
        }
        co_await runOnce(false);
        const auto uptime = hooks_.systemUptime ? hooks_.systemUptime() : 10000.0;
        const double deadline = uptime < 600 ? 60 : 20;
        auto start = dispatch::now();
        const auto answering = [this] { return cell_->library && cell_->library->serviceStatus().isReachable; };
        while (!dispatch::isCancelled() && !answering()) {
            co_await dispatch::sleepFor(kPause);
            co_await refreshConnection();
            VMLibrary* library = cell_->library;
            if (!library) throw dispatch::cancellationError();
            if (answering()) break;
            const auto& status = library->serviceStatus().launchAgentStatus;
            if (status == "requiresApproval") {
                setPhase(*library, Phase::needsApproval);
            } else if (status == "enabled") {
                if (library->controlPlaneSetupPhase().kind == Phase::needsApproval) {
                    setPhase(*library, Phase::registering);
                    start = dispatch::now();
                }
                if (secondsSince(start) >= deadline && library->controlPlaneSetupPhase().kind == Phase::registering) {
                    auto jobState = hooks_.jobState;
                    auto read = [jobState] { return jobState ? jobState() : ControlServiceLauncher::LaunchdJobState::notLoaded(); };
                    const auto state = co_await blocking(std::move(read));
                    if (!cell_->library) throw dispatch::cancellationError();
                    if (!state.isRunning()) {
                        controlPlaneLog("Setup: the background item is switched on but launchd has no process for it "
                                        "after " + durationText(deadline) + "; asking for it to be switched off and on.");
                        setPhase(*library, Phase::stuck);
                    }
                }
            }
            library->openLoginItemsSettings();
        }

        for (int reading = 0; reading < kHelperReadings; ++reading) {
            const auto status = hooks_.helperStatus ? hooks_.helperStatus() : launchd::ServiceStatus::notFound;
            if (status == launchd::ServiceStatus::requiresApproval) co_await dispatch::sleepFor(kPause);
        }
        if (!cell_->library) throw dispatch::cancellationError();
        if (hooks_.helperStatus && hooks_.helperStatus() == launchd::ServiceStatus::enabled &&
            hooks_.installCLILinkIfNeeded)
            co_await hooks_.installCLILinkIfNeeded();
        VMLibrary* library = cell_->library;
        if (!library) throw dispatch::cancellationError();
        setPhase(*library, Phase::ready);
        if (auto plane = plane_.lock()) co_await plane->checkLocalNetworkAccess(90);
        library = cell_->library;
        if (library)
            controlPlaneLog("Setup: Local Network consent app " +
                            std::string(LocalNetworkAccess::stateName(library->localNetworkApp())) + ", runner " +
                            std::string(LocalNetworkAccess::stateName(library->localNetworkRunner())) + ".");
    } catch (const std::system_error& error) {
        if (!dispatch::isCancellation(error)) {
            finish();
            throw;
        }
    }
    finish();
}

asio::awaitable<void> ControlPlaneSetup::runOnce(bool force)
{
    VMLibrary* library = cell_->library;
    auto plane = plane_.lock();
    if (!library || !plane) co_return;
    setPhase(*library, Phase::registering);
    plane->serviceUnlaunchableSince.reset();
    controlPlaneLog("Onboarding: attempting automatic LaunchAgent registration.");
    co_await plane->refreshServiceStatus(30);
    if (!cell_->library) co_return;

    bool reregister = false;
    if (!library->serviceStatus().isReachable) {
        auto installed = hooks_.isAgentInstalled;
        auto work = [installed] { return installed && installed(); };
        const bool isInstalled = co_await blocking(std::move(work));
        if (!cell_->library) co_return;
        if (isInstalled) {
            const char* const again =
                "Onboarding: background item registered but not answering; re-registering it for this copy.";
            if (force) {
                library->setReregisteredUnlaunchableService(true);
                controlPlaneLog(again);
                reregister = true;
            } else if (library->reregisteredUnlaunchableService()) {
                controlPlaneLog("Onboarding: background item registered but not answering, and already "
                                "re-registered on this launch; not re-registering it again.");
            } else {
                auto jobState = hooks_.jobState;
                auto read = [jobState] { return jobState ? jobState() : ControlServiceLauncher::LaunchdJobState::notLoaded(); };
                const auto state = co_await blocking(std::move(read));
                if (!cell_->library) co_return;
                if (state.isRunning()) {
                    controlPlaneLog("Onboarding: background item registered and its process (pid " +
                                    std::to_string(state.pid) +
                                    ") is running but not answering yet; waiting for it instead of re-registering.");
                } else if (!library->reregisteredUnlaunchableService()) {
                    library->setReregisteredUnlaunchableService(true);
                    controlPlaneLog(again);
                    reregister = true;
                }
            }
        }
    }

    auto hooks = hooks_;
    auto registration = [hooks, reregister] {
        const bool done = reregister ? (hooks.reregister && hooks.reregister())
                                     : (hooks.registerAgent && hooks.registerAgent());
        if (done && hooks.launchIfNeeded) hooks.launchIfNeeded(true);
        return done;
    };
    const bool registered = co_await blocking(std::move(registration));
    if (!cell_->library) co_return;
    co_await plane->refreshServiceStatus(30);
    if (hooks_.registerAdminHelper) co_await hooks_.registerAdminHelper();
    if (!cell_->library) co_return;

    const auto& status = library->serviceStatus();
    if (status.isReachable) {
        setPhase(*library, Phase::ready);
        library->setServiceWasReachable(true);
        plane->ensureStorageLocationFolders();
        try {
            co_await library->reloadLibrary(true);
        } catch (const std::system_error& error) {
            if (dispatch::isCancellation(error)) throw;
        } catch (const std::exception&) {
        }
        if (!cell_->library) co_return;
        controlPlaneLog("Onboarding: service reachable, no user action needed.");
        if (library->controlPlaneSetupIsRepair()) library->dismissControlPlaneSetup();
    } else if (status.launchAgentStatus == "requiresApproval") {
        setPhase(*library, Phase::needsApproval);
        controlPlaneLog("Onboarding: macOS requires approval for the background item.");
        library->openLoginItemsSettings();
    } else if (registered) {
        setPhase(*library, Phase::registering);
        controlPlaneLog("Onboarding: registered, waiting for the service to come up.");
    } else {
        library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::failed(
            status.lastError.value_or("Corvane couldn't register its background service.")));
        controlPlaneLog("Onboarding: registration failed \u2014 " + status.lastError.value_or("unknown error") + ".");
    }
}

}  // namespace corvane::app
