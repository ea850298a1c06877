/*
 * Tests the delivery routes on a private session bus, so that the user's own desktop is left
 * alone. The suite shares one bus, one application object and one server thread; a test that needs
 * a service starts the recording one, and another runs a real daemon. Requests go in through
 * addNotificationRequest(), and the tests then look at what arrived at the service, the backend or
 * the system log handler. Each test's end stops its server and resets backend and log handler,
 * because the next test depends on finding none.
 */
#include "platform/notifications/notifications.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QVariantMap>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/system_log.h"
#include "platform/testsupport/desktop_session.h"

namespace corvane::notifications {
namespace {

struct NotifyCall {
    std::string appName, summary, body;
    // Stays -1 when the call carries no urgency hint, which tells a missing hint from a real
    // level.
    int urgency = -1;
    std::string soundName;
};

// The desktop's notification service as the test plays it: records every
// Notify call and answers with an identifier. It lives on a thread of its
// own, so that a blocking call from the test's thread gets its answer.
class RecordingNotificationServer : public QDBusVirtualObject {
public:
    // Describes the same eight arguments that handleMessage() checks by signature; change the two
    // together.
    QString introspect(const QString&) const override
    {
        return "<interface name=\"org.freedesktop.Notifications\"><method name=\"Notify\">"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"as\" direction=\"in\"/>"
               "<arg type=\"a{sv}\" direction=\"in\"/><arg type=\"i\" direction=\"in\"/>"
               "<arg type=\"u\" direction=\"out\"/></method></interface>";
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // False tells Qt that the message wasn't handled here, and Qt then answers the caller with
        // an error itself.
        if (message.interface() != "org.freedesktop.Notifications" || message.member() != "Notify") return false;
        const QList<QVariant> arguments = message.arguments();
        if (arguments.size() != 8 || message.signature() != "susssasa{sv}i") {
            // The error counts as handled, so Qt adds no second reply. notifyDesktop() sees a
            // reply that isn't a ReplyMessage and returns false, and the request lands in the
            // system log, where the first test would notice it.
            connection.send(message.createErrorReply(QDBusError::InvalidArgs, "unexpected arguments"));
            return true;
        }
        NotifyCall call;
        call.appName = arguments[0].toString().toStdString();
        call.summary = arguments[3].toString().toStdString();
        call.body = arguments[4].toString().toStdString();
        // A nested map arrives as a QDBusArgument still to be unpacked, so it needs qdbus_cast;
        // the plain strings above convert directly.
        const QVariantMap hints = qdbus_cast<QVariantMap>(arguments[6]);
        if (hints.contains("urgency")) call.urgency = hints.value("urgency").toInt();
        call.soundName = hints.value("sound-name").toString().toStdString();
        {
            // Stored before the reply goes out, so once the sender's blocking call returns,
            // recorded() already holds the notification and the tests need no waiting.
            std::lock_guard guard(mutex);
            calls.push_back(call);
        }
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
        return true;
    }

    // Returns a copy, which the test's thread can read without holding the lock.
    std::vector<NotifyCall> recorded()
    {
        std::lock_guard guard(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<NotifyCall> calls;
};

class DesktopNotifications : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        bus_ = std::make_unique<testing::PrivateSessionBus>();
        // Leaves the application and the thread null. SetUp() then skips each test, and the
        // teardown code has to cope with the null pointers.
        if (!bus_->reasonUnavailable().empty()) return;
        // Before the first use of the session bus, which Qt then keeps.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        // QCoreApplication keeps references to argc and argv, so they must outlive this function;
        // hence static.
        static int argc = 1;
        static char name[] = "corvane_notifications_test";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QCoreApplication>(argc, argv);
        serverThread_ = std::make_unique<QThread>();
        // The thread runs an event loop, which the server needs to receive its messages and
        // stopServer() needs to delete it there.
        serverThread_->start();
    }
    static void TearDownTestSuite()
    {
        if (serverThread_) {
            // A QThread must have finished before it is destroyed, so ask its loop to end and
            // wait. The bus goes last, after what was connected to it.
            serverThread_->quit();
            serverThread_->wait();
        }
        serverThread_.reset();
        QDBusConnection::disconnectFromBus("notification-server");
        application_.reset();
        bus_.reset();
    }
    void SetUp() override
    {
        if (!bus_->reasonUnavailable().empty()) GTEST_SKIP() << "No private session bus: " << bus_->reasonUnavailable();
        // An empty backend allows everything and has no recorder, so requests go to the desktop's
        // service unless a test installs its own.
        setNotificationBackend({});
    }
    void TearDown() override
    {
        stopServer();
        setNotificationBackend({});
        // The handlers capture a test's local vector by reference, so none may stay installed
        // after the test.
        platform::setSystemLogHandler(nullptr);
    }

    RecordingNotificationServer& startServer()
    {
        server_ = std::make_unique<RecordingNotificationServer>();
        // Moved while this thread still owns it, and before it is registered, so no message can
        // reach it on the wrong thread.
        server_->moveToThread(serverThread_.get());
        // A second connection, apart from sessionBus(), so that requests cross the bus as they
        // would to another program. Later tests get the same connection back by its name until the
        // suite ends.
        QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus_->address()),
                                                                   "notification-server");
        EXPECT_TRUE(connection.isConnected());
        EXPECT_TRUE(connection.registerVirtualObject("/org/freedesktop/Notifications", server_.get()));
        // The name comes last: whoever finds the service on the bus finds its object in place.
        EXPECT_TRUE(connection.registerService("org.freedesktop.Notifications"));
        return *server_;
    }
    void stopServer()
    {
        if (!server_) return;
        QDBusConnection connection("notification-server");
        // Withdrawn in reverse order, and before the deletion, so no new call is directed at an
        // object about to go.
        connection.unregisterService("org.freedesktop.Notifications");
        connection.unregisterObject("/org/freedesktop/Notifications");
        // Deleted on its own thread, once it has done what it still had to do.
        auto* object = server_.release();
        QMetaObject::invokeMethod(object, [object] { delete object; }, Qt::BlockingQueuedConnection);
    }

    static inline std::unique_ptr<testing::PrivateSessionBus> bus_;
    static inline std::unique_ptr<QCoreApplication> application_;
    static inline std::unique_ptr<QThread> serverThread_;
    std::unique_ptr<RecordingNotificationServer> server_;
};

TEST_F(DesktopNotifications, ATaskEndShowsThroughTheDesktopsServiceWithItsTitleAndBody)
{
    auto& server = startServer();
    std::vector<platform::SystemLogEntry> logged;
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) { logged.push_back(entry); });
    // The literal is split after \x9C because a hex escape takes every hex digit that follows, and
    // the D and e of "Dev" are hex digits.
    addNotificationRequest({"task-1", "Clone Complete", "\xE2\x80\x9C" "Dev\xE2\x80\x9D is ready.", "default", {}});
    addNotificationRequest({"task-2", "Clone Failed", "The disk is full.", "critical", {{"vmID", "x"}}});
    const auto calls = server.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].appName, "Corvane");
    EXPECT_EQ(calls[0].summary, "Clone Complete");
    EXPECT_EQ(calls[0].body, "\xE2\x80\x9C" "Dev\xE2\x80\x9D is ready.");
    EXPECT_EQ(calls[0].urgency, 1);
    EXPECT_FALSE(calls[0].soundName.empty());
    EXPECT_EQ(calls[1].summary, "Clone Failed");
    EXPECT_EQ(calls[1].urgency, 2);
    // Shown on the desktop, so nothing goes to the system log.
    EXPECT_TRUE(logged.empty());
}

TEST_F(DesktopNotifications, DunstShowsATaskEndWithItsTitleAndBody)
{
    if (!testing::hasProgram("dunst") || !testing::hasProgram("dunstctl"))
        GTEST_SKIP() << "dunst is not installed (package dunst)";
    testing::VirtualDisplay display;
    if (!display.reasonUnavailable().empty()) GTEST_SKIP() << "No virtual display: " << display.reasonUnavailable();
    // Taken after SetUpTestSuite() set the bus address, so the daemon and its control program join
    // the private bus too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", QString::fromStdString(display.name()));
    // The daemon's configuration: Debian's, not one of this user's.
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString(std::string(std::getenv("HOME")) + "/no-config"));
    bool registered = false;
    // Watches before the daemon starts, so that a registration during the start isn't missed.
    QDBusServiceWatcher watcher("org.freedesktop.Notifications", QDBusConnection::sessionBus(),
                                QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, [&] { registered = true; });
    QProcess dunst;
    dunst.setProcessEnvironment(environment);
    dunst.start("dunst", {});
    ASSERT_TRUE(dunst.waitForStarted());
    // Asks once directly as well, since the name may be taken already; if it isn't, the watcher
    // sets the flag while the loop below handles events.
    registered = QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications");
    QDeadlineTimer deadline(60'000);
    // Ends on registration, after 60 seconds, or as soon as the daemon exits, so a daemon that
    // fails at once doesn't use up the full minute.
    while (!registered && !deadline.hasExpired() && dunst.state() == QProcess::Running)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 500);
    ASSERT_TRUE(registered) << dunst.readAllStandardError().toStdString();

    std::vector<platform::SystemLogEntry> logged;
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) { logged.push_back(entry); });
    addNotificationRequest({"task-1", "Clone Complete", "Dev is ready.", "default", {}});
    // An empty log means that the daemon answered the call; without an answer the text would have
    // gone there.
    EXPECT_TRUE(logged.empty());
    // Closed notifications are the daemon's history, which it gives as JSON.
    auto dunstctl = [&](const QStringList& arguments) {
        QProcess control;
        control.setProcessEnvironment(environment);
        control.start("dunstctl", arguments);
        EXPECT_TRUE(control.waitForFinished(60'000));
        return control.readAllStandardOutput().toStdString();
    };
    // The count must begin with 1: for the output "1" the search gives position 0.
    EXPECT_EQ(dunstctl({"count", "displayed"}).find('1'), 0u);
    dunstctl({"close-all"});
    const std::string history = dunstctl({"history"});
    EXPECT_NE(history.find("Clone Complete"), std::string::npos) << history;
    EXPECT_NE(history.find("Dev is ready."), std::string::npos) << history;
    dunst.terminate();  // by its pid
    // The service name leaves the bus with the process. A daemon still running would answer the
    // requests of later tests, so it is killed if 30 seconds aren't enough.
    if (!dunst.waitForFinished(30'000)) {
        dunst.kill();
        dunst.waitForFinished();
    }
}

TEST_F(DesktopNotifications, NothingIsShownWhenTheUserDoesNotAllowIt)
{
    auto& server = startServer();
    // The server is running and there is no recorder, so only the refusal can keep the request
    // from arriving.
    setNotificationBackend({[] { return false; }, nullptr});
    addNotificationRequest({"task-1", "Clone Complete", "Done.", "default", {}});
    EXPECT_TRUE(server.recorded().empty());
    // Starts as true, so the false below proves that the answer was called, and before
    // requestAuthorization() returned.
    bool granted = true;
    requestAuthorization([&](bool answer) { granted = answer; });
    EXPECT_FALSE(granted);
}

TEST_F(DesktopNotifications, TheSessionsRecorderTakesThemInsteadOfTheDesktop)
{
    auto& server = startServer();
    std::vector<std::string> delivered;
    // A null `allowed` counts as permission. The service is up as well, so its empty record shows
    // that the recorder ends the delivery.
    setNotificationBackend({nullptr, [&](const NotificationRequest& request) { delivered.push_back(request.title); }});
    addNotificationRequest({"task-1", "Clone Complete", "Done.", "default", {}});
    EXPECT_EQ(delivered, std::vector<std::string>{"Clone Complete"});
    EXPECT_TRUE(server.recorded().empty());
}

TEST_F(DesktopNotifications, WithoutAServiceTheyGoToTheSystemLogWhichSaysSoOnce)
{
    std::vector<platform::SystemLogEntry> logged;
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) { logged.push_back(entry); });
    addNotificationRequest({"task-1", "Clone Complete", "Done.", "default", {}});
    addNotificationRequest({"task-2", "Clone Failed", "The disk is full.", "critical", {}});
    std::vector<std::string> messages;
    for (const auto& entry : logged) messages.push_back(entry.message);
    // The stand-in's one sentence may have gone out in an earlier test of this
    // program; the notifications themselves always do.
    ASSERT_GE(messages.size(), 2u);
    // Counted from the end because of that extra sentence: with two messages these are entries 0
    // and 1, with three they are 1 and 2.
    EXPECT_EQ(messages[messages.size() - 2], "Clone Complete: Done.");
    EXPECT_EQ(messages.back(), "Clone Failed: The disk is full.");
    EXPECT_LE(messages.size(), 3u);
}

}  // namespace
}  // namespace corvane::notifications
