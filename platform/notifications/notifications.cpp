/*
 * Sends a notification down the first route open to it: the installed backend's recorder, else the
 * desktop's service over D-Bus, else the system log. The backend is shared by all threads behind
 * one mutex; callers copy what they need under the lock and run the callbacks after releasing it.
 * A refusal by the backend's `allowed` ends delivery before any route is tried.
 */
#include "platform/notifications/notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <mutex>

#include "platform/foundation/system_log.h"

namespace corvane::notifications {

namespace {
std::mutex gMutex;
NotificationBackend& backend()
{
    // Allocated once and not deleted, so it stays usable while other static objects are destroyed
    // at exit. Hold gMutex while using the reference.
    static auto* instance = new NotificationBackend();
    return *instance;
}
std::atomic<bool> gNoServiceLogged{false};

// How long a desktop's notification service may take to answer; a hung one
// costs this once per notification, never a wait without end.
constexpr int kNotifyTimeoutMs = 5000;

}  // namespace

bool notifyDesktop(const NotificationRequest& request)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify");
    const bool critical = request.sound == "critical";
    QVariantMap hints;
    // The urgency hint travels as a D-Bus byte, hence uchar; a plain int would be sent as a 32-bit
    // integer.
    hints.insert("urgency", QVariant::fromValue<uchar>(critical ? 2 : 1));
    hints.insert("sound-name", critical ? QString("dialog-warning") : QString("message-new-instant"));
    hints.insert("desktop-entry", QString("com.halvorn.corvane"));
    // The order and types must give the signature susssasa{sv}i. Here 0u replaces no earlier
    // notification, and -1 leaves the display time to the service.
    call << QString("Corvane") << 0u << QString("com.halvorn.corvane") << QString::fromStdString(request.title)
         << QString::fromStdString(request.body) << QStringList() << hints << -1;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

void addNotificationRequest(const NotificationRequest& request)
{
    NotificationBackend current;
    {
        // The mutex isn't recursive: a callback run under it that called setNotificationBackend()
        // would deadlock.
        std::lock_guard guard(gMutex);
        current = backend();
    }
    if (current.allowed && !current.allowed()) return;
    if (current.deliver) {
        current.deliver(request);
        return;
    }
    if (notifyDesktop(request)) return;
    if (!gNoServiceLogged.exchange(true))
        platform::systemLog("com.halvorn.corvane", "notifications", platform::LogLevel::notice,
                            "No desktop notification service answers on the session bus, so notifications "
                            "go to the system log.");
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
