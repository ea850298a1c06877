// The connecting overlay's state: a brief message at first and, 2 s later
// on the dispatch clock, the explanation that follows whether the service
// is still starting and how long ago the machine started.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "platform/dispatch/clock.h"

namespace corvane::app {

inline constexpr std::string_view kConnectingTitle = "Starting Corvane";
inline constexpr double kConnectingExplanationDelay = 2.0;
// Under this many seconds of uptime the machine counts as just started.
inline constexpr double kRecentBootUptime = 600;

std::string_view connectingMessage(bool showExplanation, bool serviceIsStarting, double uptimeSeconds);

// One appearance of the overlay: start() when shown, destroyed when hidden.
class ConnectingOverlayModel {
public:
    // `changed` is called on the main queue when the explanation appears.
    explicit ConnectingOverlayModel(std::function<void()> changed);
    ~ConnectingOverlayModel();
    ConnectingOverlayModel(const ConnectingOverlayModel&) = delete;
    ConnectingOverlayModel& operator=(const ConnectingOverlayModel&) = delete;

    void start();
    bool showExplanation() const { return showExplanation_; }

private:
    std::function<void()> changed_;
    bool showExplanation_ = false;
    std::optional<dispatch::ScheduledWork> timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Seconds since the machine started.
double systemUptime();

}  // namespace corvane::app
