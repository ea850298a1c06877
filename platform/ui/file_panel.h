// Qt's own file panels as the application opens them. A panel shows each
// entry by its name and kind alone: Qt's default would read a file without
// a known extension to tell its type and icon, and a file of /proc such as
// kmsg never ends, so the panel (and the application with it) would hang.
// A save panel also refuses a target that isn't a regular file, or that lies
// in a file system of the kernel's (proc, sysfs and the like).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QFileDialog;
class QWidget;

namespace corvane::ui {

// Gives the panel entries drawn and typed from their names and kinds, so
// that it opens none of them.
void showEntriesUnread(QFileDialog* panel);

// Why a save panel refuses `target`; none when it may be written.
std::optional<std::string> saveTargetRefusal(const std::filesystem::path& target);

struct SavePanelRequest {
    std::string title;
    // A file name, or a path whose folder the panel opens.
    std::string proposedName;
    // Qt's name filter, "Comma-separated text (*.csv)"; empty: none.
    std::string nameFilter;
    std::string objectName;
};

// Opens a save panel (window-modal on `parent`'s window, or on its own) and
// calls `done` once with the chosen path, or none when it was cancelled. A
// refused target shows an alert over the panel, which stays open.
QFileDialog* openSavePanel(QWidget* parent, const SavePanelRequest& request,
                           std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace corvane::ui
