// The sidebar's confirmations as window-modal sheets: the trash question (or
// its refusal while linked clones read the item's disk), the warm move of a
// live VM, and the trash question of a downloaded installer. Confirming
// starts the library's action on a main-queue task; every answer, and any
// dismissal, calls `cleared` first so the pending field empties.
#pragma once

#include <functional>

#include "app/mainwindow/vm_list_model.h"
#include "protocol/payloads/macos_payloads.h"

class QWidget;

namespace corvane::app {

void presentTrashConfirmation(VMLibrary& library, QWidget* window, const LibraryRecord& pending,
                              std::function<void()> cleared);
void presentWarmMigrationConfirmation(VMLibrary& library, QWidget* window, const PendingWarmMigration& pending,
                                      std::function<void()> cleared);
void presentInstallerTrashConfirmation(VMLibrary& library, QWidget* window, const MacOSInstallerFilePayload& pending,
                                       std::function<void()> cleared);

}  // namespace corvane::app
