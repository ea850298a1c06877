#include "platform/ui/desktop_appearance.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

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
// holds meanwhile. The first read waits that long at most, so that windows
// made right after are made in the desktop's appearance.
constexpr int kReadTimeoutMs = 10'000;
constexpr int kFirstReadTimeoutMs = 2'000;

struct Follower {
    std::function<void(Appearance)> apply;
    std::optional<ColourScheme> preference;
    std::unique_ptr<detail::PortalSettingWatcher> watcher;
    std::unique_ptr<QDBusPendingCallWatcher> read;
    // The portal's unique name on the bus, from its answer: only its
    // change signals count.
    QString portalOwner;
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
            auto& current = follower();
            if (current.portalOwner.isEmpty() || message.service() != current.portalOwner) return;
            if (arguments.size() != 3 || arguments[0].toString() != kAppearanceNamespace ||
                arguments[1].toString() != kColourSchemeKey)
                return;
            const auto number = unwrapUInt(arguments[2]);
            current.preference = number ? colourSchemeFromPortalValue(*number) : std::nullopt;
            applyCurrent();
        });
    // Matched on the bus before the read below is sent, so no change after
    // the answer is missed; the sender is checked against the answer's.
    state.connected = bus.connect(QString(), kPortalPath, kSettingsInterface, "SettingChanged", "ssv",
                                  state.watcher.get(), SLOT(settingChanged(QDBusMessage)));
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
    call << QString(kAppearanceNamespace) << QString(kColourSchemeKey);
    // Waited for a short while at once: a window made before the answer
    // would show in the other appearance first. A portal still starting
    // answers the longer read after it.
    QDBusPendingCall firstRead = bus.asyncCall(call, kFirstReadTimeoutMs);
    firstRead.waitForFinished();
    const QDBusMessage first = firstRead.reply();
    if (first.type() == QDBusMessage::ReplyMessage && !first.arguments().isEmpty()) {
        state.portalOwner = first.service();
        if (const auto number = unwrapUInt(first.arguments().first())) {
            state.preference = colourSchemeFromPortalValue(*number);
            applyCurrent();
        }
        return;
    }
    if (first.type() != QDBusMessage::ErrorMessage || first.errorName() != QDBusError::errorString(QDBusError::NoReply)) {
        sayStandInOnce();
        return;
    }
    state.read = std::make_unique<QDBusPendingCallWatcher>(bus.asyncCall(call, kReadTimeoutMs));
    QObject::connect(state.read.get(), &QDBusPendingCallWatcher::finished, state.watcher.get(),
                     [](QDBusPendingCallWatcher* finished) {
                         auto& current = follower();
                         const QDBusMessage reply = finished->reply();
                         if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
                             sayStandInOnce();
                         } else {
                             current.portalOwner = reply.service();
                             if (const auto number = unwrapUInt(reply.arguments().first())) {
                                 current.preference = colourSchemeFromPortalValue(*number);
                                 applyCurrent();
                             }
                         }
                         finished->deleteLater();
                         (void)current.read.release();
                     });
}

void followDesktopAppearanceInPalette()
{
    followDesktopAppearance([](Appearance appearance) {
        const Appearance before = appearanceOf(QGuiApplication::palette());
        QGuiApplication::setPalette(paletteFor(appearance));
        if (before != appearance && qobject_cast<QApplication*>(QCoreApplication::instance()))
            carryWidgetColours(before, appearance);
    });
}

namespace {

// Each colour of `from` a view may have taken, and the same colour of `to`:
// the named colours (the table's and the palette's forms) and the palette's
// roles. The first pair of a colour wins.
std::vector<std::pair<QColor, QColor>> colourPairs(Appearance from, Appearance to)
{
    std::vector<std::pair<QColor, QColor>> pairs;
    const QPalette before = paletteFor(from), after = paletteFor(to);
    auto add = [&pairs](const QColor& old, const QColor& replacement) {
        if (!old.isValid() || !replacement.isValid() || old == replacement) return;
        for (const auto& pair : pairs)
            if (pair.first == old) return;
        pairs.emplace_back(old, replacement);
    };
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        const auto colourRole = static_cast<QPalette::ColorRole>(role);
        add(before.color(QPalette::Active, colourRole), after.color(QPalette::Active, colourRole));
        add(before.color(QPalette::Disabled, colourRole), after.color(QPalette::Disabled, colourRole));
    }
    for (int index = static_cast<int>(NamedColour::label); index <= static_cast<int>(NamedColour::shadow); ++index) {
        const auto colour = static_cast<NamedColour>(index);
        add(namedColour(colour, before), namedColour(colour, after));
        add(namedColour(colour, from), namedColour(colour, to));
    }
    return pairs;
}

const QColor* replacementOf(const std::vector<std::pair<QColor, QColor>>& pairs, const QColor& colour)
{
    for (const auto& pair : pairs)
        if (pair.first == colour) return &pair.second;
    return nullptr;
}

// A symbol drawn in one colour (every visible pixel of one hue, its alpha
// the shape's) that is a colour of the pairs, drawn in the other; none for a
// picture of several colours or of a colour of neither table.
std::optional<QImage> recoloured(const QImage& source, const std::vector<std::pair<QColor, QColor>>& pairs)
{
    if (source.isNull()) return std::nullopt;
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    constexpr int kSameHue = 6;
    auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= kSameHue && std::abs(qGreen(a) - qGreen(b)) <= kSameHue &&
               std::abs(qBlue(a) - qBlue(b)) <= kSameHue;
    };
    std::optional<QRgb> hue;
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = qAlpha(line[x]);
            // Edges blend with nothing; their hue is too faint to judge.
            if (alpha < 96) continue;
            if (!hue) hue = line[x];
            else if (!near(*hue, line[x])) return std::nullopt;
            strongest = std::max(strongest, alpha);
        }
    }
    if (!hue) return std::nullopt;
    // Of the colours of that hue, the one whose alpha the shape's core has.
    const std::pair<QColor, QColor>* chosen = nullptr;
    for (const auto& pair : pairs) {
        if (!near(pair.first.rgb(), *hue)) continue;
        if (!chosen || std::abs(pair.first.alpha() - strongest) < std::abs(chosen->first.alpha() - strongest))
            chosen = &pair;
    }
    if (!chosen || std::abs(chosen->first.alpha() - strongest) > 40) return std::nullopt;
    const QColor& replacement = chosen->second;
    const double scale = static_cast<double>(replacement.alpha()) / std::max(chosen->first.alpha(), 1);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int alpha = std::min(255, static_cast<int>(qAlpha(line[x]) * scale + 0.5));
            line[x] = qRgba(replacement.red(), replacement.green(), replacement.blue(), alpha);
        }
    }
    image.setDevicePixelRatio(source.devicePixelRatio());
    return image.convertToFormat(source.format());
}

std::optional<QIcon> recoloured(const QIcon& icon, const std::vector<std::pair<QColor, QColor>>& pairs)
{
    if (icon.isNull()) return std::nullopt;
    QIcon carried;
    bool changed = false;
    for (const QSize& size : icon.availableSizes()) {
        const QPixmap pixmap = icon.pixmap(size);
        if (const auto image = recoloured(pixmap.toImage(), pairs)) {
            carried.addPixmap(QPixmap::fromImage(*image));
            changed = true;
        } else {
            carried.addPixmap(pixmap);
        }
    }
    if (!changed) return std::nullopt;
    return carried;
}

}  // namespace

void carryWidgetColours(Appearance from, Appearance to)
{
    const auto pairs = colourPairs(from, to);
    static const QRegularExpression hexColour("#(?:[0-9a-fA-F]{8}|[0-9a-fA-F]{6})\\b");
    for (QWidget* widget : QApplication::allWidgets()) {
        // The colours the view set itself; those it left to the application
        // follow its palette already.
        QPalette palette = widget->palette();
        bool changed = false;
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            for (int role = 0; role < QPalette::NColorRoles; ++role) {
                const auto colourRole = static_cast<QPalette::ColorRole>(role);
                if (!palette.isBrushSet(group, colourRole)) continue;
                if (const QColor* replacement = replacementOf(pairs, palette.color(group, colourRole))) {
                    palette.setColor(group, colourRole, *replacement);
                    changed = true;
                }
            }
        if (changed) widget->setPalette(palette);
        // The symbols a view drew in its colours when it was made.
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            if (const auto icon = recoloured(button->icon(), pairs)) button->setIcon(*icon);
        if (auto* label = qobject_cast<QLabel*>(widget))
            if (const auto image = recoloured(label->pixmap().toImage(), pairs))
                label->setPixmap(QPixmap::fromImage(*image));
        for (QAction* action : widget->actions())
            if (const auto icon = recoloured(action->icon(), pairs)) action->setIcon(*icon);
        // A style sheet writes its colours as #rrggbb or #aarrggbb.
        const QString sheet = widget->styleSheet();
        if (sheet.isEmpty()) continue;
        QString carried;
        qsizetype last = 0;
        auto matches = hexColour.globalMatch(sheet);
        while (matches.hasNext()) {
            const auto match = matches.next();
            carried += sheet.mid(last, match.capturedStart() - last);
            const QString text = match.captured();
            const QColor colour = QColor::fromString(text);
            const QColor* replacement = replacementOf(pairs, colour);
            carried += replacement ? replacement->name(text.size() == 9 ? QColor::HexArgb : QColor::HexRgb) : text;
            last = match.capturedEnd();
        }
        carried += sheet.mid(last);
        if (carried != sheet) widget->setStyleSheet(carried);
    }
}

void stopFollowingDesktopAppearance()
{
    auto& state = follower();
    if (state.connected && state.watcher)
        QDBusConnection::sessionBus().disconnect(QString(), kPortalPath, kSettingsInterface, "SettingChanged",
                                                 "ssv", state.watcher.get(), SLOT(settingChanged(QDBusMessage)));
    state.connected = false;
    state.read.reset();
    state.watcher.reset();
    state.apply = nullptr;
    state.preference.reset();
    state.portalOwner.clear();
}

}  // namespace corvane::ui
