// A VM's snapshots tab and its new-snapshot sheet, made for the VM page, and
// the storage browser of the location the library has selected.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QDialog;
class QWidget;

namespace corvane::app {

class VMLibrary;

// The browser of one VM's snapshots: header, banners, timeline with search
// and filter, detail pane, and the delete, clone, revert and new-snapshot
// dialogs. It reads everything from the library and asks it for every change.
QWidget* makeSnapshotBrowserView(VMLibrary& library, const std::string& vmID, QWidget* parent);
// The sheet that takes a snapshot of the VM; the opener opens it (ui::openSheet)
// over `window`; it closes itself when done and is deleted once closed.
QDialog* makeNewSnapshotSheet(VMLibrary& library, const std::string& vmID, QWidget* window);
// The revert sheet for one snapshot of a VM (none when the VM has no such
// snapshot); it starts the revert and closes at once, deleted once closed.
QDialog* makeRevertSnapshotSheet(VMLibrary& library, const std::string& vmID, const std::string& snapshotID,
                                 QWidget* window);

// What a storage location holds: the location the library has selected in
// the sidebar, followed as the selection changes.
QWidget* makeStorageBrowserView(VMLibrary& library, QWidget* parent);

// Answers the export's folder chooser instead of showing it (tests): the
// chosen folder, or none for a cancel. Without one, Qt's own dialog opens.
using SnapshotFolderResponder = std::function<std::optional<std::filesystem::path>()>;
void setSnapshotFolderResponder(SnapshotFolderResponder responder);

}  // namespace corvane::app
