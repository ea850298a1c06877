// The menu-bar item on the desktop: a tray icon where the desktop has a tray
// (none otherwise, said once in the log), whose menu is drawn afresh from
// the controller's menu data each time it opens.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QImage>

#include "app/library/menu_bar.h"
#include "platform/ui/named_colour.h"

class QMenu;
class QSystemTrayIcon;

namespace corvane::app {

class StatusItem {
public:
    explicit StatusItem(const MenuBarController& controller);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // The controller's install and remove; false when there is no tray.
    bool install();
    void remove();
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    QMenu* menu() const { return menu_.get(); }
    // What opening the menu does: the menu drawn anew from the data.
    void rebuild();

    // Whether the desktop offers a tray (tests replace it).
    static void setTrayAvailableForTesting(std::function<bool()> available);

private:
    const MenuBarController& controller_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

// Draws the items into `menu`, which is emptied first; each action runs its
// item's action.
void renderMenu(QMenu* menu, const std::vector<MenuBarItem>& items);
// The item's own picture, 22 × 22 points: the application icon drawn 1.22
// times its size, centred, so that its transparent margin falls outside.
QImage statusItemImage(double scale = 2.0);
// A VM item's badge, 22 × 22 points: the guest icon fitted, and the status
// dot over its lower right corner.
QImage vmBadgeImage(const MenuBarBadge& badge, ui::Appearance appearance, double scale = 2.0);

}  // namespace corvane::app
