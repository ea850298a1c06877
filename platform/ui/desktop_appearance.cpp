#include "platform/ui/desktop_appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <memory>

#include "platform/foundation/system_log.h"
#include "platform/ui/desktop_appearance_watcher.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::ui {

namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColourSchemeKey = "color-scheme";
// A portal started on demand may take a moment; the platform's appearance
// holds meanwhile.
constexpr int kReadTimeoutMs = 10'000;

struct Follower {
    std::function<void(Appearance)> apply;
    std::optional<ColourScheme> preference;
    std::unique_ptr<detail::PortalSettingWatcher> watcher;
    std::unique_ptr<QDBusPendingCallWatcher> read;
    bool connected = false;
};

Follower& follower()
{
    static auto* instance = new Follower();
    return *instance;
}

// The platform palette's appearance, read once, before the application
// replaces its palette with one of the table's.
Appearance platformAppearance()
{
    static const Appearance appearance = appearanceOf(QGuiApplication::palette());
    return appearance;
}

// The portal wraps a value in a variant, older versions in two.
std::optional<std::uint32_t> unwrapUInt(QVariant value)
{
    for (int depth = 0; depth < 4 && value.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    if (value.typeId() != QMetaType::UInt) return std::nullopt;
    return value.toUInt();
}

void applyCurrent()
{
    auto& state = follower();
    if (state.apply) state.apply(effectiveAppearance(state.preference, platformAppearance()));
}

void sayStandInOnce()
{
    static bool said = false;
    if (std::exchange(said, true)) return;
    platform::systemLog("com.halvorn.corvane", "appearance", platform::LogLevel::notice,
                        "No desktop settings portal answers, so Corvane's appearance follows the platform theme.");
}

}  // namespace

std::optional<ColourScheme> colourSchemeFromPortalValue(std::uint32_t value)
{
    switch (value) {
    case 0: return ColourScheme::noPreference;
    case 1: return ColourScheme::dark;
    case 2: return ColourScheme::light;
    default: return std::nullopt;
    }
}

Appearance effectiveAppearance(std::optional<ColourScheme> preference, Appearance platform)
{
    if (preference == ColourScheme::dark) return Appearance::dark;
    if (preference == ColourScheme::light) return Appearance::light;
    return platform;
}

void followDesktopAppearance(std::function<void(Appearance)> apply)
{
    stopFollowingDesktopAppearance();
    (void)platformAppearance();
    auto& state = follower();
    state.apply = std::move(apply);
    applyCurrent();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        sayStandInOnce();
        return;
    }
    state.watcher = std::make_unique<detail::PortalSettingWatcher>(
        [](const QDBusMessage& message) {
            const QList<QVariant> arguments = message.arguments();
            if (arguments.size() != 3 || arguments[0].toString() != kAppearanceNamespace ||
                arguments[1].toString() != kColourSchemeKey)
                return;
            auto& current = follower();
            const auto number = unwrapUInt(arguments[2]);
            current.preference = number ? colourSchemeFromPortalValue(*number) : std::nullopt;
            applyCurrent();
        });
    state.connected = bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", "ssv",
                                  state.watcher.get(), SLOT(settingChanged(QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    call << QString(kAppearanceNamespace) << QString(kColourSchemeKey);
    state.read = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call, kReadTimeoutMs));
    QObject::connect(state.read.get(), &QDBusPendingCallWatcher::finished, state.watcher.get(),
                     [](QDBusPendingCallWatcher* finished) {
                         auto& current = follower();
                         const QDBusMessage reply = finished->reply();
                         if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                             sayStandInOnce();
                         } else if (const auto number = unwrapUInt(reply.arguments().first())) {
                             current.preference = colourSchemeFromPortalValue(*number);
                             applyCurrent();
                         }
                         finished->deleteLater();
                         (void)current.read.release();
                     });
}

void followDesktopAppearanceInPalette()
{
    followDesktopAppearance([](Appearance appearance) { QGuiApplication::setPalette(paletteFor(appearance)); });
}

void stopFollowingDesktopAppearance()
{
    auto& state = follower();
    if (state.connected && state.watcher)
        QDBusConnection::sessionBus().disconnect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged",
                                                 "ssv", state.watcher.get(), SLOT(settingChanged(QDBusMessage)));
    state.connected = false;
    state.read.reset();
    state.watcher.reset();
    state.apply = nullptr;
    state.preference.reset();
}

}  // namespace corvane::ui
