/*
 * Shows the library's state as one window: menus, the agreement gate or the main content, a
 * connecting overlay, sheets and alerts. Changes come in through a library observer and a bridge
 * to `refresh`, which reads the state afresh and brings each part into line with it. User actions
 * go the other way, into the library or the caller's hooks, and come back as another refresh.
 * Sheets and alerts end asynchronously, so their callbacks check a shared `alive_` flag before
 * they touch the window. A small host class at the end exposes the window through an interface.
 */
#include "app/mainwindow/widgets/main_window.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QDialog>
#include <QPointer>
#include <QCloseEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/dashboard/widgets/library_dashboard_view.h"
#include "app/library/vm_library.h"
#include "app/mainwindow/widgets/connecting_overlay.h"
#include "app/mainwindow/widgets/eula_view.h"
#include "app/mainwindow/widgets/overlay_fade.h"
#include "app/mainwindow/widgets/sidebar_view.h"
#include "app/tasks/widgets/task_pane_view.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {

namespace {


// The page of one detail route; later views fill these panes.
struct Pane {
    DetailKind kind;
    // Becomes the page's object name in `buildContent`.
    const char* name;
};
// The order is the page order of the detail stack: `buildContent` adds one page per entry and
// `paneIndex` returns the entry's position. A new route needs an entry here, or it shows the first
// page.
constexpr Pane kPanes[] = {
    {DetailKind::dashboard, "VMLibraryDashboardView"},
    {DetailKind::vmDetail, "VMDetailView"},
    {DetailKind::templatePlaceholder, "NoTemplateSelected"},
    {DetailKind::storagePlaceholder, "NoStorageLocationSelected"},
    {DetailKind::storageBrowser, "StorageBrowserView"},
    {DetailKind::networkPlaceholder, "NoNetworkSelected"},
    {DetailKind::customNetwork, "CustomNetworkDetailView"},
    {DetailKind::networkInterface, "NetworkDetailView"},
};

// Turns a route into a stack index: `networkPlaceholder` is the sixth entry and gives 5. A kind
// that isn't listed falls back to 0, the dashboard.
int paneIndex(DetailKind kind)
{
    for (int i = 0; i < static_cast<int>(std::size(kPanes)); ++i)
        if (kPanes[i].kind == kind) return i;
    return 0;
}

}  // namespace

// The order matters: the gate and content must exist before the overlay, which is created later to
// lie above them, and the bridge must exist before the observer that calls it. `refresh` comes
// last because it touches all of these.
MainWindow::MainWindow(VMLibrary& library, MainWindowHooks hooks, QWidget* parent)
    : QWidget(parent), library_(library), hooks_(std::move(hooks))
{
    setObjectName("main");
    setWindowTitle("Corvane");
    setMinimumSize(static_cast<int>(kMainWindowMinimumWidth), static_cast<int>(kMainWindowMinimumHeight));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    menuBar_ = new QMenuBar(this);
    buildMenus();
    layout->setMenuBar(menuBar_);

    root_ = new QStackedWidget(this);
    layout->addWidget(root_);
    gate_ = new EULAViewWidget(
        [this](const std::string& digest) {
            // Without a recording hook, `acceptAgreement` gets a stand-by function that reports
            // failure, so it has something to call in either case.
            acceptAgreement(library_, digest, hooks_.recordAcceptance ? hooks_.recordAcceptance
                                                                       : [](const std::string&) { return false; });
        },
        [this] { library_.declineEULA(); }, root_);
    root_->addWidget(gate_);
    buildContent();

    // A child of the window outside its layout, so that it can lie over everything. Its geometry
    // must therefore be set by hand, in `refreshOverlay` and `resizeEvent`.
    overlay_ = new ConnectingOverlayWidget(library_, this);
    overlay_->hide();
    fade_ = new OverlayFade(this);

    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        // A write of records that changed nothing (every state refresh) changes nothing here.
        if (field == VMLibrary::Field::records && !recordsChange_.advanced(library_)) return;
        if (field == VMLibrary::Field::pendingSnapshotWindowVMID && library_.pendingSnapshotWindowVMID()) {
            // The jump happens on the main queue, after the request's writer returns.
            bridge_->changed();
            return;
        }
        bridge_->changed();
    });
    // Loaded before the first refresh, so that if the gate is needed it comes up with its text
    // already in place.
    gate_->loadAgreement();
    refresh();
}

// Callbacks of sheets and alerts hold copies of `alive_` and may run during or after destruction;
// the flag turns them into no-ops. The observer captures `this`, so it must be removed before the
// members it uses are gone.
MainWindow::~MainWindow()
{
    *alive_ = false;
    library_.observers().remove(observer_);
}

// Builds the toolbar above a splitter, with the sidebar on the left and the detail stack over the
// task pane on the right. The constructor runs it once; afterwards `refresh` just switches between
// the pages made here.
void MainWindow::buildContent()
{
    content_ = new QWidget(root_);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* toolbar = new QToolBar(content_);
    toolbar->setObjectName("SidebarToolbar");
    toolbar->setIconSize(QSize(16, 16));
    toolbar->setMovable(false);
    layout->addWidget(toolbar);
    auto* split = new QSplitter(Qt::Horizontal, content_);
    split->setChildrenCollapsible(false);

    sidebar_ = new SidebarView(library_, hooks_, split);
    const SplitWidthLimits limits;
    sidebar_->setMinimumWidth(static_cast<int>(limits.minWidth));
    sidebar_->setMaximumWidth(static_cast<int>(limits.maxWidth));
    sidebar_->addToolbarItems(toolbar);
    split->addWidget(sidebar_);
    splitter_ = split;
    new SplitWidthLimiter(split, limits);

    auto* detailColumn = new QWidget(split);
    detailColumn->setMinimumWidth(static_cast<int>(kDetailMinimumWidth));
    auto* column = new QVBoxLayout(detailColumn);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    detailScroll_ = new QScrollArea(detailColumn);
    detailScroll_->setWidgetResizable(true);
    detailScroll_->setFrameShape(QFrame::NoFrame);
    detailScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    detail_ = new QStackedWidget(detailScroll_);
    detail_->setMinimumSize(static_cast<int>(kDetailMinimumWidth), static_cast<int>(kDetailMinimumHeight));
    // Each entry must yield exactly one page, or later indices would no longer match `paneIndex`.
    // That is why a missing hook gets an empty widget instead of being skipped.
    for (const auto& pane : kPanes) {
        QWidget* page = nullptr;
        if (const auto placeholder = placeholderFor(pane.kind))
            page = unavailablePanel(placeholder->title, placeholder->symbol, placeholder->description, detail_);
        else if (pane.kind == DetailKind::dashboard)
            page = new VMLibraryDashboardView(library_, hooks_.dashboard, detail_);
        else if (pane.kind == DetailKind::vmDetail && hooks_.details.vmDetail)
            page = hooks_.details.vmDetail(library_, detail_);
        else if (pane.kind == DetailKind::storageBrowser && hooks_.details.storageBrowser)
            page = hooks_.details.storageBrowser(library_, detail_);
        else if (pane.kind == DetailKind::customNetwork && hooks_.networks.customNetworkDetail)
            page = hooks_.networks.customNetworkDetail(library_, detail_);
        else if (pane.kind == DetailKind::networkInterface && hooks_.networks.interfaceDetail)
            page = hooks_.networks.interfaceDetail(library_, detail_);
        else
            page = new QWidget(detail_);
        page->setObjectName(pane.name);
        // Lets `eventFilter` notice when a page changes its fitting property while it is on
        // screen.
        page->installEventFilter(this);
        detail_->addWidget(page);
    }
    detailScroll_->setWidget(detail_);
    column->addWidget(detailScroll_, 1);
    taskPane_ = new TaskPaneView(library_, [this](std::string_view sceneID) {
        if (hooks_.openWindow) hooks_.openWindow(sceneID, {});
    }, detailColumn);
    column->addWidget(taskPane_);
    split->addWidget(detailColumn);
    // Extra width goes to the detail column, index 1, when the window grows.
    split->setStretchFactor(1, 1);
    split->setSizes({static_cast<int>(kSidebarIdealWidth), 1000});
    layout->addWidget(split);
    root_->addWidget(content_);
}

bool MainWindow::showsGate() const { return root_->currentWidget() == gate_; }
QWidget* MainWindow::detailPane() const { return detail_->currentWidget(); }
bool MainWindow::overlayShown() const { return overlayVisible_; }

// A running fade is asked first, because on the way out the overlay widget is already hidden while
// its fade is still on screen; visibility alone would give 0 too early.
double MainWindow::overlayOpacity() const
{
    if (fade_->running()) return fade_->opacity();
    return overlay_->isVisible() ? 1.0 : 0.0;
}

namespace {

// `withRecords` false leaves out the records, which only the Runner Logs
// submenu lists: the items' enabled states, which the window sets again at
// every change of the library, don't depend on them, and copying every VM's
// name for each change of one VM made a library's changes cost its size
// squared.
AppMenuContext menuContext(const VMLibrary& library, const AppMenuHooks& hooks, bool withRecords = true)
{
    AppMenuContext context;
    context.launchGateCleared = library.launchGateCleared();
    // An unset hook counts as false, here and in the next line.
    context.canCheckForUpdates = hooks.canCheckForUpdates && hooks.canCheckForUpdates();
    context.isCheckingForUpdates = hooks.isCheckingForUpdates && hooks.isCheckingForUpdates();
    if (withRecords)
        for (const auto& record : library.records()) context.records.emplace_back(record.id(), record.config.name);
    return context;
}

}  // namespace

// Runs once and records an action for each item in `menuActions_`, so that `menuActions_[m][i]`
// belongs to `menus[m].items[i]`. `refreshMenus` relies on these matching positions.
void MainWindow::buildMenus()
{
    const auto menus = applicationMenus(menuContext(library_, hooks_.menu));
    menuActions_.clear();
    for (const auto& menu : menus) {
        QMenu* drawn = menuBar_->addMenu(QString::fromStdString(menu.title));
        // The update states come from hooks, whose changes the library's observer doesn't report,
        // so they are read again just before a menu opens.
        QObject::connect(drawn, &QMenu::aboutToShow, this, [this] { refreshMenus(); });
        auto& actions = menuActions_.emplace_back();
        for (const auto& item : menu.items) {
            if (item.separator) {
                // Separators take a slot too; leaving one out would shift every later item of the
                // menu by one.
                actions.push_back(drawn->addSeparator());
                continue;
            }
            // Recognised by its title, so the text must match the one `applicationMenus` gives.
            // Its entries depend on the records and are filled anew each time it opens.
            if (item.title == "Runner Logs") {
                QMenu* runners = drawn->addMenu(QString::fromStdString(item.title));
                QObject::connect(runners, &QMenu::aboutToShow, this, [this, runners] { fillRunnerLogs(runners); });
                fillRunnerLogs(runners);
                actions.push_back(runners->menuAction());
                continue;
            }
            // Of an item's key, the first character counts: "n" becomes Ctrl+N, and an empty key
            // gives no shortcut.
            QAction* action = drawn->addAction(QString::fromStdString(item.title));
            // The platform's Command key is Ctrl here.
            if (!item.key.empty())
                action->setShortcut(QKeySequence(QString("Ctrl+") + QChar(item.key[0]).toUpper()));
            action->setEnabled(item.enabled);
            // Copied, because `menus` is a local and its items are gone by the time the action
            // fires.
            const auto chosen = item.action;
            QObject::connect(action, &QAction::triggered, this, [this, chosen] {
                if (chosen == AppMenuAction::quit) {
                    if (hooks_.quit) hooks_.quit();
                } else if (hooks_.menu.perform) {
                    hooks_.menu.perform(chosen, std::nullopt);
                }
            });
            actions.push_back(action);
        }
    }
}

// Rebuilds the submenu from the current records. `clear` also deletes the actions the menu owns,
// and their connections go with them, so repeated filling doesn't pile up handlers.
void MainWindow::fillRunnerLogs(QMenu* menu)
{
    menu->clear();
    const auto menus = applicationMenus(menuContext(library_, hooks_.menu));
    // Finds the submenu by position, as the last item of the third menu, while `buildMenus` finds
    // it by title. Both must keep meaning the same item if the menus are rearranged.
    for (const auto& entry : menus[2].items.back().submenu) {
        QAction* action = menu->addAction(QString::fromStdString(entry.title));
        // "No VMs" is a plain line, drawn like a disabled item.
        action->setEnabled(entry.enabled);
        // Secondary entries are there to be read and get no handler.
        if (entry.secondary) continue;
        const auto vmID = entry.vmID;
        QObject::connect(action, &QAction::triggered, this, [this, vmID] {
            if (hooks_.menu.perform) hooks_.menu.perform(AppMenuAction::runnerLog, vmID);
        });
    }
}

// Updates enabled states in place; titles, shortcuts and the number of items stay as `buildMenus`
// made them. The bounds checks cover a list whose length differs from the one built.
void MainWindow::refreshMenus()
{
    const auto menus = applicationMenus(menuContext(library_, hooks_.menu, false));
    for (std::size_t m = 0; m < menus.size() && m < menuActions_.size(); ++m)
        for (std::size_t i = 0; i < menus[m].items.size() && i < menuActions_[m].size(); ++i)
            if (!menus[m].items[i].separator) menuActions_[m][i]->setEnabled(menus[m].items[i].enabled);
}

// Can be run at any time and repeatedly: each step compares the library's state with what is on
// screen and acts on the difference. The gate branch returns early, so no sheet or alert is opened
// while the agreement is pending.
void MainWindow::refresh()
{
    refreshMenus();
    if (library_.needsEULAAcceptance()) {
        // Nothing of the main content is up while the gate is.
        root_->setCurrentWidget(gate_);
        fade_->stop();
        overlay_->hide();
        overlay_->disappear();
        overlayVisible_ = false;
        ui::setCoversWindow(overlay_, false);
        // Forgets the phase, so the first overlay after the gate counts as a change and fades in
        // from 0 instead of appearing at once.
        lastPhase_.reset();
        return;
    }
    root_->setCurrentWidget(content_);
    // Handled before the route is read, so that any change it makes to the library already shows
    // in this pass.
    if (library_.pendingSnapshotWindowVMID()) handlePendingSnapshotWindow(library_);
    const DetailRoute route = routeDetail(library_);
    shownDetail_ = route.kind;
    detail_->setCurrentIndex(paneIndex(route.kind));
    // Must follow the page switch, as it reads the property of the current page.
    fitDetailToPane();
    refreshOverlay();
    refreshSetupSheet();
    refreshCreateSheet();
    refreshAlerts();
}

void MainWindow::fitDetailToPane()
{
    // A pane that scrolls its own content (the storage browser's table, with
    // its footer under it) takes the height the window leaves it, however
    // small: scrolled as a whole, its footer would sit below the window's
    // edge while its table showed empty rows. Every other pane is given at
    // least 600 points and scrolls as a whole below that.
    const bool fits = detail_->currentWidget() && detail_->currentWidget()->property(kFitsVisibleHeight).toBool();
    // Both the policy and the minimum height have to give way, since the scroll area won't make
    // its widget smaller than either demands. They belong to the stack shared by all pages, so
    // they are set back for a page without the property.
    QSizePolicy policy = detail_->sizePolicy();
    policy.setVerticalPolicy(fits ? QSizePolicy::Ignored : QSizePolicy::Preferred);
    detail_->setSizePolicy(policy);
    detail_->setMinimumHeight(fits ? 0 : static_cast<int>(kDetailMinimumHeight));
}

// Compares the wanted state with `overlayVisible_`, not with the widget's own visibility, which is
// already false during a fade out. There are three cases: it comes up, it goes, or it stays up and
// just has its message read again.
void MainWindow::refreshOverlay()
{
    const bool show = showsConnectingOverlay(library_);
    // True on the first call, after the gate and at each new phase. A changed phase fades the
    // overlay in from 0; with the phase unchanged it starts at 1 and no fade is run.
    const bool changed = !lastPhase_ || *lastPhase_ != library_.connectionPhase();
    lastPhase_ = library_.connectionPhase();
    if (show && !overlayVisible_) {
        overlayVisible_ = true;
        // A fade out that hasn't ended turns back from where it stands.
        const double from = fade_->running() ? fade_->opacity() : (changed ? 0.0 : 1.0);
        // The opacity has been read above, before the fade is stopped. A fade out caught at 0.4
        // thus turns round and runs from 0.4 to 1.
        fade_->stop();
        overlay_->setGeometry(rect());
        overlay_->appear();
        overlay_->show();
        overlay_->raise();
        // Before the window is on screen there is nothing to fade over: it
        // opens covered.
        if (isVisible() && from < 1.0) fade_->start(overlay_, from, 1.0);
        ui::setCoversWindow(overlay_, true);
    } else if (!show && overlayVisible_) {
        overlayVisible_ = false;
        ui::setCoversWindow(overlay_, false);
        // Likewise, a fade in caught at 0.3 runs back from 0.3 and doesn't jump to full opacity
        // first.
        const double from = fade_->running() ? fade_->opacity() : 1.0;
        // Started while the overlay is still visible; the widget itself is hidden after that.
        if (isVisible() && overlay_->isVisible()) fade_->start(overlay_, from, 0.0);
        else fade_->stop();
        // The fade shows it from here on: its spinner stops at once, and
        // its wait with it.
        overlay_->hide();
        overlay_->disappear();
    } else if (show) {
        overlay_->refresh();
    }
}

// Opens, closes or updates the setup sheet to match the library's flag. `setupSheet_` being set
// means a sheet is up, which keeps repeated refreshes from opening a second one.
void MainWindow::refreshSetupSheet()
{
    if (library_.presentControlPlaneSetup() && !setupSheet_) {
        setupSheet_ = new SetupAssistantSheet(library_, hooks_.setup, this);
        QPointer<SetupAssistantSheet> sheet(setupSheet_);
        QObject::connect(setupSheet_, &QDialog::finished, this, [this, sheet, alive = alive_] {
            if (!*alive) return;
            // Any dismissal of the sheet closes the setup.
            library_.dismissControlPlaneSetup();
            // Clears the member only if it still points to this sheet; by now it may be null or
            // hold a newer one.
            if (sheet == setupSheet_) setupSheet_ = nullptr;
            if (sheet) sheet->deleteLater();
        });
        ui::openSheet(setupSheet_, this);
        setupSheet_->appeared();
    } else if (!library_.presentControlPlaneSetup() && setupSheet_) {
        SetupAssistantSheet* sheet = setupSheet_;
        // Cleared before `done`, which emits `finished` straight away: the handler then finds that
        // the sheet is no longer the current one and just schedules its deletion.
        setupSheet_ = nullptr;
        sheet->done(QDialog::Accepted);
    } else if (setupSheet_) {
        setupSheet_->refresh();
    }
}

// Follows the same pattern as the setup sheet, but the dialog comes from a hook. If the hook is
// unset nothing opens, and if it returns null the next refresh asks again.
void MainWindow::refreshCreateSheet()
{
    if (library_.presentCreateSheet() && !createSheet_ && hooks_.makeCreateSheet) {
        createSheet_ = hooks_.makeCreateSheet(this);
        if (!createSheet_) return;
        QPointer<QDialog> sheet(createSheet_);
        QObject::connect(createSheet_, &QDialog::finished, this, [this, sheet, alive = alive_] {
            if (!*alive) return;
            // However the sheet closes, the next "New VM…" opens a new one.
            if (sheet == createSheet_) createSheet_ = nullptr;
            // Comes after the pointer is cleared, so a refresh set off by this write doesn't find
            // the sheet and close it a second time.
            library_.setPresentCreateSheet(false);
            if (sheet) sheet->deleteLater();
        });
        ui::openSheet(createSheet_, this);
    } else if (!library_.presentCreateSheet() && createSheet_) {
        QDialog* sheet = createSheet_;
        createSheet_ = nullptr;
        sheet->done(QDialog::Rejected);
    }
}

// Shows at most one error or notice at a time, with `alertUp_` set from opening to answer.
// Refreshes in between leave the alert alone, even if the library's error has changed meanwhile.
void MainWindow::refreshAlerts()
{
    if (!alertUp_) {
        switch (visibleAlert(library_)) {
        case MainAlert::error: {
            alertUp_ = true;
            // Relies on `visibleAlert` returning `error` only when an error is set, since the
            // optional is dereferenced here. The notice case below relies on it in the same way.
            ui::Alert alert{ui::AlertStyle::warning, std::string(kErrorAlertTitle), *library_.currentError(), {"OK"}};
            ui::beginSheet(alert, this, [this, alive = alive_](ui::ModalResponse) {
            if (!*alive) return;
                alertUp_ = false;
                // The error is cleared before the refresh is requested, or the same alert would
                // open again. That refresh then gives a waiting notice or post-install prompt its
                // turn.
                library_.presentError(std::nullopt);
                bridge_->changed();
            });
            break;
        }
        case MainAlert::notice: {
            alertUp_ = true;
            ui::Alert alert{ui::AlertStyle::informational, library_.lastNotice()->title, library_.lastNotice()->message,
                            {"OK"}};
            ui::beginSheet(alert, this, [this, alive = alive_](ui::ModalResponse) {
            if (!*alive) return;
                alertUp_ = false;
                library_.setLastNotice(std::nullopt);
                bridge_->changed();
            });
            break;
        }
        case MainAlert::none: break;
        }
    }
    // The prompt waits for an open alert: with an error up it is skipped here and picked up by the
    // refresh that follows the answer.
    if (!promptUp_ && !alertUp_ && library_.postInstallPrompt()) {
        promptUp_ = true;
        const PostInstallPrompt prompt = *library_.postInstallPrompt();
        ui::Alert alert{ui::AlertStyle::informational, std::string(kPostInstallTitle), postInstallMessage(prompt),
                        {std::string(kPostInstallEjectButton), std::string(kPostInstallDontAskButton)}};
        ui::beginSheet(alert, this, [this, alive = alive_](ui::ModalResponse) {
            if (!*alive) return;
            // Ejecting the installer is the library actions' step; either
            // answer closes the prompt.
            promptUp_ = false;
            library_.setPostInstallPrompt(std::nullopt);
            bridge_->changed();
        });
    }
}

// Reacts to the current page alone; a hidden page's property is read when `refresh` brings that
// page up. The event type is tested first, which makes the cast valid. Events are passed on, not
// consumed.
bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::DynamicPropertyChange && watched == detail_->currentWidget() &&
        static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kFitsVisibleHeight)
        fitDetailToPane();
    return QWidget::eventFilter(watched, event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The overlay is in no layout and wouldn't follow the window's size by itself.
    overlay_->setGeometry(rect());
    // A fade's pictures are of the old size: it ends where it would have.
    fade_->stop();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Closing the window does not end the program.
    event->accept();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The program's own showing (the first, and each reopening after a
    // close), not the window system's restoring of a minimised window.
    if (!event->spontaneous() && hooks_.shown) hooks_.shown();
}

}  // namespace corvane::app

namespace corvane::app {

namespace {

// Owns the window and forwards the host interface to it. The `QPointer` turns null if the window
// is destroyed elsewhere, and deleting null does nothing.
class QtMainWindowHost final : public MainWindowHost {
public:
    QtMainWindowHost(VMLibrary& library, MainWindowHooks hooks) : window_(new MainWindow(library, std::move(hooks))) {}
    ~QtMainWindowHost() override { delete window_; }
    // Sets the window back to its minimum size at each call, while `activate` shows it at the size
    // it has.
    void show() override
    {
        window_->resize(window_->minimumSize());
        window_->show();
    }
    void activate() override
    {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    void refresh() override { window_->refresh(); }
    // Closing hides the window without deleting it, so `show` or `activate` can bring the same one
    // back.
    void close() override { window_->close(); }

private:
    QPointer<MainWindow> window_;
};

}  // namespace

// The caller owns the result, and the window lives as long as the host. `library` is held by
// reference and must outlive both.
std::unique_ptr<MainWindowHost> makeMainWindow(VMLibrary& library, MainWindowHooks hooks)
{
    return std::make_unique<QtMainWindowHost>(library, std::move(hooks));
}

bool applicationIsActive()
{
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

}  // namespace corvane::app
