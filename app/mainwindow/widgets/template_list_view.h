// The sidebar's templates list (made by makeTemplateListView): templates,
// cached macOS installers and catalogue downloads, one item model and one
// delegate. What the sidebar's sheets and confirmations do is handed in.
#pragma once

#include <functional>
#include <string>

#include "app/library/library_record.h"
#include "protocol/payloads/macos_payloads.h"

class QListView;
class QMenu;
class QWidget;

namespace corvane::app {

// The menu actions that open the sidebar's sheets and confirmations. An
// action left empty: "Create VM Using This Template…" opens the create sheet
// preset to the template, "Export…" asks for a folder and exports; the two
// trash items do nothing until the sidebar's confirmations fill them.
struct TemplateListActions {
    std::function<void(const LibraryRecord&)> beginCloneFromTemplate;
    std::function<void(const LibraryRecord&)> chooseExportFolder;
    std::function<void(const LibraryRecord&)> confirmTrash;
    std::function<void(const MacOSInstallerFilePayload&)> confirmInstallerTrash;
};

// `list` is the widget makeTemplateListView made.
void setTemplateListActions(QWidget* list, TemplateListActions actions);
// The sidebar's search text (also set through the widget's "searchText"
// property, so a sidebar needs no more than QWidget of it).
void setSidebarListSearchText(QWidget* list, const std::string& text);

// For tests and screenshots: the list inside, and the menu a row would open
// (none for a row without one; the caller owns it).
QListView* templateListWidget(QWidget* list);
QMenu* templateRowMenu(QWidget* list, int row);
// Presses the download button of that row, as a click on it does.
bool pressTemplateDownloadButton(QWidget* list, int row);

}  // namespace corvane::app
