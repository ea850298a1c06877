// The appearance following the desktop's colour-scheme preference, with the
// settings portal played by the test on a private session bus of its own.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QApplication>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include "platform/foundation/system_log.h"
#include "platform/testsupport/desktop_session.h"
#include "platform/ui/desktop_appearance.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::ui {
namespace {

// Checks the rule that turns a portal value into an appearance, then runs the real follower
// against a fake portal. The suite shares one private bus and one extra thread, while each of its
// cases gets a Qt application, and a portal if it calls startPortal. The portal lives on the extra
// thread because followDesktopAppearance blocks the main one while it waits for its first read.
// Changes are then sent with announce, and the case runs the event loop until the new appearance
// shows. TearDown undoes this in order: follower, portal, application.
TEST(DesktopAppearanceRule, ThePreferenceWinsAndNoPreferenceIsThePlatforms)
{
    EXPECT_EQ(colourSchemeFromPortalValue(0), ColourScheme::noPreference);
    EXPECT_EQ(colourSchemeFromPortalValue(1), ColourScheme::dark);
    EXPECT_EQ(colourSchemeFromPortalValue(2), ColourScheme::light);
    // A value past the defined ones gives none instead of noPreference. The appearance comes out
    // the same, as effectiveAppearance falls back to the platform's for both.
    EXPECT_EQ(colourSchemeFromPortalValue(3), std::nullopt);
    struct Case {
        std::optional<ColourScheme> preference;
        Appearance platform, expected;
    };
    // The first two rows set the preference against the platform, so a rule that ignored either
    // would fail. An absent preference behaves like noPreference.
    for (const Case& c : {Case{ColourScheme::dark, Appearance::light, Appearance::dark},
                          Case{ColourScheme::light, Appearance::dark, Appearance::light},
                          Case{ColourScheme::noPreference, Appearance::dark, Appearance::dark},
                          Case{ColourScheme::noPreference, Appearance::light, Appearance::light},
                          Case{std::nullopt, Appearance::dark, Appearance::dark}})
        EXPECT_EQ(effectiveAppearance(c.preference, c.platform), c.expected);
}

// org.freedesktop.portal.Settings as far as the appearance reads it: Read
// answers the scheme the test set, in the doubly wrapped form older portals use.
class FakeSettingsPortal : public QDBusVirtualObject {
public:
    // Serves introspection only. Calls go to handleMessage, so a change of signature has to be
    // made in both places.
    QString introspect(const QString&) const override
    {
        return "<interface name=\"org.freedesktop.portal.Settings\"><method name=\"Read\">"
               "<arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
               "<arg type=\"v\" direction=\"out\"/></method>"
               "<signal name=\"SettingChanged\"><arg type=\"s\"/><arg type=\"s\"/><arg type=\"v\"/></signal>"
               "</interface>";
    }
    // True tells Qt D-Bus that the message was answered here, error replies included; false leaves
    // it unhandled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() != "Read") return false;
        const auto arguments = message.arguments();
        if (arguments.size() != 2 || arguments[0].toString() != "org.freedesktop.appearance" ||
            arguments[1].toString() != "color-scheme") {
            connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such setting"));
            return true;
        }
        // The value must stay an unsigned integer, since unwrapUInt turns down other types, a
        // signed one included.
        const uint value = scheme.load();
        const QDBusVariant inner(QVariant::fromValue(value));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }
    // Atomic because startPortal writes it on the test's thread and handleMessage reads it on the
    // portal's.
    std::atomic<uint> scheme{0};
};

class DesktopAppearance : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One bus for the whole suite, because Qt keeps its session bus connection for the life of
        // the process. The variables below are set before a case makes the application or that
        // connection, which is when Qt reads them.
        bus_ = std::make_unique<testing::PrivateSessionBus>();
        // Without a bus there is no thread either, and SetUp skips each case.
        if (!bus_->reasonUnavailable().empty()) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        thread_ = std::make_unique<QThread>();
        thread_->start();
    }
    static void TearDownTestSuite()
    {
        if (thread_) {
            // The thread must have finished before it is destroyed, as Qt aborts the program on
            // destroying a running QThread.
            thread_->quit();
            thread_->wait();
        }
        thread_.reset();
        QDBusConnection::disconnectFromBus("settings-portal");
        bus_.reset();
    }
    void SetUp() override
    {
        if (!bus_->reasonUnavailable().empty()) GTEST_SKIP() << "No private session bus: " << bus_->reasonUnavailable();
        ensureApplication();
    }
    void TearDown() override
    {
        // The follower is kept in process-wide state and its callback may hold this fixture, so it
        // goes first, before the events processed below could call it.
        stopFollowingDesktopAppearance();
        if (portal_) {
            QDBusConnection connection("settings-portal");
            // The name and path are given up before the object is deleted, so no new call reaches
            // it and the next case can register its own.
            connection.unregisterService("org.freedesktop.portal.Desktop");
            connection.unregisterObject("/org/freedesktop/portal/desktop");
            // Deleted on its own thread, once it has done what it still had to do.
            auto* object = portal_.release();
            // The blocking call makes the test wait for the deletion. It needs the portal to be on
            // another thread; on this one it would deadlock.
            QMetaObject::invokeMethod(object, [object] { delete object; }, Qt::BlockingQueuedConnection);
        }
        // A handler set by a case may refer to that case's local variables, which are gone by now.
        platform::setSystemLogHandler(nullptr);
        // Qt D-Bus turns its delivery of signals on with work queued on the
        // application when it first connects; it must run before the
        // application goes, or no later one would get a signal.
        QCoreApplication::processEvents();
        destroyApplication();
    }

    FakeSettingsPortal& startPortal(uint scheme)
    {
        portal_ = std::make_unique<FakeSettingsPortal>();
        // Set before the portal is reachable, so the first read already sees it.
        portal_->scheme = scheme;
        // Qt D-Bus delivers calls on the thread the object belongs to, so the move comes before
        // the registration.
        portal_->moveToThread(thread_.get());
        // A named connection apart from the session one, so the portal looks like another program
        // on the bus. It stays open until the suite ends, and later cases get the same one back by
        // its name.
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "settings-portal");
        // The object is registered before the name, so whoever finds the name also finds the
        // object.
        EXPECT_TRUE(connection.registerVirtualObject("/org/freedesktop/portal/desktop", portal_.get()));
        EXPECT_TRUE(connection.registerService("org.freedesktop.portal.Desktop"));
        return *portal_;
    }
    // Sent over the connection that answers Read, because the follower drops signals whose sender
    // is not the one that answered it. The portal's own scheme is left alone: the follower takes
    // the new value from the signal.
    void announce(uint scheme)
    {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        // Wrapped once here and twice in the answer to Read, so both forms unwrapUInt accepts are
        // covered.
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        EXPECT_TRUE(QDBusConnection("settings-portal").send(signal));
    }
    // Runs the event loop until the appearance applied last is `expected`.
    bool waitForApplied(Appearance expected)
    {
        QDeadlineTimer deadline(60'000);
        // Only the last entry counts, so a value that was already applied last returns at once,
        // without an event being processed.
        while (applied_.empty() || applied_.back() != expected) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
        }
        return true;
    }

    static inline std::unique_ptr<testing::PrivateSessionBus> bus_;
    static inline std::unique_ptr<QThread> thread_;
    // Owned by the case but living on thread_, so TearDown releases it and deletes it there rather
    // than letting the pointer do so.
    std::unique_ptr<FakeSettingsPortal> portal_;
    std::vector<Appearance> applied_;
};

// First of the suite: no other case of this program finds the portal absent.
TEST_F(DesktopAppearance, WithoutAPortalThePlatformsAppearanceHoldsAndTheLogSaysSoOnce)
{
    std::vector<std::string> logged;
    platform::setSystemLogHandler([&](const platform::SystemLogEntry& entry) {
        if (entry.category == "appearance") logged.push_back(entry.message);
    });
    followDesktopAppearance([this](Appearance appearance) { applied_.push_back(appearance); });
    // The portal's absence is known once the bus has answered the read.
    QDeadlineTimer deadline(60'000);
    while (logged.empty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
    // The notice is guarded by a static flag and comes once per process, so it would be missing
    // here had an earlier case used it up.
    ASSERT_EQ(logged, std::vector<std::string>{
                          "No desktop settings portal answers, so Corvane's appearance follows the platform theme."});
    // One entry: the platform's appearance is applied before the bus is asked, and an error reply
    // applies nothing more.
    EXPECT_EQ(applied_, std::vector<Appearance>{Appearance::light});
}

TEST_F(DesktopAppearance, ADarkPreferenceGivesTheDarkAppearanceAndAChangeAppliesAtOnce)
{
    startPortal(1);
    followDesktopAppearance([this](Appearance appearance) { applied_.push_back(appearance); });
    // The platform's palette first (light offscreen), then the portal's
    // answer, before the call returns: windows made next are made dark.
    EXPECT_EQ(applied_, (std::vector<Appearance>{Appearance::light, Appearance::dark}));
    ASSERT_TRUE(waitForApplied(Appearance::dark));
    // Each value announced from here on changes the appearance, so a wait cannot end on the entry
    // before it: 2 gives light, 1 dark, and 0 the platform's light.
    announce(2);
    ASSERT_TRUE(waitForApplied(Appearance::light));
    announce(1);
    ASSERT_TRUE(waitForApplied(Appearance::dark));
    // Back to no preference: the platform's appearance.
    announce(0);
    ASSERT_TRUE(waitForApplied(Appearance::light));
}

TEST_F(DesktopAppearance, TheApplicationsPaletteRepaintsDark)
{
    startPortal(1);
    followDesktopAppearanceInPalette();
    QDeadlineTimer deadline(60'000);
    // The palette is usually dark before the call returns. The loop covers a portal that misses
    // the short first read and answers the longer one.
    while (appearanceOf(QApplication::palette()) != Appearance::dark && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
    EXPECT_EQ(appearanceOf(QApplication::palette()), Appearance::dark);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), paletteFor(Appearance::dark).color(QPalette::Window));
    // Stopped before the palette is put back, so that no late change sets it again.
    stopFollowingDesktopAppearance();
    QApplication::setPalette(QPalette());
}

TEST_F(DesktopAppearance, TheColoursAViewSetItselfFollowAChangeOfAppearance)
{
    // The views below take their colours from the light table, and colours are carried only when
    // the application's palette changes appearance, so it has to start light.
    QApplication::setPalette(paletteFor(Appearance::light));
    QLabel caption("VMs Running");
    QPalette captionPalette = caption.palette();
    captionPalette.setColor(QPalette::WindowText, namedColour(NamedColour::secondaryLabel, Appearance::light));
    caption.setPalette(captionPalette);
    // Sets no colour of its own, so it must change through the application's palette alone.
    QLabel plain("follows the application");
    QFrame field;
    // Covers both forms a style sheet colour may take, #rrggbb and #aarrggbb, each of which has to
    // keep its form, and a colour of neither table.
    field.setStyleSheet("QFrame#SearchField { background: " + namedColour(NamedColour::controlBackground, Appearance::light).name() +
                        "; border: 1px solid " + namedColour(NamedColour::systemOrange, Appearance::light).name(QColor::HexArgb) +
                        "; color: #123456; }");
    QFrame stylePane;
    QPalette panePalette = stylePane.palette();
    panePalette.setColor(QPalette::Window, paletteFor(Appearance::light).color(QPalette::Window));
    // The same colour as #123456 in the style sheet above: 0x12 is 18, 0x34 is 52 and 0x56 is 86.
    panePalette.setColor(QPalette::Base, QColor(18, 52, 86));
    stylePane.setPalette(panePalette);

    // A symbol drawn in the label colour, and a picture of two colours.
    auto drawn = [](const std::vector<QColor>& colours) {
        QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The bars run from x 4 to 14 and from 16 to 26, with y from 4 to 28. The pixel at (8, 16)
        // is thus inside the first and the one at (30, 30) outside both.
        for (std::size_t i = 0; i < colours.size(); ++i)
            painter.fillRect(QRectF(4 + 12.0 * static_cast<double>(i), 4, 10, 24), colours[i]);
        painter.end();
        return image;
    };
    QToolButton symbol;
    // The bar keeps the named colour's alpha, which matters: among table colours of the same hue,
    // recoloured picks the one with the nearest alpha and gives up if it is more than 40 away.
    symbol.setIcon(QIcon(QPixmap::fromImage(drawn({namedColour(NamedColour::secondaryLabel, Appearance::light)}))));
    QLabel picture;
    // The two colours differ by far more than the 6 per channel that recoloured allows within one
    // hue, so it leaves the picture alone.
    picture.setPixmap(QPixmap::fromImage(drawn({QColor(255, 59, 48), QColor(52, 199, 89)})));
    const QImage pictureBefore = picture.pixmap().toImage();
    auto colourAt = [](const QImage& image, int x, int y) { return image.pixelColor(x, y); };

    // Light is what the palette already is, so following starts without carrying colours, and the
    // change comes from the signal below.
    startPortal(2);
    followDesktopAppearanceInPalette();
    ASSERT_EQ(appearanceOf(QApplication::palette()), Appearance::light);
    announce(1);
    QDeadlineTimer deadline(60'000);
    // Waiting for the palette is enough: the same callback carries the widgets' colours right
    // after setting it, before control returns to this loop.
    while (appearanceOf(QApplication::palette()) != Appearance::dark && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
    ASSERT_EQ(appearanceOf(QApplication::palette()), Appearance::dark);
    EXPECT_EQ(caption.palette().color(QPalette::WindowText), namedColour(NamedColour::secondaryLabel, Appearance::dark));
    EXPECT_EQ(plain.palette().color(QPalette::WindowText), paletteFor(Appearance::dark).color(QPalette::WindowText));
    EXPECT_EQ(field.styleSheet().toStdString(),
              "QFrame#SearchField { background: " + namedColour(NamedColour::controlBackground, Appearance::dark).name().toStdString() +
                  "; border: 1px solid " +
                  namedColour(NamedColour::systemOrange, Appearance::dark).name(QColor::HexArgb).toStdString() +
                  "; color: #123456; }");
    EXPECT_EQ(stylePane.palette().color(QPalette::Window), paletteFor(Appearance::dark).color(QPalette::Window));
    // A colour of neither appearance's tables is the view's own and stays.
    EXPECT_EQ(stylePane.palette().color(QPalette::Base), QColor(18, 52, 86));
    // The symbol is drawn in the dark appearance's colour; the picture stays.
    const QImage symbolNow = symbol.icon().pixmap(QSize(32, 32)).toImage();
    const QColor secondaryDark = namedColour(NamedColour::secondaryLabel, Appearance::dark);
    // rgb() leaves the alpha out, so that is compared on its own, with room for rounding when it
    // is scaled and stored premultiplied.
    EXPECT_EQ(colourAt(symbolNow, 8, 16).rgb(), secondaryDark.rgb());
    EXPECT_NEAR(colourAt(symbolNow, 8, 16).alpha(), secondaryDark.alpha(), 2);
    // Recolouring writes the new hue to every pixel but scales its alpha, so what was transparent
    // stays so.
    EXPECT_EQ(colourAt(symbolNow, 30, 30).alpha(), 0);
    EXPECT_EQ(picture.pixmap().toImage(), pictureBefore);

    // And back.
    announce(2);
    while (appearanceOf(QApplication::palette()) != Appearance::light && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 200);
    // The way back works only if the colour carried to dark is found again among the dark table's
    // colours.
    EXPECT_EQ(caption.palette().color(QPalette::WindowText), namedColour(NamedColour::secondaryLabel, Appearance::light));
    stopFollowingDesktopAppearance();
    QApplication::setPalette(QPalette());
}

}  // namespace
}  // namespace corvane::ui
