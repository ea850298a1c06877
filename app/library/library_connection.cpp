// The library's state of the service connection, the agreement gate, the
// setup sheet and the Local Network consent, and the one bootstrap.
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"

#include "platform/foundation/user_defaults.h"
#include "runner/runtime/vm_store.h"

namespace corvane::app {

// ---- Service connection ----------------------------------------------------------

void VMLibrary::setCustomNetworks(std::vector<CustomNetworkConfig> value)
{
    assign(customNetworks_, std::move(value), Field::customNetworks);
}

void VMLibrary::setGuestNetworks(std::map<UUID, VMGuestNetworkPayload> value)
{
    // The value is kept in the service object, while observers are told through this library's
    // field.
    assign(service_->guestNetworks_, std::move(value), Field::guestNetworks);
}

void VMLibrary::setServiceStatus(CorvaneServiceStatus value)
{
    // The service numbers its state events from its own start; a new service
    // instance (another pid or start time) starts the ordering afresh, so a
    // service started under a clock set back is not ignored.
    if (value.isReachable) {
        // The pid alone isn't enough, because the system can hand the same one out again; pid 410
        // with a later start time is a different instance.
        const auto instance = std::make_pair(value.pid, value.startedAt);
        // The first reachable status has nothing to compare with and clears nothing. An
        // unreachable status skips this block, so the known instance survives an outage, and the
        // same service coming back keeps its ordering.
        if (serviceInstance_ && *serviceInstance_ != instance && !latestVMStateEventSequence_.empty())
            clearLatestVMStateEventSequences();
        serviceInstance_ = instance;
    }
    // Comes last because it moves the value, whose pid and start time are read above. Observers of
    // the status then also find the old sequences already cleared.
    assign(service_->serviceStatus_, std::move(value), Field::serviceStatus);
}

void VMLibrary::setLocalNetworkApp(LocalNetworkAccess::State value)
{
    assign(localNetworkApp_, value, Field::localNetworkApp);
}
void VMLibrary::setLocalNetworkRunner(LocalNetworkAccess::State value)
{
    assign(localNetworkRunner_, value, Field::localNetworkRunner);
}
void VMLibrary::setLocalNetworkChecking(bool value) { assign(localNetworkChecking_, value, Field::localNetworkChecking); }

void VMLibrary::setConnectionPhase(ControlPlaneConnectionPhase value)
{
    assign(connectionPhase_, value, Field::connectionPhase);
}
void VMLibrary::setServiceIsStarting(bool value) { assign(serviceIsStarting_, value, Field::serviceIsStarting); }
void VMLibrary::setServiceWasReachable(bool value) { assign(serviceWasReachable_, value, Field::serviceWasReachable); }
void VMLibrary::setStore(std::shared_ptr<runtime::VMStore> value) { assign(store_, std::move(value), Field::store); }

void VMLibrary::setLatestVMStateEventSequence(const UUID& id, std::uint64_t sequence)
{
    // Stores the number as given, without comparing it to the one held, and notifies on each call.
    // Deciding whether an event is newer is up to the caller.
    latestVMStateEventSequence_[id] = sequence;
    observers_.notify(Field::latestVMStateEventSequence);
}

void VMLibrary::clearLatestVMStateEventSequences()
{
    // Notifies even when the map was already empty, which is why setServiceStatus checks for that
    // first.
    latestVMStateEventSequence_.clear();
    observers_.notify(Field::latestVMStateEventSequence);
}

// ---- Start-up, agreement and setup ---------------------------------------------

void VMLibrary::setNeedsEULAAcceptance(bool value) { assign(needsEULAAcceptance_, value, Field::needsEULAAcceptance); }
void VMLibrary::setLaunchGateCleared(bool value) { assign(launchGateCleared_, value, Field::launchGateCleared); }
void VMLibrary::setRestartedStaleService(bool value)
{
    assign(restartedStaleService_, value, Field::restartedStaleService);
}
void VMLibrary::setDeferredStaleRestart(bool value) { assign(deferredStaleRestart_, value, Field::deferredStaleRestart); }
void VMLibrary::setReregisteredUnlaunchableService(bool value)
{
    assign(reregisteredUnlaunchableService_, value, Field::reregisteredUnlaunchableService);
}
void VMLibrary::setReregisteredRelocatedService(bool value)
{
    assign(reregisteredRelocatedService_, value, Field::reregisteredRelocatedService);
}
void VMLibrary::setDeferredRelocatedReregister(bool value)
{
    assign(deferredRelocatedReregister_, value, Field::deferredRelocatedReregister);
}
void VMLibrary::setPresentControlPlaneSetup(bool value)
{
    assign(presentControlPlaneSetup_, value, Field::presentControlPlaneSetup);
}
void VMLibrary::setControlPlaneSetupActive(bool value)
{
    assign(controlPlaneSetupActive_, value, Field::controlPlaneSetupActive);
}
void VMLibrary::setControlPlaneSetupIsRepair(bool value)
{
    assign(controlPlaneSetupIsRepair_, value, Field::controlPlaneSetupIsRepair);
}
void VMLibrary::setControlPlaneSetupPhase(ControlPlaneSetupPhase value)
{
    assign(controlPlaneSetupPhase_, std::move(value), Field::controlPlaneSetupPhase);
}
void VMLibrary::setControlPlaneSetupRun(UUID value) { assign(controlPlaneSetupRun_, value, Field::controlPlaneSetupRun); }
void VMLibrary::setAdminHelperWasEnabled(bool value)
{
    assign(adminHelperWasEnabled_, value, Field::adminHelperWasEnabled);
}

// Puts the setup back to its starting phase under a new run id. Whether the sheet is shown or
// active is left as it is; dismissControlPlaneSetup handles that.
void VMLibrary::resetControlPlaneSetup()
{
    if (cancelControlPlaneSetupTask) {
        // The member is emptied before the call, so a cancel that leads back here finds nothing to
        // cancel a second time. The explicit nullptr is needed because a moved-from std::function
        // may still hold something.
        auto cancel = std::move(cancelControlPlaneSetupTask);
        cancelControlPlaneSetupTask = nullptr;
        cancel();
    }
    // A fresh id lets work begun under the earlier one be told apart from the current run.
    setControlPlaneSetupRun(UUID::random());
    setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering));
    setControlPlaneSetupIsRepair(false);
}

// Only lowers the flags: the phase, the run id and a pending cancel function stay untouched, so
// this doesn't stop a running setup.
void VMLibrary::dismissControlPlaneSetup()
{
    setControlPlaneSetupActive(false);
    setControlPlaneSetupIsRepair(false);
    setPresentControlPlaneSetup(false);
}

void VMLibrary::openLoginItemsSettings()
{
    if (!presentControlPlaneSetup_ || !controlPlaneSetupOnScreen) return;
    // A missing callback counts as not active, so nothing opens then.
    if (!environment_->isApplicationActive || !environment_->isApplicationActive()) return;
    // Opens the settings at most once per flag. The flag is set before the callbacks run, so a
    // nested call can't open them again. The two phases have separate flags: having opened for the
    // approval doesn't use up the opening for a stuck item.
    const auto open = [&](bool& opened, std::string_view line) {
        if (opened) return;
        opened = true;
        if (environment_->log) environment_->log(line);
        if (environment_->openLoginItems) environment_->openLoginItems();
    };
    switch (controlPlaneSetupPhase_.kind) {
    case ControlPlaneSetupPhase::Kind::stuck:
        open(openedLoginItemsForStuck, "Opening Login Items: the background item is switched on but won't start.");
        break;
    case ControlPlaneSetupPhase::Kind::needsApproval:
        open(openedLoginItemsForApproval, "Opening Login Items: the background item needs approval.");
        break;
    default: break;
    }
}

// Runs the bootstrap once, however many callers ask. Three calls made while it is running lead to
// one run and three callbacks, in the order of the calls; a call after the end gets its callback
// at once.
void VMLibrary::bootstrapIfNeeded(std::function<void()> then)
{
    if (bootstrapEnded_) {
        if (then) then();
        return;
    }
    // Queued before the started check, so the caller that starts the bootstrap is served too, even
    // if the bootstrap finishes before it returns.
    if (then) bootstrapWaiters_.push_back(std::move(then));
    if (bootstrapStarted_) return;
    bootstrapStarted_ = true;
    // Captures this, so the library has to be alive when the bootstrap reports its end.
    const auto finish = [this] {
        bootstrapEnded_ = true;
        // The list is moved out first, so a waiter that calls bootstrapIfNeeded can't change the
        // vector being walked. Its own callback runs immediately, since the end is already
        // recorded.
        auto waiters = std::move(bootstrapWaiters_);
        bootstrapWaiters_.clear();
        for (auto& waiter : waiters) waiter();
    };
    if (environment_->bootstrap) environment_->bootstrap(finish);
    else finish();
}

void VMLibrary::declineEULA()
{
    setNeedsEULAAcceptance(true);
    // The callbacks are copied so that the delayed calls below hold their own and don't need the
    // library to exist any more.
    auto terminate = environment_->terminate;
    auto exitProcess = environment_->exitProcess;
    if (environment_->after) {
        environment_->after(0, [terminate] {
            if (terminate) terminate();
        });
        // Runs after the orderly termination has had its chance, and ends the process if it is
        // still there.
        environment_->after(0.4, [exitProcess] {
            if (exitProcess) exitProcess(0);
        });
        return;
    }
    // Without a timer both run directly, one after the other, with no time between them.
    if (terminate) terminate();
    if (exitProcess) exitProcess(0);
}

}  // namespace corvane::app
