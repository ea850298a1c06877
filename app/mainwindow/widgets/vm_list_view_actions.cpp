// The sidebar's list of VMs: its context menu and the actions it runs (the
// list itself is in vm_list_view.cpp).
#include "app/mainwindow/widgets/vm_list_view.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QDrag>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QPointer>
#include <QToolTip>
#include <QHelpEvent>
#include <QVBoxLayout>

#include "app/detail/widgets/vm_row_painter.h"
#include "app/library/cloud_image_actions.h"
#include "app/mainwindow/widgets/clone_sheet.h"
#include "app/mainwindow/widgets/sidebar_confirmations.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

// Builds a menu from the entries of vmContextMenu and runs the chosen one in two steps:
// performVMMenuCommand turns the command into a VMRowAction and may fill state_, then runAction
// carries that action out. Plain VM operations go straight to the library, while the clone, trash
// and warm migration forms work from what the command left in state_, which is emptied afterwards.
// popup() returns at once, so the choice arrives after this method has ended. A null result means
// that the clicked ids have no menu, as with two ids or an unknown one.
QMenu* VMListView::openContextMenu(const std::vector<UUID>& clicked, const QPoint& globalPosition)
{
    const auto record = menuRecord(library_, clicked);
    if (!record) return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName("VMContextMenu");
    // The menu deletes itself once closed, so a caller must not use the returned pointer after
    // that.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // QMenu does not show its actions' tooltips by default, and the help texts set below would
    // stay hidden.
    menu->setToolTipsVisible(true);
    for (const auto& item : vmContextMenu(*record, library_.storageLocations())) {
        if (item.command == VMMenuCommand::divider) {
            menu->addSeparator();
            continue;
        }
        if (item.command == VMMenuCommand::moveToLocation) {
            auto* submenu = menu->addMenu(QString::fromStdString(item.title));
            for (const auto& location : item.locations) {
                auto* action = submenu->addAction(QString::fromStdString(location.name));
                // The record is captured by copy, because the local one is gone by the time an
                // entry is chosen. With the view as context, the connection ends when the view
                // does.
                connect(action, &QAction::triggered, this, [this, record = *record, location] {
                    runAction(performVMMenuCommand(library_, state_, record, VMMenuCommand::moveToLocation, location),
                              record);
                });
            }
            continue;
        }
        auto* action = menu->addAction(QString::fromStdString(item.title));
        action->setEnabled(item.enabled);
        if (!item.help.empty()) action->setToolTip(QString::fromStdString(item.help));
        if (item.destructive) action->setProperty("destructive", true);
        connect(action, &QAction::triggered, this, [this, record = *record, command = item.command] {
            runAction(performVMMenuCommand(library_, state_, record, command), record);
        });
    }
    menu->popup(globalPosition);
    return menu;
}

void VMListView::runAction(const VMRowAction& action, const LibraryRecord& record)
{
    using K = VMRowAction::Kind;
    const auto main = dispatch::Queue::main();
    const UUID id = action.vmID;
    // There is no default case, so a compiler can warn when a new Kind is not handled here.
    switch (action.kind) {
    case K::none: return;
    case K::start: dispatch::spawn(main, library_.start(id, action.recovery)); return;
    case K::stop: dispatch::spawn(main, library_.stop(id)); return;
    case K::suspend: dispatch::spawn(main, library_.suspend(id)); return;
    case K::restart: dispatch::spawn(main, library_.restart(id)); return;
    case K::resume: dispatch::spawn(main, library_.resume(id)); return;
    case K::openWindow: dispatch::spawn(main, library_.openVMWindow(id)); return;
    case K::flattenDisk: dispatch::spawn(main, flattenDisk(library_, id)); return;
    case K::convertToTemplate: dispatch::spawn(main, library_.convertToTemplate(id)); return;
    // A migrate action has to carry its locationID, since the optional is dereferenced here.
    case K::migrate: dispatch::spawn(main, library_.migrateVM(id, *action.locationID, false)); return;
    case K::requestPowerOff: library_.requestPowerOff(id); return;
    case K::requestDiscardSavedState: library_.requestDiscardSavedState(id); return;
    case K::revealInFinder: library_.revealInFinder(id); return;
    case K::chooseExportFolder: chooseExportFolder(record); return;
    case K::presentCloneSheet:
        presentCloneSheet(library_, state_, window());
        // The sheet holds its own copy; closing it empties the source.
        state_.cloneSource.reset();
        return;
    case K::presentTrash: presentTrash(); return;
    case K::presentWarmMigration: presentWarmMigration(); return;
    }
}

void VMListView::presentTrash()
{
    // The menu command stores the VM in question in pendingDelete; when it is empty there is
    // nothing to ask.
    if (!state_.pendingDelete) return;
    // The field stays set while the question is up, and the callback empties it. If the view has
    // been destroyed by then, the QPointer is null and state_ is left alone.
    presentTrashConfirmation(library_, window(), *state_.pendingDelete,
                             [this, alive = QPointer<VMListView>(this)] {
                                 if (alive) state_.pendingDelete.reset();
                             });
}

void VMListView::presentWarmMigration()
{
    if (!state_.pendingWarmMigration) return;
    // The pending move lives as the pending delete does: set by the menu command, held while the
    // question is up, emptied by the callback if the view still exists.
    presentWarmMigrationConfirmation(library_, window(), *state_.pendingWarmMigration,
                                     [this, alive = QPointer<VMListView>(this)] {
                                         if (alive) state_.pendingWarmMigration.reset();
                                     });
}

void VMListView::chooseExportFolder(const LibraryRecord& record)
{
    auto* panel = new QFileDialog(window());
    panel->setObjectName("ExportPanel");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // Options are set ahead of the dialog's other properties, because Qt may drop values set
    // before an option changes.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setFileMode(QFileDialog::Directory);
    // Qt honours ShowDirsOnly only in Directory mode, so it goes with the line above.
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setLabelText(QFileDialog::Accept, QStringLiteral("Export"));
    panel->setWindowTitle(QStringLiteral("Choose a destination folder to save the VM bundle."));
    // open() returns before a folder is picked, so the handler keeps the id by value and not the
    // caller's record reference.
    const UUID id = record.id();
    connect(panel, &QFileDialog::fileSelected, this, [this, id](const QString& folder) {
        // A cancelled chooser, or one without a folder, exports nothing.
        if (folder.isEmpty()) return;
        dispatch::spawn(dispatch::Queue::main(), library_.exportVM(id, std::filesystem::path(folder.toStdString())));
    });
    panel->open();
}

}  // namespace corvane::app
