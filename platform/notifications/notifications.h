// User notifications (the user-notification centre): a request with a title,
// a body and a sound, delivered at once. Where the user has not allowed
// notifications, nothing is shown and nothing is reported.
//
// On Linux a program of a UI session records them in the session's events
// (platform/uisession installs that recorder); without a recorder they go to
// the desktop's notification service (org.freedesktop.Notifications on the
// session bus), and to the system log where none answers.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace corvane::notifications {

struct NotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    std::string sound = "default";  // or "critical"
    // Handed back with the notification when the user opens it ("vmID").
    std::map<std::string, std::string> userInfo;
};

// Asks for permission to show alerts and play sounds and calls `answer` with
// the decision. Nobody is asked here: the backend's `allowed` decides
// (granted without a backend), and `answer` runs at once on this thread.
void requestAuthorization(const std::function<void(bool granted)>& answer);

// Delivers the request now, when notifications are allowed. Any thread.
void addNotificationRequest(const NotificationRequest& request);

// Where delivered notifications go, and whether the user allows them.
struct NotificationBackend {
    std::function<bool()> allowed;
    std::function<void(const NotificationRequest&)> deliver;
};
void setNotificationBackend(NotificationBackend backend);

// Shows the request through the desktop's notification service; false when
// there is no session bus or no service answered. A critical sound is the
// critical urgency.
bool notifyDesktop(const NotificationRequest& request);

}  // namespace corvane::notifications
