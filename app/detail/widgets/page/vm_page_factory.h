// What the program's assembly needs of one VM's page, without Qt headers:
// the page's seams for the views of other folders and its factory for the
// main window's "VMDetailView" pane.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QDialog;
class QWidget;

namespace corvane::app {

class VMLibrary;
struct LibraryRecord;

// The views of the page's other tabs and sheets, made by their own folders
// and handed in by the program's assembly.
struct VMPageHooks {
    // The Snapshots tab; none → an empty pane named "SnapshotBrowserView".
    std::function<QWidget*(VMLibrary& library, const std::string& vmID, QWidget* parent)> snapshotBrowser;
    // The Settings tab; none → an empty pane named "VMSettingsView".
    std::function<QWidget*(VMLibrary& library, const std::string& vmID, QWidget* parent)> settingsEditor;
    // Presented while the overview's showNewSnapshotSheet is true; closing it clears the flag.
    std::function<QDialog*(VMLibrary& library, const std::string& vmID, QWidget* window)> newSnapshotSheet;
};

// Opens a window scene for a value (the runner log's "log-viewer").
using OpenWindowAction = std::function<void(std::string_view sceneID, std::string_view value)>;

// Answers the page's open panels instead of showing them (tests): the chosen
// path, or none for a cancelled panel. The extensions the panel allows come
// with the request.
using PagePanelResponder = std::function<std::optional<std::string>(const std::vector<std::string>& extensions)>;
void setPagePanelResponder(PagePanelResponder responder);

// The page for the main window's "VMDetailView" pane.
QWidget* makeVMDetailPage(VMLibrary& library, VMPageHooks hooks, OpenWindowAction openWindow, QWidget* parent);

}  // namespace corvane::app
