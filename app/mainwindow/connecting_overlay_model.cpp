/*
 * Chooses the overlay's message and turns the explanation on after a delay. start() schedules one
 * timer on the main queue; when it fires, the flag is set before the callback runs, so a callback
 * that reads showExplanation() sees true.
 */
#include "app/mainwindow/connecting_overlay_model.h"

#include <chrono>

#include "platform/foundation/process_info.h"

namespace corvane::app {

std::string_view connectingMessage(bool showExplanation, bool serviceIsStarting, double uptimeSeconds)
{
    if (!showExplanation) return "Connecting to the background service\u2026";
    if (!serviceIsStarting)
        return "Still connecting to the background service. Your virtual machines keep running while this happens.";
    // The limit itself is excluded: 599 s gets the longer text, 600 s the short one.
    if (uptimeSeconds < kRecentBootUptime)
        return "Corvane's background service is still starting\u2026 This can take a minute after your Mac starts up.";
    return "Corvane's background service is still starting\u2026";
}

ConnectingOverlayModel::ConnectingOverlayModel(std::function<void()> changed) : changed_(std::move(changed)) {}

ConnectingOverlayModel::~ConnectingOverlayModel()
{
    *alive_ = false;
    if (timer_) timer_->cancel();
}

void ConnectingOverlayModel::start()
{
    // timer_ is never reset, so a repeated call does nothing, even after the timer has fired.
    if (timer_) return;
    std::weak_ptr<bool> alive = alive_;
    timer_ = dispatch::asyncAfter(dispatch::Queue::main(),
                                  std::chrono::duration_cast<dispatch::Duration>(
                                      std::chrono::duration<double>(kConnectingExplanationDelay)),
                                  [this, alive] {
                                      const auto living = alive.lock();
                                      // Checked before any member is touched, so a callback that
                                      // still runs after destruction returns without using the
                                      // model.
                                      if (!living || !*living) return;
                                      showExplanation_ = true;
                                      if (changed_) changed_();
                                  });
}

double systemUptime()
{
    const auto since = std::chrono::system_clock::now() - platform::bootTime();
    return std::chrono::duration<double>(since).count();
}

}  // namespace corvane::app
