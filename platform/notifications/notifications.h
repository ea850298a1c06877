// User notifications (the user-notification centre): a request with a title,
// a body and a sound, delivered at once. Where the user has not allowed
// notifications, nothing is shown and nothing is reported.
//
// On Linux a program of a UI session records them in the session's events
// (platform/uisession installs that recorder); without a recorder they go
// to the system log.
#pragma once

#include <functional>
#include <string>

namespace corvane::notifications {

struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    std::string sound = "default";
};

// Delivers the request now, when notifications are allowed. Any thread.
void addNotificationRequest(const NotificationRequest& request);

// Where delivered notifications go, and whether the user allows them.
struct NotificationBackend {
    std::function<bool()> allowed;
    std::function<void(const NotificationRequest&)> deliver;
};
void setNotificationBackend(NotificationBackend backend);

}  // namespace corvane::notifications
