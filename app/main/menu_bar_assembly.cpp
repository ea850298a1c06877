/*
 * Builds the callback sets through which a MenuBarController reads the library, shows its status
 * item and acts on the application. The library callbacks share ownership of the cell and test its
 * `library` pointer on each call, so they can be made before the cell is filled. The status bar
 * callbacks share a holder, which has an item only between an install and its failure or removal.
 */
#include "app/main/menu_bar_assembly.h"

#include <QApplication>
#include <QWidget>

#include "app/library/vm_library.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/shell/widgets/status_item.h"
#include "app/viewkit/guest_icons.h"
#include "platform/ui/models/application.h"

namespace corvane::app {

MenuBarController::Library menuBarLibrary(const std::shared_ptr<LibraryCell>& cell)
{
    MenuBarController::Library library;
    library.records = [cell]() -> std::optional<std::vector<MenuBarRecord>> {
        // No library gives nullopt; a library without VMs gives an empty vector, so the caller can
        // tell the two apart.
        if (!cell->library) return std::nullopt;
        std::vector<MenuBarRecord> records;
        for (const auto& record : cell->library->orderedVMs()) {
            MenuBarRecord entry;
            entry.id = record.id();
            entry.name = record.config.name;
            entry.isTemplate = record.config.isTemplate;
            entry.state = record.state;
            entry.os = record.config.os;
            entry.iconName = resolvedIconName(record.config);
            entry.guestIPAddress = cell->library->menuBarGuestAddress(record);
            records.push_back(std::move(entry));
        }
        return records;
    };
    library.serviceIsStarting = [cell] { return cell->library && cell->library->serviceIsStarting(); };
    library.perform = [cell](MenuBarVMAction action, const UUID& vmID) {
        if (cell->library) cell->library->runMenuBarVMAction(action, vmID);
    };
    library.presentCreateSheet = [cell] {
        if (cell->library) cell->library->setPresentCreateSheet(true);
    };
    library.showInLibrary = [cell](const UUID& vmID) {
        if (!cell->library) return;
        cell->library->setSidebarCategory(SidebarCategory::vms);
        cell->library->setSelectedVMID(vmID);
    };
    return library;
}

// The shared indirection lets the bar's callbacks and removeStatusItem act on the same item.
struct StatusItemHolder {
    std::unique_ptr<StatusItem> item;
};

std::shared_ptr<StatusItemHolder> makeStatusItemHolder() { return std::make_shared<StatusItemHolder>(); }

void removeStatusItem(StatusItemHolder& holder) { holder.item.reset(); }

MenuBarController::StatusBar menuBarStatusBar(std::shared_ptr<StatusItemHolder> holder, MainWindowHost* window)
{
    MenuBarController::StatusBar bar;
    bar.install = [holder] {
        // A repeated call reuses the item and runs its install() again; after a failure the item
        // is destroyed, so the next call constructs a new one.
        if (!holder->item) holder->item = std::make_unique<StatusItem>(MenuBarController::shared());
        if (holder->item->install()) return true;
        holder->item.reset();
        return false;
    };
    bar.remove = [holder] { holder->item.reset(); };
    // The main window always exists in this program: unhidden, shown and
    // brought to the front.
    bar.bringAppToFront = [window] {
        // The pointer is captured without ownership, so a non-null window must outlive this
        // callback. With null, only the application is activated.
        if (window) {
            window->show();
            window->activate();
        }
        ui::ApplicationModel::shared().activate();
    };
    bar.terminate = [] { ui::ApplicationModel::shared().terminate(0); };
    return bar;
}

void hideApplication()
{
    // Hiding destroys nothing, so the windows can be shown again.
    for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
}

}  // namespace corvane::app
