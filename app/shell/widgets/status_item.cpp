/*
 * Puts a tray icon on the desktop and fills its menu from the controller's item data. install()
 * makes the menu and then the tray icon; opening the menu leads through rebuild() to renderMenu(),
 * which replaces the old entries. statusItemImage() paints the tray's picture and vmBadgeImage()
 * that of entries with a badge, both on a transparent image measured in points. The controller is
 * held by reference, so it must outlive the StatusItem.
 */
#include "app/shell/widgets/status_item.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/foundation/app_bundle.h"
#include "app/foundation/control_plane_log.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

constexpr double kStatusItemSide = 22;
// The application icon's drawing has a transparent margin; drawn this much
// larger the icon fills the item.
constexpr double kIconOvershoot = 1.22;
// In points: menuIcon() asks for twice as many pixels and marks the image as 2x, so 32 pixels show
// as 16 points.
constexpr int kMenuImageSide = 16;

// One function for the whole process, shared by all StatusItem objects, so a test that sets it has
// to clear it again.
std::function<bool()>& trayAvailableOverride()
{
    static std::function<bool()> available;
    return available;
}

bool trayAvailable()
{
    // An empty function means no override, and Qt is asked instead.
    if (trayAvailableOverride()) return trayAvailableOverride()();
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QImage blankImage(double side, double scale)
{
    // Adding 0.5 rounds to the nearest pixel: 22 points at 1.25 are 27.5, giving 28.
    const int pixels = static_cast<int>(side * scale + 0.5);
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared before anything is blended onto it.
    image.fill(Qt::transparent);
    // With the ratio set, painters on this image work in points rather than pixels.
    image.setDevicePixelRatio(scale);
    return image;
}

// Draws `picture` to fit `target`, centred, keeping its proportions.
void drawFitted(QPainter& painter, const QImage& picture, const QRectF& target)
{
    const QSizeF size = picture.deviceIndependentSize();
    // The smaller ratio keeps both sides inside the target: a 40 × 20 picture in 22 × 22 gets
    // min(0.55, 1.1) = 0.55 and is drawn 22 × 11, 5.5 points from the top. The lower bound of 1.0
    // avoids a division by zero for an empty picture.
    const double factor = std::min(target.width() / std::max(size.width(), 1.0),
                                   target.height() / std::max(size.height(), 1.0));
    const QSizeF drawn(size.width() * factor, size.height() * factor);
    const QRectF rect(target.x() + (target.width() - drawn.width()) / 2,
                      target.y() + (target.height() - drawn.height()) / 2, drawn.width(), drawn.height());
    painter.drawImage(rect, picture);
}

QIcon menuIcon(const MenuBarItem& item, ui::Appearance appearance)
{
    // A badge wins over a symbol; an item with neither gets an empty icon.
    if (item.badge) return QIcon(QPixmap::fromImage(vmBadgeImage(*item.badge, appearance)));
    if (!item.symbol) return {};
    const QColor tint = ui::namedColour(ui::NamedColour::label, appearance);
    QImage image = ui::symbolImage(*item.symbol, QSize(kMenuImageSide * 2, kMenuImageSide * 2), tint);
    if (image.isNull()) return {};
    image.setDevicePixelRatio(2.0);
    return QIcon(QPixmap::fromImage(image));
}

}  // namespace

StatusItem::StatusItem(const MenuBarController& controller) : controller_(controller) {}

StatusItem::~StatusItem() { remove(); }

void StatusItem::setTrayAvailableForTesting(std::function<bool()> available)
{
    trayAvailableOverride() = std::move(available);
}

bool StatusItem::install()
{
    // A second call changes nothing and still reports success.
    if (tray_) return true;
    if (!trayAvailable()) {
        // The flag belongs to the process, not to this object, so later items and repeated calls
        // stay silent too.
        static bool said = false;
        if (!said) controlPlaneLog("The desktop has no tray, so Corvane shows no menu-bar item.");
        said = true;
        return false;
    }
    menu_ = std::make_unique<QMenu>();
    // aboutToShow comes before the menu appears, so the entries are current when seen. The menu is
    // also the connection's context, which ends the connection when remove() destroys it.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { rebuild(); });
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setIcon(QIcon(QPixmap::fromImage(statusItemImage())));
    tray_->setToolTip("Corvane");
    // The tray icon doesn't take ownership; menu_ keeps the menu alive.
    tray_->setContextMenu(menu_.get());
    // A click shows the menu too: the item has no action of its own.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger && menu_) menu_->popup(QCursor::pos());
                     });
    tray_->show();
    return true;
}

void StatusItem::remove()
{
    // The tray icon goes first because it points to the menu. Calling this without an installed
    // item does nothing, which lets the destructor call it every time.
    if (tray_) tray_->hide();
    tray_.reset();
    menu_.reset();
}

void StatusItem::rebuild()
{
    if (menu_) renderMenu(menu_.get(), controller_.rebuildMenu());
}

void renderMenu(QMenu* menu, const std::vector<MenuBarItem>& items)
{
    menu->clear();
    // Read at each drawing, so symbols and badges follow a change between light and dark the next
    // time the menu opens.
    const ui::Appearance appearance = ui::appearanceOf(QApplication::palette());
    for (const auto& item : items) {
        if (item.isSeparator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = nullptr;
        if (!item.submenu.empty()) {
            auto* submenu = new QMenu(QString::fromStdString(item.title), menu);
            // Submenus are filled by the same steps, to whatever depth the data has.
            renderMenu(submenu, item.submenu);
            action = menu->addMenu(submenu);
        } else {
            action = menu->addAction(QString::fromStdString(item.title));
        }
        action->setIcon(menuIcon(item, appearance));
        action->setIconVisibleInMenu(true);
        action->setEnabled(item.enabled);
        if (item.badge) action->setToolTip(QString::fromStdString(item.badge->accessibilityDescription));
        // The action is copied into the connection, since `items` may be gone by the time the
        // entry is clicked.
        if (item.action)
            QObject::connect(action, &QAction::triggered, menu, [run = item.action] { run(); });
    }
}

QImage statusItemImage(double scale)
{
    QImage image = blankImage(kStatusItemSide, scale);
    const auto bundle = mainBundlePath();
    // Without a bundle or a readable icon the result is still an image of the right size, only
    // transparent.
    if (!bundle) return image;
    const QImage icon = ui::renderIconFile(*bundle / "Contents" / "Resources" / "AppIcon.svg",
                                           QSize(image.width(), image.height()));
    if (icon.isNull()) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // 22 × 1.22 is 26.84 points, so the offset is -2.42 and that much is cut off on every side.
    const double side = kStatusItemSide * kIconOvershoot;
    const double offset = (kStatusItemSide - side) / 2;
    painter.drawImage(QRectF(offset, offset, side, side), icon);
    return image;
}

QImage vmBadgeImage(const MenuBarBadge& badge, ui::Appearance appearance, double scale)
{
    QImage image = blankImage(MenuBarBadge::kSize, scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF bounds(0, 0, MenuBarBadge::kSize, MenuBarBadge::kSize);
    QImage picture;
    if (const auto icon = guestIconImage(badge.iconName)) picture = *icon;
    // The symbol stands in when there is no guest icon, tinted with the label colour to suit the
    // appearance.
    if (picture.isNull()) {
        const int pixels = image.width();
        picture = ui::symbolImage(badge.fallbackSymbol, QSize(pixels, pixels),
                                  ui::namedColour(ui::NamedColour::label, appearance));
        picture.setDevicePixelRatio(scale);
    }
    if (!picture.isNull()) drawFitted(painter, picture, bounds);

    // The dot sits in the lower right corner: its left edge 9 points left of
    // the right edge, its bottom on the bottom edge.
    const QRectF dot(MenuBarBadge::kSize - MenuBarBadge::kDotSize, MenuBarBadge::kSize - MenuBarBadge::kDotSize,
                     MenuBarBadge::kDotSize, MenuBarBadge::kDotSize);
    painter.setPen(Qt::NoPen);
    // The full disc in the background colour goes first; the inset disc in the state's colour then
    // leaves a ring of it, which parts the dot from the icon.
    painter.setBrush(ui::namedColour(ui::NamedColour::windowBackground, appearance));
    painter.drawEllipse(dot);
    painter.setBrush(ui::namedColour(badge.dotColour, appearance));
    painter.drawEllipse(dot.adjusted(MenuBarBadge::kDotInset, MenuBarBadge::kDotInset, -MenuBarBadge::kDotInset,
                                     -MenuBarBadge::kDotInset));
    painter.end();
    return image;
}

}  // namespace corvane::app
