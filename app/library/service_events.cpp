// The library's handling of the service's events, one at a time by kind.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/foundation/event_subscriber.h"
#include "app/library/operation_progress.h"
#include "app/library/task_center.h"
#include "app/library/task_record.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"

namespace corvane::app {

namespace {

constexpr double kStateRefreshDelay = 0.75;
// How long a completed transfer stays in the list before it is taken out.
constexpr double kFinishedTransferRemovalDelay = 0.9;

// Missing text and text that isn't a UUID both give none, so callers handle a malformed id like an
// absent one.
std::optional<UUID> uuidOf(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    return UUID::parse(*text);
}

// True when the primary interface or one of the additional ones is in vmnet mode.
bool usesCustomNetwork(const VMConfig& config)
{
    if (config.primaryNetworkMode == NICConfig::Mode::vmnet) return true;
    return std::any_of(config.additionalNICs.begin(), config.additionalNICs.end(),
                       [](const NICConfig& nic) { return nic.mode == NICConfig::Mode::vmnet; });
}

// A missing detail and one that doesn't decode both give none. The exception stops here, so one
// bad payload can't end the event loop.
template <class T>
std::optional<T> decodeDetail(const std::optional<std::string>& detail)
{
    if (!detail) return std::nullopt;
    try {
        return decodeJSON<T>(*detail);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Searches from the back, so the entry latest in the list wins if two carry the same external id.
// An absent id returns at once and so can't match an entry whose own is empty.
std::shared_ptr<VMOperationProgress> VMLibrary::operationProgress(const std::optional<UUID>& operationID) const
{
    if (!operationID) return nullptr;
    for (auto entry = activeOperations_.rbegin(); entry != activeOperations_.rend(); ++entry)
        if ((*entry)->externalID() == operationID) return *entry;
    return nullptr;
}

// A VM that isn't in the library is ignored. The old state is copied before the edit, because both
// the notice and the first-run prompt depend on the step from old to new.
void VMLibrary::setRecordState(UUID vmID, runtime::VMRuntimeState state)
{
    const auto index = recordIndex(vmID);
    if (!index) return;
    const auto old = records_[*index].state;
    // An unchanged state keeps the record (and every row holding it).
    if (old != state) records_.edit(*index).state = state;
    // Held past the notice, whose observers may replace the list.
    const auto held = records_.shared(*index);
    // Sent even when the state is the same, with the flag telling whether it changed.
    notifyRecords(old != state);
    promptAfterFirstRun(*held, old, state);
}

void VMLibrary::promptAfterFirstRun(const LibraryRecord& record, runtime::VMRuntimeState old,
                                    runtime::VMRuntimeState state)
{
    const auto& config = record.config;
    // Takes the direct step from running to stopped, for a guest other than macOS that has an
    // installer and isn't yet marked as booted.
    if (old == runtime::VMRuntimeState::running && state == runtime::VMRuntimeState::stopped &&
        !config.hasBootedOnce && config.os != OSKind::macOS && config.installerPath) {
        setPostInstallPrompt(PostInstallPrompt{record.id(), config.name, *config.installerPath});
        // The record's own flag isn't touched here; the condition above holds until the record
        // carries hasBootedOnce.
        if (environment_->markBootedOnce) environment_->markBootedOnce(record.id());
    }
}

// Works out the four runner fields first and edits the record only if one differs. An event with a
// pid replaces all four; one without a pid clears them if the state is not live, and otherwise
// leaves them as they are.
void VMLibrary::setRecordRunner(const UUID& vmID, runtime::VMRuntimeState state, const ServiceEvent& event)
{
    if (const auto found = recordIndex(vmID)) {
        const std::size_t index = *found;
        const auto& current = records_[index];
        auto pid = current.runnerPID;
        auto startedAt = current.runnerStartedAt;
        auto version = current.runnerVersion;
        auto bootNote = current.runnerBootNote;
        if (event.runnerPID) {
            // The event describes the runner as a whole: a start date or version it lacks replaces
            // the old one, so nothing of an earlier runner stays beside the new pid.
            pid = event.runnerPID;
            startedAt = runnerStartDate(event.runnerStartedAt);
            version = event.runnerVersion;
            // The runner's record as it is now: its note comes and goes.
            bootNote = event.runnerBootNote;
        } else if (!isLiveRunState(state)) {
            pid.reset();
            startedAt.reset();
            version.reset();
            bootNote.reset();
        }
        // Repeated reports of the same runner end here, without an edit or a notice. The
        // comparison has to come before the edit, which changes the record that `current` refers
        // to.
        if (pid == current.runnerPID && startedAt == current.runnerStartedAt && version == current.runnerVersion &&
            bootNote == current.runnerBootNote)
            return;
        auto& record = records_.edit(index);
        record.runnerPID = pid;
        record.runnerStartedAt = startedAt;
        record.runnerVersion = version;
        record.runnerBootNote = bootNote;
        notifyRecords();
        return;
    }
}

// Runs until waiting for the next event throws or the coroutine is destroyed. The subscriber is
// taken by value, so the coroutine's frame keeps it alive across each suspension.
asio::awaitable<void> VMLibrary::runEventLoop(std::shared_ptr<CorvaneEventSubscriber> subscriber)
{
    // The task center holds what the service already runs before the first
    // event is applied on top of it.
    co_await seedActiveOperations();
    auto stream = subscriber->events();
    for (;;) {
        const ServiceEvent event = co_await stream.next();
        // What came with it is applied in the same turn, with one notice of
        // the records for all of it: a new subscriber is told the state of
        // every VM, and a notice for each sent every observer over the whole
        // library once per VM. At most a few thousand a turn, so that the
        // window draws between them.
        constexpr int kEventsPerTurn = 4096;
        // Lives until the end of this pass and is gone before the loop waits again, so the notice
        // isn't held back while no events come.
        const RecordsNoticeHold hold(*this);
        applyServiceEvent(event);
        // Starts at 1 because the awaited event is already applied: at most 4095 more are taken,
        // 4096 in all.
        for (int taken = 1; taken < kEventsPerTurn; ++taken) {
            auto more = stream.tryNext();
            if (!more) break;
            applyServiceEvent(*more);
        }
    }
}

// Sends the event to the branch for its kind; a kind not listed here changes nothing. The
// environment's callbacks may be unset, so each is tested before it is called.
void VMLibrary::applyServiceEvent(const ServiceEvent& event)
{
    namespace Kind = ServiceEventKind;
    const std::string_view kind = event.kind;
    if (kind == Kind::vmStateChanged) {
        const auto vmID = uuidOf(event.vmID);
        const auto state = event.state ? enumFromName<runtime::VMRuntimeState>(*event.state) : std::nullopt;
        // Without a readable VM or state there is nothing to apply to one record, so the states
        // are asked for afresh.
        if (!vmID || !state) {
            if (environment_->refreshVMStates) environment_->refreshVMStates();
            return;
        }
        // With 7 stored, an event numbered 6 is dropped, another 7 is applied, and 8 is applied
        // and stored. An event without a number is applied and leaves the stored one alone.
        if (event.sequence) {
            const auto latest = latestVMStateEventSequence_.find(*vmID);
            // An older event than the last applied one is dropped; an equal
            // number passes.
            if (latest != latestVMStateEventSequence_.end() && *event.sequence < latest->second) return;
            setLatestVMStateEventSequence(*vmID, *event.sequence);
        }
        // The runner goes first, so observers told of the new state already find the matching pid,
        // start date and version in the record.
        setRecordRunner(*vmID, *state, event);
        setRecordState(*vmID, *state);
        // A VM that starts on a custom network may be the one that brings
        // the network up (or, stopping, takes it down): its State row reads
        // the library's copy of the network list.
        const auto changed = recordIndex(*vmID);
        // The index is looked up again because observers of the notices above may have replaced
        // the list.
        if (changed && usesCustomNetwork(records_[*changed].config)) reloadCustomNetworks();
        if (environment_->after && environment_->refreshVMStates) {
            // The delayed work holds its own copy of the callback and not `this`, so it reads
            // nothing of the library when it runs.
            auto refresh = environment_->refreshVMStates;
            environment_->after(kStateRefreshDelay, [refresh] { refresh(); });
        }
        return;
    }
    if (kind == Kind::vmListChanged) {
        if (environment_->reloadLibrary) environment_->reloadLibrary(true);
        return;
    }
    if (kind == Kind::vmConfigChanged) {
        if (environment_->reloadLibrary) environment_->reloadLibrary(false);
        if (const auto vmID = uuidOf(event.vmID); vmID && environment_->checkStart) environment_->checkStart(*vmID);
        return;
    }
    if (kind == Kind::snapshotListChanged) {
        // With a readable id, that VM's snapshots and the VM states are refreshed; without one,
        // the library is reloaded instead.
        if (const auto vmID = uuidOf(event.vmID)) {
            if (environment_->refreshSnapshots) environment_->refreshSnapshots(*vmID);
            if (environment_->refreshVMStates) environment_->refreshVMStates();
        } else if (environment_->reloadLibrary) {
            environment_->reloadLibrary(true);
        }
        return;
    }
    if (kind == Kind::transferProgress) {
        applyTransferProgress(event);
        return;
    }
    if (kind == Kind::provisioningChanged || kind == Kind::autoForwardsChanged) {
        applyGuestReport(event);
        return;
    }
    if (kind == Kind::activityChanged) {
        const auto record = decodeDetail<DurableOperationRecord>(event.detail);
        if (!record) return;
        // The task center takes the record first, so it is up to date when the callback runs. The
        // callback gets every record that decodes, whatever its status, and has to tell the
        // finished ones itself.
        taskCenter_->apply(TaskRecord::initFromActivityEvent(*record));
        if (environment_->notifyTaskFinished) environment_->notifyTaskFinished(*record);
        return;
    }
    if (kind == Kind::networksChanged) {
        reloadCustomNetworks();
        // An event that names no VM is passed on as none.
        if (environment_->networksChanged) environment_->networksChanged(uuidOf(event.vmID));
        if (environment_->refreshFirewallStatuses) environment_->refreshFirewallStatuses();
        return;
    }
    if (kind == Kind::firewallChanged) {
        if (environment_->refreshFirewallStatuses) environment_->refreshFirewallStatuses();
        return;
    }
}

// Applies a report to the transfer it names. The state, the operation's id, a listed entry and the
// matching VM are all required before anything changes; a report that lacks one is dropped.
void VMLibrary::applyTransferProgress(const ServiceEvent& event)
{
    if (!event.detail) return;
    Json detail;
    try {
        detail = parseJSON(*event.detail);
    } catch (const std::exception&) {
        return;
    }
    if (!detail.is_object()) return;
    // These two read a field as absent when it is missing or has another type, so a wrongly typed
    // name or byte count doesn't throw.
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = detail.find(key);
        if (found == detail.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        const auto found = detail.find(key);
        if (found == detail.end() || !found->is_number_integer()) return std::nullopt;
        return found->get<std::int64_t>();
    };
    const auto state = text("state");
    if (!state) return;
    const auto operationID = uuidOf(text("operationID"));
    if (!operationID) return;
    const auto entry = operationProgress(*operationID);
    if (!entry) return;
    // The VM's id as the service writes it: canonical upper-case text.
    if (!event.vmID || *event.vmID != entry->vmID().string()) return;
    // Records that the service has reported on a transfer whose reply is still awaited. It comes
    // before the state is examined, so a state not handled below counts too.
    if (const auto awaiting = transfersAwaitingReply_.find(*operationID); awaiting != transfersAwaitingReply_.end())
        awaiting->second = true;
    const auto name = text("name");
    if (*state == "started") {
        if (name) entry->setDetail(*name);
    } else if (*state == "progress") {
        std::optional<double> fraction;
        // Unlike the byte counts, this takes whole numbers as well, so both 1 and 0.5 are read.
        if (const auto found = detail.find("fraction"); found != detail.end() && found->is_number())
            fraction = found->get<double>();
        const auto completed = integer("completedBytes");
        const auto total = integer("totalBytes");
        const Date now = environment_->now ? environment_->now() : Date::now();
        // Byte counts win when both are there. If one is missing the fraction is used, and with
        // neither the entry stays as it was.
        if (completed && total) entry->updateTransfer(name, *completed, *total, now);
        else if (fraction) entry->update(std::nullopt, name, *fraction);
    } else if (*state == "completed") {
        entry->succeed("Transfer complete");
        if (environment_->after) {
            // The timer keeps the id and not the entry, and looks it up in the list as it is by
            // then.
            const UUID id = entry->id();
            environment_->after(kFinishedTransferRemovalDelay, [this, id] {
                auto entries = activeOperations_;
                // The list may have changed during the delay: an entry already gone is no error,
                // and one with this id goes only if it is still complete.
                std::erase_if(entries, [&](const auto& e) { return e->id() == id && e->isComplete(); });
                setActiveOperations(std::move(entries));
            });
        }
    } else if (*state == "failed") {
        // Failed and cancelled transfers both end through fail, and no removal is scheduled for
        // them here.
        entry->fail("Transfer failed");
    } else if (*state == "cancelled") {
        entry->fail("Transfer cancelled");
    }
}

// Stores what a guest reported, provisioning status or automatic forwards, in its VM's record.
// Reports for a VM not in the library, or without a detail, are dropped.
void VMLibrary::applyGuestReport(const ServiceEvent& event)
{
    const auto vmID = uuidOf(event.vmID);
    if (!vmID || !event.detail) return;
    const auto found = recordIndex(*vmID);
    if (!found) return;
    const LibraryRecord& current = records_[*found];
    if (event.kind == ServiceEventKind::provisioningChanged) {
        const auto status = decodeDetail<AgentProvisioningStatus>(event.detail);
        // A status equal to the stored one causes neither an edit nor a notice, so repeated
        // reports don't disturb the observers.
        if (!status || (current.provisioning && *current.provisioning == *status)) return;
        records_.edit(*found).provisioning = *status;
        notifyRecords();
        return;
    }
    const auto forwards = decodeDetail<std::vector<AutoPortForward>>(event.detail);
    // The list replaces the old one whole. An empty list is a valid report and clears the
    // forwards, while a detail that doesn't decode leaves them in place.
    if (!forwards || current.autoForwards == *forwards) return;
    records_.edit(*found).autoForwards = *forwards;
    notifyRecords();
}

}  // namespace corvane::app
