/*
 * Turns confirmation models into window-modal alerts and starts the library's task when the first
 * button of a question is pressed. The warm move and the installer question go through `present`,
 * whose text is fixed once shown. The trash question runs in a `TrashSession`, which observes the
 * library's records and rewrites or replaces its sheet as they change. The sheet's callback holds
 * the session strongly and the observer holds it weakly, so the observer alone can't keep a
 * finished session alive.
 */
#include "app/mainwindow/widgets/sidebar_confirmations.h"

#include <memory>
#include <optional>

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "app/library/cloud_image_actions.h"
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
    // Copied out of `dialog`, since callers pass a temporary that is gone by the time a later
    // answer arrives.
    const bool refusal = dialog.refusal;
    ui::beginSheet(alert, window,
                   [cleared = std::move(cleared), confirmed = std::move(confirmed), refusal](ui::ModalResponse answer) {
                       if (cleared) cleared();
                       // A refusal's button can return the same first-button code as a
                       // confirmation, so the code alone can't decide.
                       if (refusal || answer != ui::kAlertFirstButtonReturn) return;
                       confirmed();
                   });
}

}  // namespace

namespace {

// One trash question on screen. Its form follows the library while it is up:
// a linked clone made or removed turns the question into the refusal or
// back, and the dependents' names follow too.
struct TrashSession : std::enable_shared_from_this<TrashSession> {
    VMLibrary& library;
    QWidget* window;
    LibraryRecord pending;
    std::function<void()> cleared;
    std::optional<std::size_t> observer;
    // Becomes null by itself when Qt deletes the box, which is why `follow` tests it before each
    // use.
    QPointer<QMessageBox> box;
    ConfirmationDialog shown;
    std::shared_ptr<bool> current;  // the answer of a replaced sheet is ignored

    TrashSession(VMLibrary& library, QWidget* window, LibraryRecord pending, std::function<void()> cleared)
        : library(library), window(window), pending(std::move(pending)), cleared(std::move(cleared))
    {
    }

    ConfirmationDialog dialog() const { return trashDialog(pending, linkedCloneDependents(library, pending.id())); }

    void show()
    {
        shown = dialog();
        // Each showing gets its own flag. The callback holds it weakly, so an old sheet's answer
        // is dropped both when the flag is false and when a newer flag has replaced it.
        current = std::make_shared<bool>(true);
        ui::Alert alert;
        alert.messageText = shown.title;
        alert.informativeText = shown.message;
        alert.buttonTitles = shown.buttons;
        const bool refusal = shown.refusal;
        std::weak_ptr<bool> live = current;
        ui::beginSheet(alert, window, [self = shared_from_this(), live, refusal](ui::ModalResponse answer) {
            const auto still = live.lock();
            if (!still || !*still) return;
            self->finish();
            if (refusal || answer != ui::kAlertFirstButtonReturn) return;
            dispatch::spawn(dispatch::Queue::main(), self->library.moveToTrash(self->pending.id()));
        });
        box = qobject_cast<QMessageBox*>(ui::attachedSheet(window));
    }

    void follow()
    {
        // Compared with the form on screen: the same form gets its text changed in place, and the
        // other form needs a new sheet.
        const auto now = dialog();
        if (now.refusal == shown.refusal) {
            if (box && now.message != shown.message) {
                box->setText(QString::fromStdString(now.title));
                box->setInformativeText(QString::fromStdString(now.message));
            }
            shown = now;
            return;
        }
        // The other form has other buttons: the sheet is shown anew.
        *current = false;
        if (box) box->deleteLater();
        show();
    }

    void finish()
    {
        // The observer goes before `cleared` runs, so record changes made from there on no longer
        // reach `follow`.
        if (observer) library.observers().remove(*observer);
        observer.reset();
        if (cleared) cleared();
    }
};

}  // namespace

void presentTrashConfirmation(VMLibrary& library, QWidget* window, const LibraryRecord& pending,
                              std::function<void()> cleared)
{
    auto session = std::make_shared<TrashSession>(library, window, pending, std::move(cleared));
    std::weak_ptr<TrashSession> weak = session;
    // Added before the sheet is shown, so that `finish` finds the observer's token whenever the
    // answer comes.
    session->observer = library.observers().add([weak](VMLibrary::Field field) {
        if (field != VMLibrary::Field::records) return;
        if (auto strong = weak.lock()) strong->follow();
    });
    session->show();
}

void presentWarmMigrationConfirmation(VMLibrary& library, QWidget* window, const PendingWarmMigration& pending,
                                      std::function<void()> cleared)
{
    // The ids are copied because `cleared` runs before the confirmed action and may empty the
    // field that `pending` refers to. `library` is captured by reference and must outlive the
    // sheet.
    const UUID id = pending.record.id();
    const UUID location = pending.locationID;
    present(warmMigrationDialog(pending), window, std::move(cleared), [&library, id, location] {
        dispatch::spawn(dispatch::Queue::main(), library.migrateVM(id, location, true));
    });
}

void presentInstallerTrashConfirmation(VMLibrary& library, QWidget* window, const MacOSInstallerFilePayload& pending,
                                       std::function<void()> cleared)
{
    // Copied for the same reason: `pending` may be gone once `cleared` has run.
    const std::string fileName = pending.fileName;
    present(installerTrashDialog(pending.name, pending.bytes), window, std::move(cleared), [&library, fileName] {
        dispatch::spawn(dispatch::Queue::main(), deleteMacOSInstaller(library, fileName));
    });
}

}  // namespace corvane::app
