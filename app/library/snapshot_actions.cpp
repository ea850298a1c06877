// The snapshot actions of the library model: the VM's snapshot list kept
// current against replies that arrive out of order, taking, cancelling,
// deleting, exporting and cloning from a snapshot, and the revert with its
// optional safety snapshot of the current state.
#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>

#include "app/library/action_requests.h"
#include "app/library/vm_library.h"
#include "app/shell/control_plane_log.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "runner/runtime/vm_error.h"

namespace corvane::app {

namespace {

constexpr double kListTimeout = 10;
constexpr double kTakeTimeout = 300;
constexpr double kCancelTimeout = 10;
constexpr double kDeleteTimeout = 30;
constexpr double kExportTimeout = 21600;
constexpr double kCloneTimeout = 21600;
constexpr double kRevertTimeout = 300;
constexpr double kShowWindowTimeout = 10;
constexpr double kFinishedEntryRemovalDelay = 0.9;

constexpr std::string_view kRunnerBundleIdentifier = "com.halvorn.corvane.runner";
constexpr std::string_view kSnapshotFailed = "CorvaneService snapshot failed.";
constexpr std::string_view kSnapshotCancelFailed = "CorvaneService snapshot cancel failed.";
constexpr std::string_view kDeleteFailed = "CorvaneService delete snapshot failed.";
constexpr std::string_view kExportFailed = "CorvaneService export snapshot failed.";
constexpr std::string_view kRevertFailed = "CorvaneService revert failed.";
constexpr std::string_view kRevertResumeFailed = "CorvaneService revert/resume failed.";
constexpr std::string_view kOpenFailed = "CorvaneService open failed.";

// "yyyy-MM-dd HH:mm" in the user's time zone; the digits are the same in
// every locale.
std::string minuteText(Date date)
{
    const auto seconds = static_cast<std::time_t>(date.millisecondsSince1970() / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, length);
}

// The reply's SnapshotMutationPayload; none when it doesn't decode.
std::optional<SnapshotMutationPayload> mutationPayload(const CorvaneResponse& response)
{
    if (!response.resultData) return std::nullopt;
    try {
        return decodeJSON<SnapshotMutationPayload>(response.resultData->data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- The snapshot list -------------------------------------------------------

asio::awaitable<std::optional<std::vector<runtime::Snapshot>>> VMLibrary::fetchSnapshots(UUID vmID)
{
    const auto sent = co_await sendAction(
        client_, CorvaneRequest::make<RequestKind::listSnapshots>({vmID.string()}), kListTimeout);
    if (!sent.response || !sent.response->ok || !sent.response->resultData) co_return std::nullopt;
    Json reply;
    try {
        reply = parseJSON(sent.response->resultData->data);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!reply.is_object()) co_return std::nullopt;
    const auto list = reply.find("snapshots");
    if (list == reply.end() || !list->is_array()) co_return std::nullopt;
    if (!std::all_of(list->begin(), list->end(), [](const Json& element) { return element.is_object(); }))
        co_return std::nullopt;
    std::vector<runtime::Snapshot> snapshots;
    for (const Json& element : *list) {
        try {
            snapshots.push_back(decodeJSON<runtime::Snapshot>(element.dump()));
        } catch (const std::exception&) {
            // One damaged entry doesn't hide the others.
        }
    }
    co_return snapshots;
}

asio::awaitable<void> VMLibrary::refreshSnapshots(UUID vmID)
{
    const std::weak_ptr<int> alive = actionsLifetime_;
    const std::uint64_t generation = ++snapshotRefreshRequestGeneration[vmID];
    auto list = co_await fetchSnapshots(vmID);
    if (!list || alive.expired()) co_return;
    const auto applied = snapshotRefreshAppliedGeneration.find(vmID);
    if (applied != snapshotRefreshAppliedGeneration.end() && applied->second >= generation) co_return;
    if (!record(vmID)) co_return;
    snapshotRefreshAppliedGeneration[vmID] = generation;
    updateRecord(vmID, [&](LibraryRecord& found) { found.snapshots = std::move(*list); });
}

void VMLibrary::upsertSnapshot(const runtime::Snapshot& snapshot, const UUID& vmID)
{
    updateRecord(vmID, [&](LibraryRecord& found) {
        auto list = found.snapshots;
        std::erase_if(list, [&](const runtime::Snapshot& entry) { return entry.id == snapshot.id; });
        list.push_back(snapshot);
        std::stable_sort(list.begin(), list.end(), [](const runtime::Snapshot& a, const runtime::Snapshot& b) {
            return a.createdAt > b.createdAt;
        });
        found.snapshots = std::move(list);
    });
}

void VMLibrary::removeSnapshotFromRecord(const UUID& snapshotID, const UUID& vmID)
{
    updateRecord(vmID, [&](LibraryRecord& found) {
        std::erase_if(found.snapshots, [&](const runtime::Snapshot& entry) { return entry.id == snapshotID; });
    });
}

std::optional<std::filesystem::path> VMLibrary::snapshotScreenshotURL(const UUID& vmID, const UUID& snapshotID) const
{
    const auto bundle = bundleURL(vmID);
    if (!bundle) return std::nullopt;
    return *bundle / "snapshots" / snapshotID.string() / "screenshot.png";
}

void VMLibrary::removeFinishedEntryLater(const UUID& entryID)
{
    if (!environment_.after) return;
    std::weak_ptr<int> alive = actionsLifetime_;
    environment_.after(kFinishedEntryRemovalDelay, [this, alive, entryID] {
        if (alive.expired()) return;
        auto entries = activeOperations_;
        std::erase_if(entries, [&](const auto& entry) { return entry->id() == entryID && entry->isComplete(); });
        setActiveOperations(std::move(entries));
    });
}

// ---- Take, cancel, delete, export, clone -------------------------------------

asio::awaitable<bool> VMLibrary::takeSnapshot(UUID vmID, std::string name, std::string notes,
                                              SnapshotCaptureMode mode)
{
    if (!record(vmID)) co_return false;
    const UUID operation = UUID::random();
    const std::weak_ptr<int> alive = actionsLifetime_;
    auto entry = std::make_shared<VMOperationProgress>(
        operation, vmID, "Creating snapshot", name, std::nullopt, true, std::nullopt, [this, alive, vmID, operation] {
            if (alive.expired()) return;
            dispatch::spawn(dispatch::Queue::main(), cancelSnapshot(vmID, operation));
        });
    trackOperationProgress(entry);

    const auto sent = co_await sendAction(
        client_,
        CorvaneRequest::make<RequestKind::takeSnapshot>({vmID.string(), name, notes, mode, operation.string()}),
        kTakeTimeout);
    if (alive.expired()) co_return false;
    if (const auto failure = sent.failure(kSnapshotFailed)) {
        entry->fail(*failure);
        presentError(*failure);
        co_return false;
    }
    if (const auto payload = mutationPayload(*sent.response); payload && payload->snapshot) {
        if (environment_.snapshotFromPayload)
            if (const auto snapshot = environment_.snapshotFromPayload(*payload->snapshot))
                upsertSnapshot(*snapshot, vmID);
    }
    co_await refreshSnapshots(vmID);
    if (alive.expired()) co_return false;
    co_await refreshVMStates();
    if (alive.expired()) co_return false;
    entry->succeed("Snapshot created");
    removeFinishedEntryLater(entry->id());
    co_return true;
}

asio::awaitable<void> VMLibrary::cancelSnapshot(UUID vmID, std::optional<UUID> operationID)
{
    const std::weak_ptr<int> alive = actionsLifetime_;
    requests::SelectorOperationArguments arguments;
    arguments.selector = vmID.string();
    if (operationID) arguments.operationID = operationID->string();
    const auto sent = co_await sendAction(
        client_, CorvaneRequest::make<RequestKind::cancelSnapshot>(std::move(arguments)), kCancelTimeout);
    const auto failure = sent.failure(kSnapshotCancelFailed);
    if (!failure || alive.expired()) co_return;
    if (const auto entry = operationProgress(operationID)) entry->fail(*failure);
    presentError(*failure);
}

asio::awaitable<void> VMLibrary::deleteSnapshot(runtime::Snapshot snapshot)
{
    if (!record(snapshot.vmID)) co_return;
    const std::weak_ptr<int> alive = actionsLifetime_;
    const auto sent = co_await sendAction(
        client_, CorvaneRequest::make<RequestKind::deleteSnapshot>({snapshot.vmID.string(), snapshot.id.string()}),
        kDeleteTimeout);
    if (alive.expired()) co_return;
    if (const auto failure = sent.failure(kDeleteFailed)) {
        presentError(*failure);
        co_return;
    }
    removeSnapshotFromRecord(snapshot.id, snapshot.vmID);
    co_await refreshSnapshots(snapshot.vmID);
    if (alive.expired()) co_return;
    co_await refreshVMStates();
}

asio::awaitable<void> VMLibrary::exportSnapshot(runtime::Snapshot snapshot, std::filesystem::path destinationFolder)
{
    if (!record(snapshot.vmID)) co_return;
    const std::weak_ptr<int> alive = actionsLifetime_;
    const auto sent = co_await sendAction(
        client_,
        CorvaneRequest::make<RequestKind::exportSnapshot>(
            {snapshot.vmID.string(), snapshot.id.string(), destinationFolder.string()}),
        kExportTimeout);
    if (alive.expired()) co_return;
    if (const auto failure = sent.failure(kExportFailed)) presentError(*failure);
}

asio::awaitable<void> VMLibrary::cloneFromSnapshot(runtime::Snapshot snapshot, std::string newName)
{
    const std::weak_ptr<int> alive = actionsLifetime_;
    const auto sent = co_await sendAction(
        client_,
        CorvaneRequest::make<RequestKind::cloneFromSnapshot>(
            {snapshot.vmID.string(), snapshot.id.string(), newName, std::nullopt}),
        kCloneTimeout);
    if (alive.expired()) co_return;
    if (!sent.response) {
        presentError(sent.error);
        co_return;
    }
    VMMutationPayload payload;
    try {
        payload = sent.response->decodeResult<VMMutationPayload>();
    } catch (const std::exception& error) {
        presentError(std::string(error.what()));
        co_return;
    }
    const auto reloadFailure = co_await reloadCatching(*this, true);
    if (alive.expired()) co_return;
    if (reloadFailure) {
        presentError(*reloadFailure);
        co_return;
    }
    if (payload.warnings && !payload.warnings->empty()) {
        std::string message;
        for (const auto& warning : *payload.warnings) message += (message.empty() ? "" : "\n") + warning;
        setLastNotice(LibraryNotice{"“" + newName + "” starts from the snapshot's disk", std::move(message)});
    }
    if (const auto newVM = payload.vmID ? UUID::parse(*payload.vmID) : std::nullopt) {
        moveInVMOrder(*newVM);
        setSidebarCategory(SidebarCategory::vms);
        setSelectedVMID(*newVM);
    }
}

// ---- Revert ------------------------------------------------------------------

asio::awaitable<void> VMLibrary::revertSnapshot(runtime::Snapshot snapshot, bool resume, bool takeSafetyFirst)
{
    const auto found = record(snapshot.vmID);
    if (!found) co_return;
    const std::weak_ptr<int> alive = actionsLifetime_;
    auto entry = std::make_shared<VMOperationProgress>(
        std::nullopt, snapshot.vmID, resume ? "Reverting and resuming" : "Reverting snapshot", snapshot.name,
        std::nullopt, false, std::string("Revert cannot be cancelled once disk restore starts."), [] {});
    trackOperationProgress(entry);

    if (takeSafetyFirst) {
        entry->setDetail("Snapshotting current state…");
        const Date now = environment_.now ? environment_.now() : Date::now();
        requests::TakeSnapshot safety;
        safety.selector = snapshot.vmID.string();
        safety.name = "Before revert — " + minuteText(now);
        safety.notes = "Automatic safety snapshot captured before reverting to “" + snapshot.name + "”.";
        safety.mode = SnapshotCaptureMode::diskAndMemory;
        // The revert entry can't be cancelled, so this id belongs to no entry.
        safety.operationID = UUID::random().string();
        const auto sent = co_await sendAction(
            client_, CorvaneRequest::make<RequestKind::takeSnapshot>(std::move(safety)), kTakeTimeout);
        if (alive.expired()) co_return;
        if (const auto failure = sent.failure(kSnapshotFailed)) {
            entry->fail(*failure);
            presentError(*failure);
            co_return;
        }
        if (const auto payload = mutationPayload(*sent.response); payload && payload->snapshot) {
            if (environment_.snapshotFromPayload)
                if (const auto taken = environment_.snapshotFromPayload(*payload->snapshot))
                    upsertSnapshot(*taken, snapshot.vmID);
        }
        co_await refreshSnapshots(snapshot.vmID);
        if (alive.expired()) co_return;
        co_await refreshVMStates();
        if (alive.expired()) co_return;
        entry->setDetail(snapshot.name);
    }

    std::optional<std::string> failure;
    try {
        co_await performRevert(*found, snapshot, resume);
    } catch (const std::system_error& error) {
        if (dispatch::isCancellation(error)) throw;
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (alive.expired()) co_return;
    if (failure) {
        entry->fail(*failure);
        presentError(*failure);
        co_return;
    }
    if (resume) {
        co_await showWindowAfterRevert(*found);
        if (alive.expired()) co_return;
        entry->succeed("Snapshot restored");
    } else {
        entry->succeed("Snapshot reverted");
    }
    removeFinishedEntryLater(entry->id());
}

asio::awaitable<void> VMLibrary::performRevert(LibraryRecord found, runtime::Snapshot snapshot, bool resume)
{
    const std::weak_ptr<int> alive = actionsLifetime_;
    const CorvaneServiceClient client = client_;
    const CorvaneResponse response = co_await client.send(
        CorvaneRequest::make<RequestKind::revertSnapshot>({found.id().string(), snapshot.id.string(), resume}),
        kRevertTimeout);
    if (alive.expired()) co_return;
    if (!response.ok)
        throw runtime::VMError::serviceFailed(
            response.error.value_or(std::string(resume ? kRevertResumeFailed : kRevertFailed)));
    if (const auto payload = mutationPayload(response); payload && payload->warning) {
        const bool bootedFromDisk = payload->warning->find("booted from the snapshot's disk") != std::string::npos;
        setLastNotice(LibraryNotice{"“" + found.config.name +
                                        (bootedFromDisk ? "” booted from the snapshot's disk" : "” was reverted"),
                                    *payload->warning});
    }
    co_await refreshSnapshots(found.id());
    if (alive.expired()) co_return;
    co_await refreshVMStates();
    if (alive.expired()) co_return;
    if (const auto reloadFailure = co_await reloadCatching(*this, false))
        controlPlaneLog("Post-revert library reload failed (revert itself succeeded): " + *reloadFailure);
}

asio::awaitable<void> VMLibrary::showWindowAfterRevert(LibraryRecord found)
{
    if (environment_.yieldActivation) environment_.yieldActivation(kRunnerBundleIdentifier);
    const std::weak_ptr<int> alive = actionsLifetime_;
    const auto sent = co_await sendAction(
        client_, CorvaneRequest::make<RequestKind::showWindow>({found.id().string()}), kShowWindowTimeout);
    if (alive.expired()) co_return;
    if (const auto failure = sent.failure(kOpenFailed)) presentError(*failure);
}

}  // namespace corvane::app
