// The library's loads from the service: the full `library` load with its
// stale-reply rule and record conversion, and the run-state refresh.
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/foundation/control_plane_log.h"
#include "app/foundation/vm_states_reader.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/date.h"
#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "runner/runtime/vm_error.h"

namespace corvane::app {

namespace {

// Goes with the `library` request only. refreshConnection passes a 30 of its own to the status
// refresh, so a change here leaves that wait alone.
constexpr double kLibraryTimeout = 30;

// A JSON value of a reply, written back to JSON and decoded as `T`.
template <class T>
T decodeValue(const JSONValue& value)
{
    // Throws whatever the decoder throws. reloadLibrary relies on that: a bad configuration costs
    // one entry, a bad snapshot only itself.
    return decodeJSON<T>(encodeJSON(value));
}

std::string entryBeginning(const VMSummaryPayload& summary)
{
    // The parenthesis is left open on purpose: callers append the closing one with the rest of the
    // sentence, as in `) came without a config; skipped.`
    return "Library entry \"" + summary.name + "\" (" + summary.id;
}

}  // namespace

void VMLibrary::beginLibraryRefresh()
{
    // A depth rather than a flag, because loads can overlap: with two out the depth is 2, and the
    // first to end leaves 1, so the library still counts as refreshing.
    setLibraryRefreshDepth(libraryRefreshDepth_ + 1);
    setIsRefreshingLibrary(libraryRefreshDepth_ > 0);
}

void VMLibrary::endLibraryRefresh()
{
    // Held at 0, since an unmatched end that left -1 would make the next begin arrive at 0 and
    // report no refresh while one runs.
    setLibraryRefreshDepth(std::max(0, libraryRefreshDepth_ - 1));
    setIsRefreshingLibrary(libraryRefreshDepth_ > 0);
}

void VMLibrary::reloadCustomNetworks()
{
    setCustomNetworks(CustomNetworkLibrary::loadNetworks());
}

asio::awaitable<void> VMLibrary::refreshServiceStatus(double timeout)
{
    if (environment_->refreshServiceStatus) co_await environment_->refreshServiceStatus(timeout);
}

void VMLibrary::noteLibraryLoadFailure(const std::string& description)
{
    if (environment_->noteLibraryLoadFailure) environment_->noteLibraryLoadFailure(description);
}

asio::awaitable<void> VMLibrary::refreshConnection()
{
    if (!environment_->refreshServiceStatus) co_return;
    // The library may go (the application quits) while the request is out.
    const std::weak_ptr<const void> alive = lifetime_;
    // Read before the await, because the hook replaces the status and the change from unreachable
    // to reachable could not be seen afterwards.
    const bool wasReachable = serviceStatus().isReachable;
    co_await environment_->refreshServiceStatus(30);
    if (alive.expired()) co_return;
    if (serviceStatus().isReachable) {
        if (!controlPlaneSetupActive()) dismissControlPlaneSetup();
        // A load is due when the service has just begun to answer or when there is nothing to
        // show. A service that answered before, with one record here, is not asked again.
        if (!wasReachable || records().empty()) {
            if (environment_->ensureStorageLocationFolders) environment_->ensureStorageLocationFolders();
            try {
                co_await reloadLibrary(true);
            } catch (const std::system_error& error) {
                // Cancellation has to reach the caller. Other system errors end here like the
                // failures below. This handler must stand first, as std::system_error is itself a
                // std::exception.
                if (dispatch::isCancellation(error)) throw;
            } catch (const std::exception&) {
                // A failed load keeps the library as it was; the refresh loop
                // tries again.
            }
            // reloadLibrary returns normally when the library went during its request, so a normal
            // return doesn't prove that the members may still be touched.
            if (alive.expired()) co_return;
        }
    }
    setServiceWasReachable(serviceStatus().isReachable);
}

asio::awaitable<void> VMLibrary::reloadLibrary(bool includeSnapshots)
{
    beginLibraryRefresh();
    // Numbered before the request goes out, so the numbers follow the order of asking and not the
    // order in which replies come.
    const std::uint64_t generation = ++reloadRequestGeneration;

    // The library may go while the request is out: the reply then finds
    // nothing to apply, and the request runs on a client of its own.
    const std::weak_ptr<const void> alive = lifetime_;
    const CorvaneServiceClient client = service_->client_;
    CorvaneResponse response;
    try {
        auto request = CorvaneRequest::make<RequestKind::library>({.includeSnapshots = includeSnapshots});
        response = co_await client.send(
            std::move(request), kLibraryTimeout);
    } catch (...) {
        // With the library gone the error is dropped too: ending the refresh would write into a
        // freed object.
        if (alive.expired()) co_return;
        endLibraryRefresh();
        throw;
    }
    if (alive.expired()) co_return;

    // If loads 1 and 2 are out and 2 is answered first, the applied number is 2. Reply 1 then
    // finds 2 >= 1 and is dropped, and its caller sees an ordinary return.
    if (reloadAppliedGeneration >= generation) {
        controlPlaneLog("Discarded stale library reply (generation " + std::to_string(generation) +
                        " \u2264 " + std::to_string(reloadAppliedGeneration) + ").");
        endLibraryRefresh();
        co_return;
    }
    // Set before the reply is decoded, so a refused or unreadable reply also counts as applied and
    // an older one that comes later can't replace the records.
    reloadAppliedGeneration = generation;

    // Taken when the reply is here, not when the request left, so it has the snapshots the records
    // hold now.
    std::map<UUID, std::vector<runtime::Snapshot>> previousSnapshots;
    if (!includeSnapshots)
        for (const auto& record : records_) previousSnapshots.try_emplace(record.id(), record.snapshots);

    LibraryPayload payload;
    try {
        // A refusal by the service surfaces here as well. Nothing but the generation has been
        // written yet, so the records stay as they were.
        payload = response.decodeResult<LibraryPayload>();
    } catch (const std::exception& failure) {
        endLibraryRefresh();
        throw runtime::VMError::serviceFailed(failure.what());
    }

    controlPlaneLog("Loaded service library snapshot in " + std::to_string(payload.durationMS) + "ms.");
    if (!payload.loadErrors.empty()) {
        std::string paths;
        // At most three paths are named while the count below covers all: five errors give "5" and
        // three paths.
        for (std::size_t index = 0; index < payload.loadErrors.size() && index < 3; ++index) {
            const auto& issue = payload.loadErrors[index];
            if (index > 0) paths += ", ";
            paths += issue.configPath.value_or(issue.bundlePath);
        }
        controlPlaneLog("Service skipped " + std::to_string(payload.loadErrors.size()) +
                        " invalid VM config(s): " + paths);
    }

    RecordList converted;
    // Starts with the service's own issues, and entries that can't be used here are added after
    // them in reply order.
    std::vector<LibraryLoadIssuePayload> issues = payload.loadErrors;
    for (const auto& summary : payload.vms) {
        if (!summary.config) {
            controlPlaneLog(entryBeginning(summary) + ") came without a config; skipped.");
            issues.push_back({summary.bundlePath, std::nullopt,
                              "The service listed this item without its configuration."});
            continue;
        }
        LibraryRecord record;
        try {
            record.config = decodeValue<VMConfig>(*summary.config);
        } catch (const DecodingError& failure) {
            controlPlaneLog(entryBeginning(summary) + ") couldn't be decoded; skipped: " + failure.what());
            issues.push_back({summary.bundlePath, std::nullopt,
                              "Corvane couldn't read this item's configuration as the service sent it: " +
                                  failure.description()});
            continue;
        } catch (const std::exception& failure) {
            controlPlaneLog(entryBeginning(summary) + ") couldn't be decoded; skipped: " + failure.what());
            issues.push_back({summary.bundlePath, std::nullopt,
                              std::string("Corvane couldn't read this item's configuration as the service "
                                          "sent it: ") + failure.what()});
            continue;
        }
        // A state text that isn't known is taken as stopped, so the VM still appears in the list.
        record.state = runtime::runtimeStateFromText(summary.state).value_or(runtime::VMRuntimeState::stopped);
        if (includeSnapshots) {
            for (const auto& element : summary.snapshots.value_or(std::vector<JSONValue>{})) {
                // An unreadable snapshot is left out without a log line or issue. The VM and its
                // other snapshots stay.
                try {
                    record.snapshots.push_back(decodeValue<runtime::Snapshot>(element));
                } catch (const std::exception&) {
                }
            }
        } else if (const auto found = previousSnapshots.find(record.id()); found != previousSnapshots.end()) {
            // The reply was asked for without snapshots, so the list from before is carried over.
            // A VM new to the library has none and starts empty.
            record.snapshots = found->second;
        }
        if (summary.runner) {
            record.runnerPID = summary.runner->pid;
            record.runnerStartedAt = runnerStartDate(summary.runner->startedAt);
            record.runnerVersion = summary.runner->version;
            record.runnerNetworkNote = summary.runner->networkNote;
            record.runnerBootNote = summary.runner->bootNote;
        }
        record.bundlePath = summary.bundlePath;
        record.provisioning = summary.provisioning;
        record.autoForwards = summary.autoForwards.value_or(std::vector<AutoPortForward>{});
        record.restoreFailure = summary.restoreFailure;
        record.diskLayers = summary.diskLayers;
        record.reclaimableLayerBytes = summary.reclaimableLayerBytes;
        converted.push_back(std::move(record));
    }

    // All entries were converted before this first write, and no co_await follows the reply, so no
    // other coroutine on this thread sees a half-applied load. A VM the reply leaves out is gone
    // from here on.
    setRecords(std::move(converted));
    setLoadIssues(std::move(issues));
    libraryLoaded = true;
    setLibraryLoadError(std::nullopt);
    nextLibraryRetryAt.reset();
    libraryRetryDelay = 5.0;
    // Needs the new records in place, as do the guest network and selection checks below.
    reconcileOrders();
    if (environment_->decorateBundleIcons) environment_->decorateBundleIcons();

    // Keeps a network only if its VM is still listed and in a live state: a running VM keeps it, a
    // suspended or vanished one loses it.
    std::map<UUID, VMGuestNetworkPayload> kept;
    for (const auto& [id, network] : service_->guestNetworks_) {
        const auto owner = record(id);
        if (owner && isLiveRunState(owner->state)) kept.emplace(id, network);
    }
    setGuestNetworks(std::move(kept));

    if (selectedVMID_) {
        const auto selected = record(*selectedVMID_);
        // A VM that has become a template loses its place as the selected VM. The check below is
        // the mirror of this one.
        if (!selected || selected->config.isTemplate) setSelectedVMID(std::nullopt);
    }
    if (selectedTemplateID_) {
        const auto selected = record(*selectedTemplateID_);
        if (!selected || !selected->config.isTemplate) setSelectedTemplateID(std::nullopt);
    }

    reloadCustomNetworks();
    if (environment_->reconcileCloudImageTemplates) environment_->reconcileCloudImageTemplates();
    endLibraryRefresh();
}

asio::awaitable<void> VMLibrary::refreshVMStates()
{
    if (records_.empty()) co_return;
    // The library may go (the application quits) while the request is out:
    // the states that come after it are written nowhere.
    const std::weak_ptr<const void> alive = lifetime_;
    std::map<UUID, runtime::VMRuntimeState> states;
    try {
        // Made at first use and then shared with refreshVMStatesOnce.
        if (!statesReader_) statesReader_ = std::make_shared<VMStatesReader>();
        states = co_await service_->client_.vmStates(statesReader_);
    } catch (const std::exception&) {
        co_return;
    }
    if (alive.expired()) co_return;
    applyVMStates(states);
}

asio::awaitable<std::optional<std::string>> VMLibrary::refreshVMStatesOnce()
{
    // The caller gets a message only for a connection error. An empty library, a library that
    // went, any other failure and success all give nullopt, so nullopt doesn't prove that states
    // were written.
    if (records_.empty()) co_return std::nullopt;
    const std::weak_ptr<const void> alive = lifetime_;
    std::map<UUID, runtime::VMRuntimeState> states;
    std::exception_ptr failure;
    try {
        if (!statesReader_) statesReader_ = std::make_shared<VMStatesReader>();
        states = co_await service_->client_.vmStatesOnce(statesReader_);
    } catch (const std::exception&) {
        // Kept for later, so that the lifetime check below comes first on the failing path too.
        failure = std::current_exception();
    }
    if (alive.expired()) co_return std::nullopt;
    if (failure) {
        if (!CorvaneServiceClient::isConnectionError(failure)) co_return std::nullopt;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            co_return std::string(error.what());
        }
    }
    applyVMStates(states);
    co_return std::nullopt;
}

void VMLibrary::applyVMStates(const std::map<UUID, runtime::VMRuntimeState>& states)
{
    // Every state the reply names is written in one pass, and the observers
    // hear of them once: a notice for each record, each sending every
    // observer over all the records (the menus, the sidebar's count, the VM
    // list), made a refresh of 10,000 VMs a hundred million steps, every 5 s.
    // The notice comes even when no state changed, as one for each did.
    // Only a record whose state changed can raise the post-install prompt.
    struct Changed {
        std::shared_ptr<const LibraryRecord> record;  // held past the notice, whose observers may replace the list
        runtime::VMRuntimeState old;
    };
    std::vector<Changed> changed;
    bool written = false;
    for (std::size_t index = 0; index < records_.size(); ++index) {
        const auto found = states.find(records_[index].id());
        // A record the reply doesn't name keeps its state, and an id the library doesn't know is
        // never looked at.
        if (found == states.end()) continue;
        written = true;
        const auto old = records_[index].state;
        if (old == found->second) continue;
        records_.edit(index).state = found->second;
        // Taken after the edit, so the held record carries the new state that the prompt check
        // reads below.
        changed.push_back({records_.shared(index), old});
    }
    if (!written) return;
    notifyRecords(!changed.empty());
    for (const auto& [record, old] : changed) promptAfterFirstRun(*record, old, record->state);
}

asio::awaitable<void> VMLibrary::refreshVMStatesMerged()
{
    // Later callers only leave a mark and return at once, without waiting for the states. However
    // many ask during one request, the mark stands for one more round.
    if (stateRefreshRunning_) {
        stateRefreshAgain_ = true;
        co_return;
    }
    stateRefreshRunning_ = true;
    const std::weak_ptr<const void> alive = lifetime_;
    try {
        do {
            // Cleared before the request. Cleared after it, a mark set while the request was out
            // would be lost.
            stateRefreshAgain_ = false;
            co_await refreshVMStates();
            // Must come before the loop condition, which reads a member.
            if (alive.expired()) co_return;
        } while (stateRefreshAgain_);
    } catch (...) {
        // Left set, this flag would make every later call return without asking the service.
        if (!alive.expired()) stateRefreshRunning_ = false;
        throw;
    }
    stateRefreshRunning_ = false;
}

}  // namespace corvane::app
