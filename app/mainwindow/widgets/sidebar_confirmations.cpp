#include "app/mainwindow/widgets/sidebar_confirmations.h"

#include <QPointer>
#include <QWidget>

#include "app/create/cloud_image_actions.h"
#include "platform/dispatch/task.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

// Shows the dialog; `confirmed` runs only for its first button of a dialog
// that isn't a refusal.
void present(const ConfirmationDialog& dialog, QWidget* window, std::function<void()> cleared,
             std::function<void()> confirmed)
{
    ui::Alert alert;
    alert.messageText = dialog.title;
    alert.informativeText = dialog.message;
    alert.buttonTitles = dialog.buttons;
    const bool refusal = dialog.refusal;
    ui::beginSheet(alert, window,
                   [cleared = std::move(cleared), confirmed = std::move(confirmed), refusal](ui::ModalResponse answer) {
                       if (cleared) cleared();
                       if (refusal || answer != ui::kAlertFirstButtonReturn) return;
                       confirmed();
                   });
}

}  // namespace

void presentTrashConfirmation(VMLibrary& library, QWidget* window, const LibraryRecord& pending,
                              std::function<void()> cleared)
{
    const UUID id = pending.id();
    present(trashDialog(pending, linkedCloneDependents(library, id)), window, std::move(cleared),
            [&library, id] { dispatch::spawn(dispatch::Queue::main(), library.moveToTrash(id)); });
}

void presentWarmMigrationConfirmation(VMLibrary& library, QWidget* window, const PendingWarmMigration& pending,
                                      std::function<void()> cleared)
{
    const UUID id = pending.record.id();
    const UUID location = pending.locationID;
    present(warmMigrationDialog(pending), window, std::move(cleared), [&library, id, location] {
        dispatch::spawn(dispatch::Queue::main(), library.migrateVM(id, location, true));
    });
}

void presentInstallerTrashConfirmation(VMLibrary& library, QWidget* window, const MacOSInstallerFilePayload& pending,
                                       std::function<void()> cleared)
{
    const std::string fileName = pending.fileName;
    present(installerTrashDialog(pending.name, pending.bytes), window, std::move(cleared), [&library, fileName] {
        dispatch::spawn(dispatch::Queue::main(), deleteMacOSInstaller(library, fileName));
    });
}

}  // namespace corvane::app
