// Creating a VM from a snapshot and reverting a VM to one, with the
// optional safety snapshot of the current state taken first and the runner's
// window after a resumed revert.
#include <ctime>
#include <exception>
#include <string>
#include <system_error>

#include "app/foundation/control_plane_log.h"
#include "app/library/action_requests.h"
#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "runner/runtime/vm_error.h"

namespace corvane::app {

namespace {

constexpr double kCloneTimeout = 21600;
constexpr double kRevertTimeout = 300;
constexpr double kShowWindowTimeout = 10;

constexpr std::string_view kRunnerBundleIdentifier = "com.halvorn.corvane.runner";
// Shown when the service refuses a request without giving an error text of its own.
constexpr std::string_view kRevertFailed = "CorvaneService revert failed.";
constexpr std::string_view kRevertResumeFailed = "CorvaneService revert/resume failed.";
constexpr std::string_view kOpenFailed = "CorvaneService open failed.";

// "yyyy-MM-dd HH:mm" in the user's time zone; the digits are the same in
// every locale.
std::string minuteText(Date date)
{
    // Whole seconds are enough for a minute text: 1760000000123 ms becomes 1760000000.
    const auto seconds = static_cast<std::time_t>(date.millisecondsSince1970() / 1000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // A text such as "2025-03-02 14:05" takes 16 characters and a terminator. strftime returns 0
    // if the buffer is too small, which would give an empty string.
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return std::string(text, length);
}

}  // namespace

asio::awaitable<void> VMLibrary::cloneFromSnapshot(runtime::Snapshot snapshot, std::string newName)
{
    // The library can be destroyed while this coroutine is suspended. The token is checked after
    // each wait, before any member is used again.
    const std::weak_ptr<int> alive = lifetime_;
    // The name is copied into the request, not moved, because the notice below still needs it.
    auto request = CorvaneRequest::make<RequestKind::cloneFromSnapshot>(
        {snapshot.vmID.string(), snapshot.id.string(), newName, std::nullopt});
    const auto sent = co_await sendActionRequest(service_->client_, std::move(request), kCloneTimeout);
    if (alive.expired()) co_return;
    if (!sent.response) {
        presentError(sent.error);
        co_return;
    }
    VMMutationPayload payload;
    // A reply that arrived can still lack a usable result; decoding then throws, and the user sees
    // that text instead of a selection change.
    try {
        payload = sent.response->decodeResult<VMMutationPayload>();
    } catch (const std::exception& error) {
        presentError(std::string(error.what()));
        co_return;
    }
    // The new VM has to be in the loaded library before the order and the selection refer to it.
    // The flag asks for snapshots as well.
    const auto reloadFailure = co_await reloadCatching(*this, true);
    if (alive.expired()) co_return;
    if (reloadFailure) {
        presentError(*reloadFailure);
        co_return;
    }
    if (payload.warnings && !payload.warnings->empty()) {
        std::string message;
        // The line break goes before every warning but the first, so two warnings give "a\nb" with
        // no trailing break.
        for (const auto& warning : *payload.warnings) message += (message.empty() ? "" : "\n") + warning;
        setLastNotice(LibraryNotice{"“" + newName + "” starts from the snapshot's disk", std::move(message)});
    }
    // With an absent or malformed id the clone still counts as made: the reload stands, no error
    // is shown and the selection stays as it was.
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
    const std::weak_ptr<int> alive = lifetime_;
    // The entry has no operation id and an empty cancel action: it only displays progress, and its
    // reason text explains why cancelling is not offered.
    auto entry = std::make_shared<VMOperationProgress>(
        std::nullopt, snapshot.vmID, resume ? "Reverting and resuming" : "Reverting snapshot", snapshot.name,
        std::nullopt, false, std::string("Revert cannot be cancelled once disk restore starts."), [] {});
    // Tracked before the first wait, so the user sees the entry while the service is still
    // working.
    trackOperationProgress(entry);

    if (takeSafetyFirst) {
        entry->setDetail("Snapshotting current state…");
        // The environment may supply its own clock, which lets the snapshot name be predicted.
        const Date now = environment_->now ? environment_->now() : Date::now();
        requests::TakeSnapshot safety;
        safety.selector = snapshot.vmID.string();
        safety.name = "Before revert — " + minuteText(now);
        safety.notes = "Automatic safety snapshot captured before reverting to “" + snapshot.name + "”.";
        safety.mode = SnapshotCaptureMode::diskAndMemory;
        // The revert entry can't be cancelled, so this id belongs to no entry.
        safety.operationID = UUID::random().string();
        const auto sent = co_await sendActionRequest(service_->client_, CorvaneRequest::make<RequestKind::takeSnapshot>(std::move(safety)), kSnapshotTakeTimeout);
        if (alive.expired()) co_return;
        // Without its safety snapshot the revert must not start. Passing this check is also what
        // allows the reply to be dereferenced below.
        if (const auto failure = sent.failure(kSnapshotFailedText)) {
            entry->fail(*failure);
            presentError(*failure);
            co_return;
        }
        insertRepliedSnapshot(*sent.response, snapshot.vmID);
        co_await refreshSnapshots(snapshot.vmID);
        if (alive.expired()) co_return;
        co_await refreshVMStates();
        if (alive.expired()) co_return;
        // The safety step is over; the entry names the revert's target again.
        entry->setDetail(snapshot.name);
    }

    // Failures are only stored in the handlers, because the library must be found alive before the
    // entry and the error are touched.
    std::optional<std::string> failure;
    try {
        // This also returns normally when the library went away meanwhile, so a return without an
        // exception does not yet mean success.
        co_await performRevert(*found, snapshot, resume);
    } catch (const std::system_error& error) {
        // Cancellation is passed on to whoever awaits this task and is not presented as an error.
        // This handler must come before the general one, which would catch system_error too.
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
    // Reached only on success; a failed entry returned earlier and stays listed with its message.
    removeFinishedEntryLater(entry->id());
}

asio::awaitable<void> VMLibrary::performRevert(LibraryRecord found, runtime::Snapshot snapshot, bool resume)
{
    const std::weak_ptr<int> alive = lifetime_;
    // A local copy keeps the client alive in the coroutine frame for the whole wait, even if the
    // library and its service go first.
    const CorvaneServiceClient client = service_->client_;
    auto request = CorvaneRequest::make<RequestKind::revertSnapshot>({found.id().string(), snapshot.id.string(), resume});
    const CorvaneResponse response = co_await client.send(
        std::move(request),
        kRevertTimeout);
    if (alive.expired()) co_return;
    // Throwing hands the refusal to the caller, which marks the entry failed and shows the text,
    // just as for an error in sending.
    if (!response.ok)
        throw runtime::VMError::serviceFailed(
            response.error.value_or(std::string(resume ? kRevertResumeFailed : kRevertFailed)));
    if (const auto payload = snapshotMutation(response); payload && payload->warning) {
        // The title depends on the wording of the service's warning. If that phrase changes there,
        // a VM "dev" that booted from disk is announced as “dev” was reverted.
        const bool bootedFromDisk = payload->warning->find("booted from the snapshot's disk") != std::string::npos;
        setLastNotice(LibraryNotice{"“" + found.config.name +
                                        (bootedFromDisk ? "” booted from the snapshot's disk" : "” was reverted"),
                                    *payload->warning});
    }
    // The caller awaits all of these refreshes, so the entry reads as succeeded only once the list
    // and the VM states have been requested anew.
    co_await refreshSnapshots(found.id());
    if (alive.expired()) co_return;
    co_await refreshVMStates();
    if (alive.expired()) co_return;
    // The revert is already done, so a failed reload is logged and never turned into a failed
    // revert. Snapshots are left out because they were just refreshed.
    if (const auto reloadFailure = co_await reloadCatching(*this, false))
        controlPlaneLog("Post-revert library reload failed (revert itself succeeded): " + *reloadFailure);
}

asio::awaitable<void> VMLibrary::showWindowAfterRevert(LibraryRecord found)
{
    // The yield comes before the request, so that the runner may take the front when it is asked
    // to show its window.
    if (environment_->yieldActivation) environment_->yieldActivation(kRunnerBundleIdentifier);
    const std::weak_ptr<int> alive = lifetime_;
    auto request = CorvaneRequest::make<RequestKind::showWindow>({found.id().string()});
    const auto sent = co_await sendActionRequest(service_->client_, std::move(request), kShowWindowTimeout);
    if (alive.expired()) co_return;
    // Shown but not thrown: the VM is already restored, and the caller still completes the entry.
    if (const auto failure = sent.failure(kOpenFailed)) presentError(*failure);
}

}  // namespace corvane::app
