// The sidebar column of the main window: the header, the category switcher,
// the dashboard button, the search row with the new-item control, the list of
// the chosen category (sidebar_lists.h), the unreadable-items group under the
// VM list, and the service status row; plus its two toolbar buttons and the
// clamp of its column's width on the window's splitter. Everything it shows
// comes from the library model (sidebar_model.h).
//
// The lists read the search text from their widget's dynamic property
// "searchText" (a QString), which the sidebar sets on each list whenever the
// text changes (a DynamicPropertyChange event tells them).
#pragma once

#include <memory>
#include <string>

#include <QDialog>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/mainwindow/sidebar_model.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/viewkit/widgets/appearance_follower.h"
#include "protocol/payloads/service_info_payloads.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolBar;
class QToolButton;
class QTreeView;
class QStandardItemModel;

namespace corvane::app {

class RefreshBridge;
class CategorySwitcher;
class HostRowButton;
class ServiceStatusRowWidget;

inline constexpr const char* kSearchTextProperty = "searchText";

// Keeps the splitter's first pane between the limits, leaving the detail its
// minimum unless the sidebar's minimum forces less; a hidden (collapsed) or
// empty pane is left alone.
class SplitWidthLimiter : public QObject {
public:
    SplitWidthLimiter(QSplitter* splitter, SplitWidthLimits limits, double idealWidth = kSidebarIdealWidth);
    // Sets the pane's width bounds and moves the divider when it must.
    void applyLimits();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void clampDivider();

    QSplitter* splitter_;
    SplitWidthLimits limits_;
    double idealWidth_;
    bool idealApplied_ = false;
    bool isClamping_ = false;
};

class SidebarView : public QWidget {
public:
    SidebarView(VMLibrary& library, const MainWindowHooks& hooks, QWidget* parent = nullptr);
    ~SidebarView() override;

    // The sidebar's toolbar buttons: toggle and Refresh.
    void addToolbarItems(QToolBar* toolbar);
    void toggleSidebar();
    // Starts the Refresh of the current category on the main queue.
    void refresh();

    // The sidebar's view state.
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    // Whether the Create-VLAN sheet is open: setting it opens or closes the
    // sheet, and the sheet's closing sets it back to false.
    bool showCreateVLAN() const { return showCreateVLAN_; }
    void setShowCreateVLAN(bool value);
    QDialog* createVLANSheet() const { return createVLANSheet_; }

    // What is shown (tests and screenshots).
    QWidget* listFor(SidebarCategory category) const;
    QWidget* shownList() const;
    QWidget* dashboardButton() const;
    QLineEdit* searchField() const { return searchField_; }
    QToolButton* clearButton() const { return clearButton_; }
    QPushButton* newItemButton() const { return newItemButton_; }
    QWidget* switcher() const;
    QWidget* serviceRow() const;
    QLabel* titleLabel() const { return title_; }
    QWidget* creditLine() const { return credit_; }
    QTreeView* loadIssuesView() const { return issuesView_; }
    QAction* refreshAction() const { return refreshAction_; }
    QAction* toggleAction() const { return toggleAction_; }

    void update();

protected:
    void changeEvent(QEvent* event) override;

private:
    // The colours the sidebar set on its own widgets when it was made, set
    // again in the application's present appearance.
    void applyAppearanceColours();
    // The wordmark and the toolbar's symbols in the label colour of the
    // appearance: their files draw them black, unseen on a dark window.
    void tintSymbols();
    // The title's font stepped down until the title fits beside the icon.
    void fitTitle();
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool fittingTitle_ = false;
    void buildLoadIssues(QWidget* parent);
    void updateLoadIssues();
    void fitLoadIssues();
    void showLoadIssueMenu(const QPoint& position);
    void runNewItem(NewItemAction action);
    void chooseImageFiles();

    VMLibrary& library_;
    MainWindowHooks hooks_;
    std::unique_ptr<RefreshBridge> bridge_;
    std::unique_ptr<RefreshBridge> recordsBridge_;
    // The status row counts the running VMs, which only a change of the
    // records can move: a notice of writes that changed nothing (a new
    // subscriber hears every VM's state, one event each) counts nothing.
    RecordsChange recordsChange_;
    std::size_t observer_ = 0;
    QString searchText_;
    bool showCreateVLAN_ = false;
    QPointer<QDialog> createVLANSheet_;
    const QObject* openVLANSheet_ = nullptr;
    QLabel* title_ = nullptr;
    QWidget* credit_ = nullptr;
    CategorySwitcher* switcher_ = nullptr;
    QWidget* dashboardRow_ = nullptr;
    HostRowButton* hostRow_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QToolButton* clearButton_ = nullptr;
    QLabel* searchSymbol_ = nullptr;
    // The maker's wordmark as its file draws it (black), and where it shows
    // in the label colour of the appearance.
    QImage makerMark_;
    QLabel* makerMarkLabel_ = nullptr;
    QPushButton* newItemButton_ = nullptr;
    QStackedWidget* lists_ = nullptr;
    QWidget* vmList_ = nullptr;
    QWidget* templateList_ = nullptr;
    QWidget* storageList_ = nullptr;
    QWidget* networkList_ = nullptr;
    QTreeView* issuesView_ = nullptr;
    QStandardItemModel* issuesModel_ = nullptr;
    std::vector<LibraryLoadIssuePayload> shownIssues_;
    ServiceStatusRowWidget* serviceRow_ = nullptr;
    QAction* refreshAction_ = nullptr;
    QAction* toggleAction_ = nullptr;
    // The sidebar's own colours follow the application's appearance.
    AppearanceFollower appearance_;
};

}  // namespace corvane::app
