// The snapshot actions of the library model: the VM's snapshot list kept
// current against replies that arrive out of order, taking, cancelling,
// deleting and exporting a snapshot, and the delayed removal of a finished
// entry. Cloning from a snapshot and the revert are in snapshot_revert.cpp.
#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "app/library/action_requests.h"
#include "app/library/operation_progress.h"
#include "app/library/snapshot_conversion.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

// Each action sends a request to the service and folds the reply into the VM's record, the
// progress entries or the error message. A coroutine that uses the library after a co_await first
// copies lifetime_ into a weak pointer and tests it on resuming, because the library may be gone
// by then. Taking and deleting edit the record straight from the reply, then refresh the list and
// after it the VM states. Two per-VM counters, one for refreshes requested and one for the latest
// applied, decide whether a list reply may still replace the record's list.
constexpr double kListTimeout = 10;
constexpr double kCancelTimeout = 10;
constexpr double kDeleteTimeout = 30;
constexpr double kExportTimeout = 21600;
constexpr double kFinishedEntryRemovalDelay = 0.9;

// These texts are the fallbacks handed to failure(): an error sent by the service is shown in
// their place.
constexpr std::string_view kSnapshotCancelFailed = "CorvaneService snapshot cancel failed.";
constexpr std::string_view kDeleteFailed = "CorvaneService delete snapshot failed.";
constexpr std::string_view kExportFailed = "CorvaneService export snapshot failed.";

}  // namespace

// ---- The snapshot list -------------------------------------------------------

asio::awaitable<std::optional<std::vector<runtime::Snapshot>>> VMLibrary::fetchSnapshots(UUID vmID)
{
    auto request = CorvaneRequest::make<RequestKind::listSnapshots>({vmID.string()});
    const auto sent = co_await sendActionRequest(service_->client_, std::move(request), kListTimeout);
    // Nullopt means that nothing usable came back and the caller keeps its list, while an empty
    // vector is a real answer that clears it.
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
    // An element that isn't an object spoils the whole reply, unlike an object that fails to
    // decode, which is only left out below. So [{...}, 3] gives nullopt.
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
    // The order is the reply's own, and the result is empty if no element decoded.
    co_return snapshots;
}

asio::awaitable<void> VMLibrary::refreshSnapshots(UUID vmID)
{
    const std::weak_ptr<int> alive = lifetime_;
    // The number is taken before the wait, so it records the order of sending and not of arrival.
    // With refreshes 1 and 2 under way, reply 2 may land first and set the applied number to 2;
    // reply 1 then finds 2 >= 1 and is dropped.
    const std::uint64_t generation = ++snapshotRefreshRequestGeneration[vmID];
    auto list = co_await fetchSnapshots(vmID);
    // A failed refresh uses up its number without marking it applied, so an older one still under
    // way can fill the list.
    if (!list || alive.expired()) co_return;
    const auto applied = snapshotRefreshAppliedGeneration.find(vmID);
    if (applied != snapshotRefreshAppliedGeneration.end() && applied->second >= generation) co_return;
    // The record is looked up after the wait because it may have gone meanwhile. Returning here
    // also keeps the applied counter free of an entry for a VM that got no list.
    if (!record(vmID)) co_return;
    snapshotRefreshAppliedGeneration[vmID] = generation;
    updateRecord(vmID, [&](LibraryRecord& found) { found.snapshots = std::move(*list); });
}

// Replaces the entry with the same id or adds a new one, newest first. The stable sort puts the
// new entry behind others with an equal createdAt, since it is appended last. This order holds
// until a refresh is applied, which stores the reply's order instead.
void VMLibrary::upsertSnapshot(const runtime::Snapshot& snapshot, const UUID& vmID)
{
    updateRecord(vmID, [&](LibraryRecord& found) {
        // The edit is made on a copy, so the argument stays readable even if it refers to an
        // element of this very list.
        auto list = found.snapshots;
        std::erase_if(list, [&](const runtime::Snapshot& entry) { return entry.id == snapshot.id; });
        list.push_back(snapshot);
        std::stable_sort(list.begin(), list.end(), [](const runtime::Snapshot& a, const runtime::Snapshot& b) {
            return a.createdAt > b.createdAt;
        });
        found.snapshots = std::move(list);
    });
}

// An id that isn't in the list leaves it as it was.
void VMLibrary::removeSnapshotFromRecord(const UUID& snapshotID, const UUID& vmID)
{
    updateRecord(vmID, [&](LibraryRecord& found) {
        std::erase_if(found.snapshots, [&](const runtime::Snapshot& entry) { return entry.id == snapshotID; });
    });
}

// Only builds the path and doesn't look whether the file exists; a VM without a known bundle gives
// nullopt.
std::optional<std::filesystem::path> VMLibrary::snapshotScreenshotURL(const UUID& vmID, const UUID& snapshotID) const
{
    const auto bundle = bundleURL(vmID);
    if (!bundle) return std::nullopt;
    return *bundle / "snapshots" / snapshotID.string() / "screenshot.png";
}

void VMLibrary::removeFinishedEntryLater(const UUID& entryID)
{
    // Without a timer hook no removal is scheduled and the finished entry stays listed.
    if (!environment_->after) return;
    std::weak_ptr<int> alive = lifetime_;
    environment_->after(kFinishedEntryRemovalDelay, [this, alive, entryID] {
        if (alive.expired()) return;
        auto entries = activeOperations_;
        // The entry is looked up by id when the timer fires, and goes only if it is complete at
        // that moment.
        std::erase_if(entries, [&](const auto& entry) { return entry->id() == entryID && entry->isComplete(); });
        setActiveOperations(std::move(entries));
    });
}

void VMLibrary::insertRepliedSnapshot(const CorvaneResponse& response, const UUID& vmID)
{
    // A reply that doesn't decode is passed over: the list refresh that
    // follows brings the snapshot.
    const auto payload = snapshotMutation(response);
    if (!payload || !payload->snapshot) return;
    if (const auto snapshot = snapshotFromServicePayload(*payload->snapshot)) upsertSnapshot(*snapshot, vmID);
}

// ---- Take, cancel, delete, export --------------------------------------------

asio::awaitable<bool> VMLibrary::takeSnapshot(UUID vmID, std::string name, std::string notes,
                                              SnapshotCaptureMode mode)
{
    if (!record(vmID)) co_return false;
    // One id serves both sides: it goes out with the request and identifies the progress entry, so
    // a later cancel can name this take.
    const UUID operation = UUID::random();
    const std::weak_ptr<int> alive = lifetime_;
    auto entry = std::make_shared<VMOperationProgress>(
        operation, vmID, "Creating snapshot", name, std::nullopt, true, std::nullopt, [this, alive, vmID, operation] {
            // The entry is shared and can outlive the library, so its cancel handler has to check
            // first. The handler only starts the cancel; the take below goes on waiting for its
            // own reply.
            if (alive.expired()) return;
            dispatch::spawn(dispatch::Queue::main(), cancelSnapshot(vmID, operation));
        });
    // Tracked before the request is sent, so that the entry can be seen and cancelled while the
    // service works.
    trackOperationProgress(entry);
auto request = CorvaneRequest::make<RequestKind::takeSnapshot>({vmID.string(), name, notes, mode, operation.string()});

    const auto sent = co_await sendActionRequest(service_->client_,
        std::move(request),
        kSnapshotTakeTimeout);
    if (alive.expired()) co_return false;
    // The failed entry stays in the list, because this path returns before the removal is
    // scheduled.
    if (const auto failure = sent.failure(kSnapshotFailedText)) {
        entry->fail(*failure);
        presentError(*failure);
        co_return false;
    }
    // Inserting the replied snapshot first shows it without waiting for the list. A refresh that
    // fails afterwards is silent and the take still counts as done.
    insertRepliedSnapshot(*sent.response, vmID);
    co_await refreshSnapshots(vmID);
    if (alive.expired()) co_return false;
    co_await refreshVMStates();
    if (alive.expired()) co_return false;
    // Success is marked only after both refreshes, so the entry stays active while they run.
    entry->succeed("Snapshot created");
    removeFinishedEntryLater(entry->id());
    co_return true;
}

// An accepted cancel changes nothing here, as the pending take settles its entry when its own
// reply comes. Only a refused cancel fails the entry and shows a message.
asio::awaitable<void> VMLibrary::cancelSnapshot(UUID vmID, std::optional<UUID> operationID)
{
    const std::weak_ptr<int> alive = lifetime_;
    requests::SelectorOperationArguments arguments;
    arguments.selector = vmID.string();
    // Without an id the argument is left unset, and the request names only the VM.
    if (operationID) arguments.operationID = operationID->string();
    const auto sent = co_await sendActionRequest(service_->client_, CorvaneRequest::make<RequestKind::cancelSnapshot>(std::move(arguments)), kCancelTimeout);
    const auto failure = sent.failure(kSnapshotCancelFailed);
    if (!failure || alive.expired()) co_return;
    if (const auto entry = operationProgress(operationID)) entry->fail(*failure);
    presentError(*failure);
}

// The snapshot is taken by value so that the coroutine keeps its own copy across the waits.
asio::awaitable<void> VMLibrary::deleteSnapshot(runtime::Snapshot snapshot)
{
    if (!record(snapshot.vmID)) co_return;
    const std::weak_ptr<int> alive = lifetime_;
    auto request = CorvaneRequest::make<RequestKind::deleteSnapshot>({snapshot.vmID.string(), snapshot.id.string()});
    const auto sent = co_await sendActionRequest(service_->client_, std::move(request),
        kDeleteTimeout);
    if (alive.expired()) co_return;
    if (const auto failure = sent.failure(kDeleteFailed)) {
        presentError(*failure);
        co_return;
    }
    // Removed before the refresh, so the deleted snapshot disappears even if the list can't be
    // fetched.
    removeSnapshotFromRecord(snapshot.id, snapshot.vmID);
    co_await refreshSnapshots(snapshot.vmID);
    if (alive.expired()) co_return;
    co_await refreshVMStates();
}

// Changes no record and tracks no progress entry: a successful export ends silently, a failed one
// shows its message.
asio::awaitable<void> VMLibrary::exportSnapshot(runtime::Snapshot snapshot, std::filesystem::path destinationFolder)
{
    if (!record(snapshot.vmID)) co_return;
    const std::weak_ptr<int> alive = lifetime_;
    auto request = CorvaneRequest::make<RequestKind::exportSnapshot>(
        {snapshot.vmID.string(), snapshot.id.string(), destinationFolder.string()});
    const auto sent = co_await sendActionRequest(service_->client_, std::move(request), kExportTimeout);
    if (alive.expired()) co_return;
    if (const auto failure = sent.failure(kExportFailed)) presentError(*failure);
}

}  // namespace corvane::app
