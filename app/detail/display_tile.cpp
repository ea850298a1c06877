/*
 * Turns a VM's run state into what its preview tile shows, and keeps the picture fresh. The look,
 * the task key and the refresh loop share one capture test, so they agree on when frames are
 * wanted. The user's actions are spawned on the main queue and not awaited: their callers return
 * before the work is done.
 */
#include "app/detail/display_tile.h"

#include <algorithm>

#include "app/detail/vm_row.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "base/bytes.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/dispatch/tick.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {

using S = runtime::VMRuntimeState;

// Differs from the busy set in both directions: suspending and installing are busy but not
// captured, while running, paused and unresponsive are captured but not busy. A state added to the
// enum falls to false in both.
bool isCaptureState(S state)
{
    switch (state) {
    case S::starting:
    case S::running:
    case S::pausing:
    case S::paused:
    case S::resuming:
    case S::restoring:
    case S::stopping:
    case S::snapshotting:
    case S::reverting:
    case S::unresponsive: return true;
    default: return false;
    }
}

bool isBusyState(S state)
{
    switch (state) {
    case S::starting:
    case S::pausing:
    case S::resuming:
    case S::suspending:
    case S::restoring:
    case S::installing:
    case S::stopping:
    case S::snapshotting:
    case S::reverting: return true;
    default: return false;
    }
}

bool isStartableState(S state) { return state == S::stopped || state == S::suspended; }

std::string previewTaskKey(const UUID& id, S state, bool isVisible)
{
    // The key holds the outcome, not the state, so going from running to paused leaves it
    // unchanged, while hiding the tile changes it.
    return id.string() + "|" + (isCaptureState(state) && isVisible ? "true" : "false");
}

DisplayTileLook displayTileLook(S state)
{
    DisplayTileLook look;
    look.stateText = std::string(runtime::runtimeStateDisplayName(state));
    look.dotColour = vmStateColour(state);
    look.capturesFrames = isCaptureState(state);
    look.showsBusyPill = isBusyState(state);
    if (state == S::stopped) look.startTitle = "Start";
    if (state == S::suspended) look.startTitle = "Resume";
    return look;
}

// The lower limit holds below a height of about 106, the upper one above about 353.
double playSymbolSize(double tileHeight) { return std::clamp(tileHeight * 0.34, 36.0, 120.0); }

std::optional<std::string> frameBytes(const CaptureFramePayload& payload)
{
    if (!payload.frameData) return std::nullopt;
    return base64Decode(*payload.frameData);
}

// The library is held by reference, so the task must be cancelled before the library goes away;
// after a cancellation the loop doesn't touch it again.
asio::awaitable<void> pollPreview(VMLibrary& library, UUID id, std::function<void(std::string png)> frame,
                                  std::function<void()> attempted)
{
    const auto interval =
        std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(kFrameRefreshInterval));
    while (!dispatch::isCancelled()) {
        // Read anew on each pass, so a changed state or a removed VM takes effect at the next
        // wake. Such a pass sends nothing but still sleeps.
        const auto record = library.record(id);
        if (record && isCaptureState(record->state)) {
            try {
                // A copy: the request may outlive a library that goes away.
                const CorvaneServiceClient client = library.client();
                auto request = CorvaneRequest::make<RequestKind::captureFrame>({id.string()});
                const auto response = co_await client.send(
                    std::move(request), kFrameRequestTimeout);
                // Cancellation may come while the reply is under way; the callbacks must not run
                // after it.
                if (dispatch::isCancelled()) co_return;
                if (response.ok)
                    if (auto bytes = frameBytes(response.decodeResult<CaptureFramePayload>())) frame(std::move(*bytes));
            } catch (const std::system_error& error) {
                // Other system errors count as a failed attempt and go on to `attempted`.
                if (dispatch::isCancellation(error)) co_return;
            } catch (const std::exception&) {
                // A failed request, a time-out or a reply that doesn't
                // decode keeps the last frame.
            }
            if (attempted) attempted();
        }
        try {
            // On the shared ticks, with the live sample and the refreshes.
            co_await dispatch::sleepOnTick(interval);
        } catch (const std::system_error& error) {
            // A cancelled sleep is swallowed here and the loop's condition then ends the task;
            // other errors leave the coroutine.
            if (!dispatch::isCancellation(error)) throw;
        }
    }
}

void startOrResume(VMLibrary& library, const UUID& id)
{
    const auto record = library.record(id);
    if (!record) return;
    if (record->state == S::stopped) dispatch::spawn(dispatch::Queue::main(), library.start(id, false));
    else if (record->state == S::suspended) dispatch::spawn(dispatch::Queue::main(), library.resume(id));
}

void transferDroppedFiles(VMLibrary& library, const UUID& id, const std::vector<std::filesystem::path>& files)
{
    // An empty list spawns nothing.
    for (const auto& file : files)
        dispatch::spawn(dispatch::Queue::main(), library.transferFiles(id, std::vector<std::filesystem::path>{file}));
}

void openRunnerWindow(VMLibrary& library, const UUID& id)
{
    dispatch::spawn(dispatch::Queue::main(), library.openVMWindow(id));
}

}  // namespace corvane::app
