#include "platform/notifications/notifications.h"

#include <mutex>

#include "platform/foundation/system_log.h"

namespace corvane::notifications {

namespace {
std::mutex gMutex;
NotificationBackend& backend()
{
    static auto* instance = new NotificationBackend();
    return *instance;
}
}  // namespace

void addNotificationRequest(const NotificationRequest& request)
{
    NotificationBackend current;
    {
        std::lock_guard guard(gMutex);
        current = backend();
    }
    if (current.allowed && !current.allowed()) return;
    if (current.deliver) {
        current.deliver(request);
        return;
    }
    platform::systemLog("com.halvorn.corvane", "notifications", platform::LogLevel::info,
                        request.title + ": " + request.body);
}

void requestAuthorization(const std::function<void(bool granted)>& answer)
{
    std::function<bool()> allowed;
    {
        std::lock_guard guard(gMutex);
        allowed = backend().allowed;
    }
    if (answer) answer(!allowed || allowed());
}

void setNotificationBackend(NotificationBackend replacement)
{
    std::lock_guard guard(gMutex);
    backend() = std::move(replacement);
}

}  // namespace corvane::notifications
