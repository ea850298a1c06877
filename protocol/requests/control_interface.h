// The names of the control service's XPC interface, spelled once for the
// service, the runner, the request driver and the application.
#pragma once

#include <string_view>

namespace corvane {

// The Mach service name the control service listens on for the logged-in user.
inline constexpr std::string_view kControlServiceName = "com.halvorn.corvane.service";
// The control interface: one request envelope in, one encoded response out.
inline constexpr std::string_view kSendRequestMethod = "sendRequest";
// Adds the calling connection to the event subscribers, then replays the
// latest run state of every VM to it.
inline constexpr std::string_view kSubscribeMethod = "subscribeToEvents";
// The one-way method a subscriber exports; one encoded ServiceEvent each.
inline constexpr std::string_view kDidReceiveEventMethod = "didReceiveEvent";

}  // namespace corvane
