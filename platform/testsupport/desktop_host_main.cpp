// corvane-test-desktop-host [--tray] [--portal <scheme>] [--notifications]
//
// The parts of a desktop session that tests play on a private session bus:
// with --tray a tray host (org.kde.StatusNotifierWatcher, the registry a
// desktop's panel keeps of its StatusNotifierItems, with a host registered),
// with --portal the XDG settings portal's colour scheme (0 no preference,
// 1 dark, 2 light), with --notifications a notification service
// (org.freedesktop.Notifications) that keeps every notification it is given
// and shows none. It writes "ready" and a newline to descriptor 3 once it
// owns its names, then reads commands on standard input, one a line, and
// answers each with one line of JSON on standard output:
//
//   items                the registered items: service, path, and their
//                        Id, Title, Status, ToolTip's title and Menu
//   menu                 the first item's menu as its host opens it
//                        (AboutToShow, then GetLayout): every entry's label,
//                        whether it is enabled, a separator, its children
//   click <label>[/<label>]  the first item's entry of that label (in the
//                        submenu of the first label) clicked, as the panel
//                        does on a click
//   scheme <n>           the portal's scheme changed, and SettingChanged sent
//   notifications        the notifications posted so far, in order: app name,
//                        summary, body, and the hints' text values
//
// An item that registers is announced unasked: {"registered": "<service>"}.
// It ends on SIGTERM or when its input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QSocketNotifier>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Applications look for the desktop's services under exactly these names, paths and interfaces, so
// they must stay as the protocols fix them.
constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNotificationsService = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// How long an item may take to answer. The calls block the host's only event loop, so commands and
// bus requests wait behind a slow item too.
constexpr int kCallTimeoutMs = 60'000;

// dump() without an indent escapes newlines inside strings, so a value stays on one line; endl
// flushes it, or a test reading through a pipe could wait for an answer still in the buffer.
void say(const json& line)
{
    std::cout << line.dump() << std::endl;
}

// `service` is a unique bus name or a well-known one, whichever the item registered with. With
// `path` it is both the item's identity and the address later calls go to.
struct Item {
    QString service, path;
};

// Answers org.freedesktop.DBus.Properties from a ready map. Get carries the interface and then the
// property's name, hence arguments[1]; the interface is not compared. An unknown name, or a Set,
// gets the error reply, so the caller isn't left waiting.
QDBusMessage propertiesReply(const QDBusMessage& message, const QVariantMap& properties)
{
    const QList<QVariant> arguments = message.arguments();
    // The map goes out as a{sv} with its values wrapped by Qt; the single value of a Get has to be
    // wrapped in QDBusVariant by hand to go out as type v.
    if (message.member() == "GetAll") return message.createReply(QVariant::fromValue(properties));
    const QString name = arguments.size() >= 2 ? arguments[1].toString() : QString();
    if (message.member() == "Get" && properties.contains(name))
        return message.createReply(QVariant::fromValue(QDBusVariant(properties.value(name))));
    return message.createErrorReply(QDBusError::UnknownProperty, "no such property");
}

// The watcher as a panel keeps it: items register, and a host is there.
class TrayWatcher : public QDBusVirtualObject {
public:
    // A virtual object has no slots for Qt to describe, so the text is written by hand. Nothing
    // checks it against handleMessage(): a method or property changed there has to be changed here
    // too.
    QString introspect(const QString&) const override
    {
        return "<interface name=\"org.kde.StatusNotifierWatcher\">"
               "<method name=\"RegisterStatusNotifierItem\"><arg type=\"s\" direction=\"in\"/></method>"
               "<method name=\"RegisterStatusNotifierHost\"><arg type=\"s\" direction=\"in\"/></method>"
               "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
               "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
               "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
               "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
               "<signal name=\"StatusNotifierHostRegistered\"/>"
               "</interface>";
    }
    // Returning true tells Qt that the message is dealt with, so a reply must have been sent by
    // then; on false Qt answers the caller with an error itself.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() == "org.freedesktop.DBus.Properties") {
            // Built anew for each request, so the list holds what has registered up to now.
            QStringList names;
            for (const Item& item : items) names << item.service + item.path;
            const QVariantMap properties{{"RegisteredStatusNotifierItems", names},
                                         {"IsStatusNotifierHostRegistered", true},
                                         {"ProtocolVersion", 0}};
            connection.send(propertiesReply(message, properties));
            return true;
        }
        // Only acknowledged: IsStatusNotifierHostRegistered is true from the start, whether or not
        // a host registers.
        if (message.member() == "RegisterStatusNotifierHost") {
            connection.send(message.createReply());
            return true;
        }
        if (message.member() != "RegisterStatusNotifierItem" || message.arguments().size() != 1) return false;
        // A service name, or an object path of the caller's.
        const QString named = message.arguments()[0].toString();
        // "/Item" sent by :1.42 becomes service ":1.42" and path "/Item"; "org.example.App"
        // becomes that service with the default path "/StatusNotifierItem".
        Item item;
        if (named.startsWith('/')) {
            item.service = message.service();
            item.path = named;
        } else {
            item.service = named;
            item.path = "/StatusNotifierItem";
        }
        // The reply goes out before the search for a known item, so one that registers again is
        // answered too, but causes no second signal and no second line on standard output.
        connection.send(message.createReply());
        // An item may register again (as Qt's does when it is shown); the
        // panel keeps it once.
        for (const Item& known : items)
            if (known.service == item.service && known.path == item.path) return true;
        // Items are only ever added. The first to register stays at the front, which is the one
        // `menu` and `click` use, and one that has left the bus is still listed.
        items.push_back(item);
        QDBusMessage signal = QDBusMessage::createSignal(kWatcherPath, kWatcherService, "StatusNotifierItemRegistered");
        // The same joined form, service then path, as in RegisteredStatusNotifierItems, so a
        // listener can match the two.
        signal << item.service + item.path;
        connection.send(signal);
        say({{"registered", item.service.toStdString()}});
        return true;
    }

    std::vector<Item> items;
};

// The settings portal as far as an appearance reads it.
class SettingsPortal : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override
    {
        return "<interface name=\"org.freedesktop.portal.Settings\"><method name=\"Read\">"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"v\" direction=\"out\"/></method>"
               "<signal name=\"SettingChanged\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"v\"/></signal>"
               "</interface>";
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != "Read") return false;
        const auto arguments = message.arguments();
        if (arguments.size() != 2 || arguments[0].toString() != "org.freedesktop.appearance" ||
            arguments[1].toString() != "color-scheme") {
            // A refusal is an answer as well, so true follows; with false Qt would send an error
            // of its own on top of this one.
            connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting"));
            return true;
        }
        // Wrapped twice, as older portals answer.
        const QDBusVariant inner(QVariant::fromValue(scheme));
        // For scheme 1 the reply is a variant holding a variant holding the uint 1, so a reader
        // has to unwrap it twice.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }
    // Kept unsigned because the setting travels as D-Bus type u; an int would go out as i.
    // servePortal() sets it, and the `scheme` command changes it while the host runs.
    uint scheme = 0;
};

// The desktop's notification service as far as an application posts to it:
// Notify (its id answered, one more each time), the capabilities and the
// server's information. Nothing is shown; each notification is kept.
class NotificationService : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override
    {
        return "<interface name=\"org.freedesktop.Notifications\">"
               "<method name=\"Notify\"><arg type=\"s\" direction=\"in\"/><arg type=\"u\" direction=\"in\"/>"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"as\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"in\"/>"
               "<arg type=\"i\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/></method>"
               "<method name=\"GetCapabilities\"><arg type=\"as\" direction=\"out\"/></method>"
               "<method name=\"GetServerInformation\"><arg type=\"s\" direction=\"out\"/>"
               "<arg type=\"s\" direction=\"out\"/><arg type=\"s\" direction=\"out\"/>"
               "<arg type=\"s\" direction=\"out\"/></method>"
               "<method name=\"CloseNotification\"><arg type=\"u\" direction=\"in\"/></method>"
               "</interface>";
    }
    // A Notify without exactly 8 arguments matches no branch and ends at the final false, so the
    // indexes up to 6 used below are in range.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != "org.freedesktop.Notifications") return false;
        const auto arguments = message.arguments();
        if (message.member() == "Notify" && arguments.size() == 8) {
            // Notify's arguments are app name, replaced id, icon, summary, body, actions, hints
            // and timeout, which puts the summary at 3, the body at 4 and the hints at 6.
            json entry{{"app", arguments[0].toString().toStdString()},
                       {"summary", arguments[3].toString().toStdString()},
                       {"body", arguments[4].toString().toStdString()}};
            json hints = json::object();
            const QVariantMap map = qdbus_cast<QVariantMap>(arguments[6]);
            for (auto it = map.begin(); it != map.end(); ++it) {
                // A hint's value can arrive inside one or more variants, so it is unwrapped before
                // its type is looked at. What has no text form, such as an image's structure, is
                // left out; a bool is kept as "true" or "false".
                QVariant value = it.value();
                while (value.userType() == qMetaTypeId<QDBusVariant>()) value = qvariant_cast<QDBusVariant>(value).variant();
                if (value.canConvert<QString>()) hints[it.key().toStdString()] = value.toString().toStdString();
            }
            entry["hints"] = hints;
            posted.push_back(entry);
            // Counted after the push, so the first id is 1 and the second 2. The replaced id in
            // argument 1 is not read: a replacement is kept as a further entry with an id of its
            // own.
            connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(posted.size()))));
            return true;
        }
        if (message.member() == "GetCapabilities") {
            // Applications may shape what they post by this list, so a change here can change what
            // ends up in `posted`.
            connection.send(message.createReply(QStringList{"body", "sound"}));
            return true;
        }
        if (message.member() == "GetServerInformation") {
            QDBusMessage reply = message.createReply();
            reply << QString("corvane-test-desktop-host") << QString("Corvane") << QString("1") << QString("1.2");
            connection.send(reply);
            return true;
        }
        // Acknowledged without touching `posted`, so a closed notification is still reported by
        // the `notifications` command.
        if (message.member() == "CloseNotification") {
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    // Made an array at once because a default json is null, and `notifications` would then answer
    // null instead of [] before the first post.
    json posted = json::array();
};

// Takes off however many variant layers there are. A property missing from a map comes in as an
// invalid QVariant and goes out unchanged; it converts to an empty string or false, so callers
// needn't test for it first.
QVariant unwrapped(QVariant value)
{
    while (value.userType() == qMetaTypeId<QDBusVariant>()) value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

// One layout entry, (ia{sv}av), and its children.
json layoutEntry(const QDBusArgument& argument)
{
    // A QDBusArgument is read as a stream, in the order of its signature: id, properties, then the
    // array of children. Each begin needs its matching end before reading goes on at the level
    // above.
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    json children = json::array();
    argument.beginArray();
    // The children are of type av: each is a variant around another (ia{sv}av). Qt knows no C++
    // type for that structure and hands it over as a QDBusArgument, which the recursion reads in
    // the same way.
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        const QDBusArgument inner = qvariant_cast<QDBusArgument>(child.variant());
        children.push_back(layoutEntry(inner));
    }
    argument.endArray();
    argument.endStructure();
    json entry;
    entry["id"] = id;
    const std::string label = unwrapped(properties.value("label")).toString().toStdString();
    entry["label"] = label;
    // A menu may leave out properties that have their default value, so a missing `enabled` or
    // `visible` means true, while a missing `type` gives an empty string and so no separator.
    entry["enabled"] = !properties.contains("enabled") || unwrapped(properties.value("enabled")).toBool();
    entry["visible"] = !properties.contains("visible") || unwrapped(properties.value("visible")).toBool();
    entry["separator"] = unwrapped(properties.value("type")).toString() == "separator";
    entry["children"] = children;
    return entry;
}

// Owns the three services and registers them on the bus by address, so it must stay in place and
// outlive the event loop. Bus requests and commands both run on that loop's thread, which is why
// the shared items, scheme and notifications need no lock.
class Host {
public:
    Host(QDBusConnection connection) : bus_(std::move(connection)) {}

    // The object is registered before the name, so whoever sees the name appear finds the object
    // behind it. The first step that fails ends the chain with false, as when another process owns
    // the name. The pid keeps the host's own name unique.
    bool serveTray()
    {
        return bus_.registerVirtualObject(kWatcherPath, &watcher_) && bus_.registerService(kWatcherService) &&
               bus_.registerService("org.kde.StatusNotifierHost-" + QString::number(::getpid()));
    }
    // The scheme is set before the name is owned, so even the first Read gets the value asked for.
    bool servePortal(uint scheme)
    {
        portal_.scheme = scheme;
        return bus_.registerVirtualObject(kPortalPath, &portal_) && bus_.registerService(kPortalService);
    }

    bool serveNotifications()
    {
        return bus_.registerVirtualObject(kNotificationsPath, &notifications_) &&
               bus_.registerService(kNotificationsService);
    }

    // Every branch says exactly one line, so a test can pair answers with commands by order, apart
    // from the unasked "registered" lines. The offsets 6 and 7 are the lengths of "click " and
    // "scheme ": "click File/Quit" passes on "File/Quit".
    void command(const std::string& line)
    {
        if (line == "notifications") return say({{"notifications", notifications_.posted}});
        if (line == "items") return say(items());
        if (line == "menu") return say(menu());
        if (line.rfind("click ", 0) == 0) return say(click(line.substr(6)));
        if (line.rfind("scheme ", 0) == 0) return say(scheme(static_cast<uint>(std::stoul(line.substr(7)))));
        say({{"error", "unknown command: " + line}});
    }

private:
    // Block runs no event loop while it waits. No registration can therefore be handled in the
    // meantime, and references into watcher_.items stay valid across the call. An error, a timeout
    // or an empty reply gives nullopt.
    std::optional<QVariantMap> itemProperties(const Item& item)
    {
        QDBusMessage call =
            QDBusMessage::createMethodCall(item.service, item.path, "org.freedesktop.DBus.Properties", "GetAll");
        call << QString(kItemInterface);
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
        return qdbus_cast<QVariantMap>(reply.arguments()[0]);
    }

    // Asks each item afresh, so the answer shows its present title and status. An item that
    // doesn't answer keeps its place in the list with service and path alone.
    json items()
    {
        json list = json::array();
        for (const Item& item : watcher_.items) {
            json entry{{"service", item.service.toStdString()}, {"path", item.path.toStdString()}};
            if (const auto properties = itemProperties(item)) {
                entry["id"] = unwrapped(properties->value("Id")).toString().toStdString();
                entry["title"] = unwrapped(properties->value("Title")).toString().toStdString();
                entry["status"] = unwrapped(properties->value("Status")).toString().toStdString();
                entry["menu"] = qvariant_cast<QDBusObjectPath>(unwrapped(properties->value("Menu"))).path().toStdString();
                // ToolTip is (sa(iiay)ss): icon name, pixmaps, title, text.
                const QVariant tip = unwrapped(properties->value("ToolTip"));
                // Qt leaves a structure it has no registered type for as a QDBusArgument. Without
                // a ToolTip the variant is invalid, and the entry gets no "toolTip" key.
                if (tip.userType() == qMetaTypeId<QDBusArgument>()) {
                    // const matters: the const beginStructure() reads, while the other overload
                    // starts writing a structure.
                    const QDBusArgument argument = qvariant_cast<QDBusArgument>(tip);
                    QString icon, title, text;
                    argument.beginStructure();
                    argument >> icon;
                    argument.beginArray();
                    // The pixmaps have to be read through although they aren't kept, because the
                    // title comes after them in the stream.
                    while (!argument.atEnd()) {
                        int width = 0, height = 0;
                        QByteArray pixels;
                        argument.beginStructure();
                        argument >> width >> height >> pixels;
                        argument.endStructure();
                    }
                    argument.endArray();
                    argument >> title >> text;
                    argument.endStructure();
                    entry["toolTip"] = title.toStdString();
                }
                // The picture the panel would draw.
                entry["hasIcon"] = !unwrapped(properties->value("IconName")).toString().isEmpty() ||
                                   properties->contains("IconPixmap");
            }
            list.push_back(entry);
        }
        return {{"items", list}};
    }

    // Fetches the first item's menu anew at each call, since an application may rebuild it
    // whenever it is about to open. Failures come back as an object with "error", which click()
    // looks for.
    json menu()
    {
        if (watcher_.items.empty()) return {{"error", "no item registered"}};
        const Item& item = watcher_.items.front();
        const auto properties = itemProperties(item);
        if (!properties) return {{"error", "the item does not answer"}};
        const QString menuPath = qvariant_cast<QDBusObjectPath>(unwrapped(properties->value("Menu"))).path();
        // A missing Menu property gives an empty path; "/" is taken as no menu as well.
        if (menuPath.isEmpty() || menuPath == "/") return {{"error", "the item has no menu"}};
        // A panel tells the menu it opens; the application fills it then.
        QDBusMessage opening = QDBusMessage::createMethodCall(item.service, menuPath, kMenuInterface, "AboutToShow");
        // Id 0 is the menu's root. The answer is not used, as the whole layout is fetched next in
        // any case; the blocking call only makes sure that the application has had its turn to
        // fill the menu.
        opening << 0;
        (void)bus_.call(opening, QDBus::Block, kCallTimeoutMs);
        QDBusMessage layout = QDBusMessage::createMethodCall(item.service, menuPath, kMenuInterface, "GetLayout");
        // From the root (0), to any depth (-1), with all properties (an empty list of names).
        layout << 0 << -1 << QStringList();
        const QDBusMessage reply = bus_.call(layout, QDBus::Block, kCallTimeoutMs);
        // A good reply has two arguments, the layout's revision and the root entry; only the
        // second is read.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
            return {{"error", "GetLayout failed: " + reply.errorMessage().toStdString()}};
        const QDBusArgument root = qvariant_cast<QDBusArgument>(reply.arguments()[1]);
        // The root only holds the top-level entries, so its children are given as the menu.
        return {{"menu", layoutEntry(root)["children"]}};
    }

    // Goes through menu() first, so the application has filled its menu and the ids come from the
    // layout just fetched. Labels are compared exactly as the application sent them, access-key
    // underscores included, and a slash always separates two levels.
    json click(const std::string& path)
    {
        const json shown = menu();
        if (shown.contains("error")) return shown;
        // The entry named by the labels of the path, level by level.
        const json* entries = &shown["menu"];
        // `entries` and `found` point into `shown`, which therefore has to stay alive and
        // unchanged until the id is read for the event.
        const json* found = nullptr;
        std::size_t start = 0;
        // For "File/Quit" the first round finds the slash at 4, takes "File" and goes on in its
        // children from 5; the second finds no slash, takes "Quit" and stops with `found` on it.
        while (start <= path.size()) {
            const auto slash = path.find('/', start);
            const std::string label = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            found = nullptr;
            // The search doesn't stop at a match, so of several entries with the same label the
            // last is taken.
            for (const json& entry : *entries)
                if (entry["label"] == label) found = &entry;
            if (!found) return {{"error", "no entry " + path}};
            if (slash == std::string::npos) break;
            entries = &(*found)["children"];
            start = slash + 1;
        }
        const Item& item = watcher_.items.front();
        const QString menuPath =
            qvariant_cast<QDBusObjectPath>(unwrapped(itemProperties(item)->value("Menu"))).path();
        QDBusMessage event = QDBusMessage::createMethodCall(item.service, menuPath, kMenuInterface, "Event");
        // Event takes the entry's id, the kind of event, a variant of data and a time. The data
        // means nothing for a click, but a variant must hold some value to be sent, hence the 0.
        event << (*found)["id"].get<int>() << QString("clicked") << QVariant::fromValue(QDBusVariant(QVariant::fromValue(0)))
              << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
        // Waits until the application has answered the event, so "clicked" is not said before
        // that. A timeout comes back as an error message too.
        const QDBusMessage reply = bus_.call(event, QDBus::Block, kCallTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) return {{"error", reply.errorMessage().toStdString()}};
        return {{"clicked", path}};
    }

    // Stores the value as well as announcing it, so a later Read agrees with the signal. The value
    // is wrapped once here, unlike the twice of Read's reply.
    json scheme(uint value)
    {
        portal_.scheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, kSettingsInterface, "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        // "sent" only says that the message was handed to the connection, not that anyone has
        // received it.
        return {{"scheme", value}, {"sent", bus_.send(signal)}};
    }

    QDBusConnection bus_;
    TrayWatcher watcher_;
    SettingsPortal portal_;
    NotificationService notifications_;
};

}  // namespace

int main(int argc, char** argv)
{
    bool tray = false, notifications = false;
    std::optional<uint> portal;
    // Options are checked before the bus is touched. A --portal with no value after it fails the i
    // + 1 test and ends in the usage message.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tray") == 0) tray = true;
        else if (std::strcmp(argv[i], "--notifications") == 0) notifications = true;
        else if (std::strcmp(argv[i], "--portal") == 0 && i + 1 < argc) portal = static_cast<uint>(std::stoul(argv[++i]));
        else {
            std::fprintf(stderr, "usage: corvane-test-desktop-host [--tray] [--portal <scheme>] [--notifications]\n");
            return 64;
        }
    }
    // Must exist before the session bus is used, as Qt's D-Bus connection relies on the
    // application object.
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "corvane-test-desktop-host: no session bus\n");
        return 1;
    }
    Host host(bus);
    // Only the services asked for are set up. If one can't be, the host ends before it reports
    // ready, so a test never starts against half a desktop.
    if ((tray && !host.serveTray()) || (portal && !host.servePortal(*portal)) ||
        (notifications && !host.serveNotifications())) {
        std::fprintf(stderr, "corvane-test-desktop-host: could not own the desktop's names\n");
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Comes after the names are owned, so a test may call the services as soon as it has read the
    // word; requests that arrive before exec() wait for the event loop.
    if (::write(3, "ready\n", 6) < 0) {
        // Started without a report descriptor: nobody waits for the word.
    }
    ::close(3);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // Holds input that doesn't yet make a whole line. If "ite" arrives and then "ms\nmenu\n",
    // nothing runs after the first read, and `items` and then `menu` run after the second.
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // At end of input the descriptor stays readable, so the notifier is turned off or it would
        // keep firing until the loop ends. A last line without its newline is not run.
        if (count <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            // Taken out before the command runs, so `pending` starts with the next line when the
            // loop searches again.
            pending.erase(0, end + 1);
            if (!line.empty()) host.command(line);
        }
    });
    return application.exec();
}
