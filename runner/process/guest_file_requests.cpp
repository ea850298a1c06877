/*
 * Holds the files a guest offers until they are accepted, declined or expired. accept() queues an
 * offer with its reply callback and schedules two pieces of main queue work: one declines it after
 * the expiry, the other draws the user's attention. Each way out takes the offer from the list
 * before calling its reply, so no offer is answered twice. Nothing here locks the list, so calls
 * belong on the main thread, where the scheduled work runs.
 */
#include "runner/process/guest_file_requests.h"

#include <algorithm>

#include "platform/dispatch/queue.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runner {

namespace {

// An unset hook counts as "no".
bool ask(const std::function<bool()>& hook) { return hook && hook(); }

void call(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

// The object has to be owned by a shared_ptr, or weak_from_this() in accept() would yield nothing
// and the scheduled work would do nothing.
std::shared_ptr<GuestFileRequests> GuestFileRequests::make(Hooks hooks) {
    return std::shared_ptr<GuestFileRequests>(new GuestFileRequests(std::move(hooks)));
}

std::vector<std::string> GuestFileRequests::waitingNames() const {
    std::vector<std::string> names;
    for (const auto& request : waiting_) names.push_back(request.name);
    return names;
}

void GuestFileRequests::refresh() const { call(hooks_.refreshIndicators); }

void GuestFileRequests::accept(const UUID& id, const std::string& name, std::int64_t totalSize, bool isDirectory,
                               std::function<void(std::optional<std::filesystem::path>)> reply) {
    if (waiting_.size() >= kGuestFileRequestLimit) {
        runtime::runtimeLog(runtime::LogLevel::warn, "Runtime",
                            "[GuestAgent] Declining a guest file request: " + std::to_string(kGuestFileRequestLimit) +
                                " are already waiting.");
        if (reply) reply(std::nullopt);
        return;
    }
    waiting_.push_back(PendingGuestFileRequest{id, name, totalSize, isDirectory, std::move(reply), dispatch::now()});
    refresh();
    // Scheduled work holds only a weak pointer, so it neither keeps this object alive nor touches
    // it once gone.
    std::weak_ptr<GuestFileRequests> weak = weak_from_this();
    dispatch::asyncAfter(dispatch::Queue::main(), kGuestFileRequestExpiry, [weak, id] {
        if (const auto self = weak.lock()) self->expire(id);
    });
    dispatch::Queue::main().post([weak] {
        if (const auto self = weak.lock()) self->surface();
    });
}

void GuestFileRequests::expire(const UUID& id) {
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const PendingGuestFileRequest& r) { return r.id == id; });
    // The timer isn't cancelled when an offer is answered earlier; it finds no such id and ends
    // here.
    if (it == waiting_.end()) return;
    PendingGuestFileRequest request = std::move(*it);
    waiting_.erase(it);
    refresh();
    runtime::runtimeLog(runtime::LogLevel::info, "Runtime",
                        "[GuestAgent] Auto-declining stale guest file request " + id.string() + " after " +
                            std::to_string(kGuestFileRequestExpiry.count()) + "s");
    if (request.reply) request.reply(std::nullopt);
}

void GuestFileRequests::surface() {
    if (waiting_.empty() || ask(hooks_.popoverShown)) return;
    const dispatch::TimePoint now = dispatch::now();
    // A burst of offers draws attention once per interval.
    if (surfacedAt_ && now - *surfacedAt_ < kGuestFileSurfaceInterval) return;
    surfacedAt_ = now;
    if (ask(hooks_.windowVisible)) {
        // Unlike with ask(), an unset applicationActive means no request for attention.
        if (hooks_.applicationActive && !hooks_.applicationActive()) call(hooks_.requestAttention);
        if (ask(hooks_.queuedFilesItemOnScreen)) call(hooks_.showPopover);
        return;
    }
    // With no visible window, a second interval of its own limits the notices further.
    if (reportedAt_ && now - *reportedAt_ < kGuestFileNoticeInterval) return;
    reportedAt_ = now;
    if (hooks_.reportWaiting) hooks_.reportWaiting(waiting_.size());
}

void GuestFileRequests::acceptAll() {
    std::vector<PendingGuestFileRequest> taken = std::move(waiting_);
    // A moved-from vector has no guaranteed content, so it is cleared. Hooks and replies then see
    // an empty list.
    waiting_.clear();
    // Every transfer is announced before the first reply can set one going.
    for (const auto& request : taken)
        if (hooks_.inboundStarted) hooks_.inboundStarted(request.id, request.name);
    refresh();
    const std::filesystem::path folder = hooks_.downloadsFolder ? hooks_.downloadsFolder() : std::filesystem::path();
    for (auto& request : taken)
        if (request.reply) request.reply(folder);
}

void GuestFileRequests::declineAll() {
    std::vector<PendingGuestFileRequest> taken = std::move(waiting_);
    waiting_.clear();
    // The popover stays open while downloads are still in flight.
    if (!ask(hooks_.downloadsInFlight)) call(hooks_.closePopover);
    refresh();
    for (auto& request : taken)
        if (request.reply) request.reply(std::nullopt);
}

}  // namespace corvane::runner
