// Files the guest offers to the Mac, waiting for the user's decision: at most
// 64 at a time, each declined by itself after 120 s, shown in the VM window
// at most every 30 s and, with no window on screen, reported to the service
// at most every 10 minutes. Main queue only; times are the dispatch clock's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "platform/dispatch/clock.h"

namespace corvane::runner {

inline constexpr std::size_t kGuestFileRequestLimit = 64;
inline constexpr std::chrono::seconds kGuestFileRequestExpiry{120};
inline constexpr std::chrono::seconds kGuestFileSurfaceInterval{30};
inline constexpr std::chrono::seconds kGuestFileNoticeInterval{600};

struct PendingGuestFileRequest {
    UUID id;
    std::string name;
    std::int64_t totalSize = 0;
    bool isDirectory = false;
    // A folder accepts the offer and downloads it there; none declines it.
    std::function<void(std::optional<std::filesystem::path>)> reply;
    dispatch::TimePoint arrivedAt;
};

class GuestFileRequests : public std::enable_shared_from_this<GuestFileRequests> {
public:
    // What the queue needs of the window and the controller; a hook left
    // empty is a window without that part.
    struct Hooks {
        std::function<bool()> windowVisible;
        std::function<bool()> popoverShown;
        std::function<bool()> applicationActive;
        std::function<void()> requestAttention;
        std::function<bool()> queuedFilesItemOnScreen;
        std::function<void()> showPopover;
        std::function<void()> closePopover;
        std::function<void()> refreshIndicators;
        // The notice to the service, with the number waiting.
        std::function<void(std::size_t)> reportWaiting;
        std::function<std::filesystem::path()> downloadsFolder;
        // A saved offer's download is under way.
        std::function<void(const UUID&, const std::string&)> inboundStarted;
        std::function<bool()> downloadsInFlight;
    };

    static std::shared_ptr<GuestFileRequests> make(Hooks hooks);

    // An offer: declined at once past the limit, else kept until the user
    // decides or it expires.
    void accept(const UUID& id, const std::string& name, std::int64_t totalSize, bool isDirectory,
                std::function<void(std::optional<std::filesystem::path>)> reply);
    // "Save All": every waiting offer into the downloads folder, in order.
    void acceptAll();
    // "Decline": every waiting offer refused, in order.
    void declineAll();
    // Brings waiting offers to the user's attention, within the throttles.
    void surface();

    // The window installs its popover and attention hooks here.
    Hooks& hooks() { return hooks_; }

    const std::vector<PendingGuestFileRequest>& waiting() const { return waiting_; }
    std::vector<std::string> waitingNames() const;

private:
    explicit GuestFileRequests(Hooks hooks) : hooks_(std::move(hooks)) {}
    void expire(const UUID& id);
    void refresh() const;

    Hooks hooks_;
    std::vector<PendingGuestFileRequest> waiting_;
    std::optional<dispatch::TimePoint> surfacedAt_;
    std::optional<dispatch::TimePoint> reportedAt_;
};

}  // namespace corvane::runner
