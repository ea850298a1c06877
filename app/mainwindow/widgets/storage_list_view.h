// The sidebar's storage locations list (made by makeStorageListView): one
// item model and one delegate, the rows' menus, the rename dialog and the
// folder panel of "Add Location…".
#pragma once

class QDialog;
class QListView;
class QMenu;
class QWidget;

namespace corvane::app {

// For tests and screenshots: the list inside, the menu a row would open
// (none for the header and the add button; the caller owns it), and the
// rename dialog while it is up.
QListView* storageListWidget(QWidget* list);
QMenu* storageRowMenu(QWidget* list, int row);
QDialog* storageRenameDialog(QWidget* list);

}  // namespace corvane::app
