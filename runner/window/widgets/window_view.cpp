/*
 * Draws a RunnerVMWindow as a Qt main window and hands the user's input back to it. State flows
 * one way through sync(), which brings title, icon, toolbar, content, menu and visibility in line
 * with the window. Input flows the other way through the close and change events, the content's
 * event filter and the menu actions. Both directions share syncing_: while it is set, resizes and
 * state changes caused by the drawing itself are not reported back as the user's. Child views are
 * kept beside the address of the model they were built from, and a different address gets the view
 * rebuilt.
 */
#include "runner/window/widgets/window_view.h"

#include <utility>

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolBar>

#include "platform/ui/models/application.h"
#include "runner/window/menu_model.h"
#include "runner/window/widgets/overlay_view.h"
#include "runner/window/widgets/popover_view.h"
#include "runner/window/toolbar_popovers.h"
#include "runner/window/widgets/toolbar_view.h"
#include "runner/window/window_controller.h"

namespace corvane::runner {

namespace {

// The key's first character counts as an offset from 'a', so it has to be a lowercase letter: 'q'
// is 16 past 'a' and gives Qt::Key_A + 16, which is Qt::Key_Q. An empty key gives an empty
// sequence, an action without a shortcut.
QKeySequence shortcutFor(const MenuItem& item) {
    if (item.key.empty()) return {};
    int key = Qt::Key_A + (item.key[0] - 'a');
    // The platform's Command is Qt's Control on this system; its Control is Meta.
    if (item.modifiers & modifierCommand) key |= Qt::CTRL;
    if (item.modifiers & modifierControl) key |= Qt::META;
    return QKeySequence(key);
}

// The menu's actions, with their items, validated before each showing.
struct MenuEntry {
    // A copy, so validation in sync() does not depend on how long the menu list lives.
    MenuItem item;
    // Owned by its QMenu; the entry just points at it.
    QAction* action;
};

}  // namespace

// Watches the menu's actions: Qt delivers a key equivalent to its action as a
// shortcut event, and the action fires while handling it, so an action that
// fires inside one came from its key equivalent and any other was chosen.
struct MenuEntries : QObject {
    std::vector<MenuEntry> entries;
    bool deliveringShortcut = false;

    // The event is delivered by hand here so that the flag spans the whole handling. Returning
    // true then keeps Qt from delivering it a second time.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Shortcut) return false;
        // The earlier value is put back afterwards, not plain false, so a shortcut handled inside
        // another one leaves the outer one still marked.
        const bool before = std::exchange(deliveringShortcut, true);
        const bool handled = watched->event(event);
        deliveringShortcut = before;
        return handled;
    }
};

RunnerWindowView::RunnerWindowView(RunnerVMWindow& window) : window_(window) {
    content_ = new QWidget(this);
    // A plain child widget does not paint its palette's background without auto-fill. The black
    // shows wherever no display or cover lies over the content.
    content_->setAutoFillBackground(true);
    QPalette palette = content_->palette();
    palette.setColor(QPalette::Window, Qt::black);
    content_->setPalette(palette);
    // The content is a plain QWidget, so its resizes can be seen here through a filter alone.
    content_->installEventFilter(this);
    setCentralWidget(content_);
    setUnifiedTitleAndToolBarOnMac(true);
    buildMenu();
}

// The presenter was built on the toolbar view, a child that the QMainWindow base deletes later, so
// it goes while that view still exists.
RunnerWindowView::~RunnerWindowView() {
    content_->removeEventFilter(this);
    popoverPresenter_.reset();
}

void RunnerWindowView::buildMenu() {
    auto* entries = new MenuEntries();
    entries->setParent(this);
    menuEntries_ = entries;
    for (const Menu& menu : runnerMainMenu()) {
        QMenu* qmenu = menuBar()->addMenu(QString::fromStdString(menu.title.empty() ? "Corvane VM Runner" : menu.title));
        // Validates again just before the menu opens, so titles and enabled states are current
        // when the user sees them.
        QObject::connect(qmenu, &QMenu::aboutToShow, this, [this] { sync(); });
        for (const MenuItem& item : menu.items) {
            if (item.separator) {
                qmenu->addSeparator();
                continue;
            }
            QAction* action = qmenu->addAction(QString::fromStdString(item.title));
            action->setShortcut(shortcutFor(item));
            // Qt's default is a shortcut for the action's own window; this one fires whichever of
            // the application's windows is active.
            action->setShortcutContext(Qt::ApplicationShortcut);
            action->installEventFilter(entries);
            const MenuAction what = item.action;
            QObject::connect(action, &QAction::triggered, this, [this, entries, what] {
                const bool fromKey = entries->deliveringShortcut;
                auto& app = ui::ApplicationModel::shared();
                // The mark covers the synchronous part of the action and is cleared right after.
                // Tasks the action starts can outlast it, so fromKey is also passed as an
                // argument.
                app.setCurrentEventIsKeyDown(fromKey);
                window_.performMenuAction(what, fromKey);
                app.setCurrentEventIsKeyDown(false);
            });
            entries->entries.push_back({item, action});
        }
    }
}

void RunnerWindowView::sync() {
    // Calls below can lead back here through a layout or a change notice; the nested call returns
    // at once and the outer one finishes the drawing.
    if (syncing_) return;
    syncing_ = true;
    QString title = QString::fromStdString(window_.title());
    // A title "Dev" with the subtitle "Restoring" reads "Dev — Restoring"; without a subtitle the
    // title stands alone.
    if (!window_.subtitle().empty()) title += QStringLiteral(" \u2014 ") + QString::fromStdString(window_.subtitle());
    setWindowTitle(title);
    if (window_.miniaturizedIcon()) setWindowIcon(QIcon(QString::fromStdString(window_.miniaturizedIcon()->string())));

    syncToolbar();
    syncContent();

    // The menu's titles and enabled states, so key equivalents follow too.
    if (MenuEntries* entries = menuEntries_) {
        const MenuContext context = window_.menuContext();
        for (const MenuEntry& entry : entries->entries) {
            const MenuValidation validation = validateMenuItem(entry.item, context);
            entry.action->setEnabled(validation.enabled);
            if (validation.title) entry.action->setText(QString::fromStdString(*validation.title));
        }
    }

    // Miniaturized is tested before visible because isWindowVisible() is false for a miniaturized
    // window, which would otherwise be hidden instead of minimized.
    if (window_.form() == WindowForm::none) {
        hide();
    } else if (window_.isMiniaturized()) {
        if (!isMinimized()) showMinimized();
    } else if (window_.isWindowVisible()) {
        if (!isVisible()) show();
        if (window_.isKey()) {
            raise();
            activateWindow();
        }
    } else {
        hide();
    }
    syncing_ = false;
}

void RunnerWindowView::syncToolbar() {
    RunnerToolbar* model = window_.toolbar();
    if (model != toolbarModel_) {
        // The presenter was built on the old toolbar view, so it goes before that view is deleted.
        popoverPresenter_.reset();
        if (toolbarView_) {
            removeToolBar(toolbarView_);
            delete toolbarView_;
            toolbarView_ = nullptr;
        }
        toolbarModel_ = model;
        if (model) {
            toolbarView_ = makeToolbarView(*model, this);
            toolbarView_->setMovable(false);
            addToolBar(Qt::TopToolBarArea, toolbarView_);
            if (window_.popovers())
                popoverPresenter_ = std::make_unique<QtToolbarPopoverPresenter>(*window_.popovers(), toolbarView_);
        }
    }
    if (toolbarView_) toolbarView_->setVisible(window_.toolbarVisible());
}

void RunnerWindowView::syncContent() {
    // The VM display, or the placeholder's black content.
    if (window_.vmView() != displayModel_) {
        delete display_;
        display_ = nullptr;
        displayModel_ = window_.vmView();
        if (displayModel_) {
            display_ = new VMDisplayView(*displayModel_, content_);
            display_->show();
            // The keyboard is the guest's from the start.
            display_->setFocus();
        }
    }
    // Rebuilds one cover when its model's address differs from the one last drawn. A null model
    // just removes the view. The view's class is deduced from the pointer passed in, so one body
    // serves all three.
    auto replace = [this](auto*& view, const void*& shown, auto* model) {
        using View = std::remove_pointer_t<std::remove_reference_t<decltype(view)>>;
        if (model == shown) return;
        delete view;
        view = nullptr;
        shown = model;
        if (model) view = new View(*model, content_);
    };
    // Qt stacks a new child above its earlier siblings, so of covers made in the same pass the
    // transfer bar ends on top.
    replace(pauseCover_, pauseModel_, window_.pauseOverlay());
    replace(restoreCover_, restoreModel_, window_.restoreOverlay());
    replace(transferBar_, transferModel_, window_.transferOverlay());

    // The content has the window's content size.
    const WindowSize size = window_.contentSize();
    // In full screen the system sets the size, so the model's size is not forced on the window.
    if (size.width > 0 && size.height > 0 && !isFullScreen()) {
        // Settles a toolbar just added or removed first, or the content size measured below would
        // be out of date.
        if (layout()) layout()->activate();
        const QSize wanted(size.width, size.height);
        if (content_->size() != wanted) {
            // Grows the window by what the content lacks: a 1280x900 window with 1280x800 content
            // that should be 1440x900 becomes 1440x1000, keeping the 100 for menu and toolbar.
            resize(this->size() + (wanted - content_->size()));
            if (layout()) layout()->activate();
            if (content_->size() != wanted) content_->resize(wanted);
        }
    }
    layoutContent();
}

void RunnerWindowView::layoutContent() {
    // The display and its covers fill the content; the bar follows its width.
    // A view whose model the window has replaced since the last sync is left
    // alone: its model may be gone, and syncContent replaces the view (a
    // layout the toolbar's sync sets off comes here before that).
    const QRect area = content_->rect();
    if (display_ && displayModel_ == window_.vmView()) {
        display_->setGeometry(area);
        display_->sync();
    }
    if (pauseCover_ && pauseModel_ == window_.pauseOverlay()) {
        pauseCover_->setGeometry(area);
        pauseCover_->sync();
    }
    if (restoreCover_ && restoreModel_ == window_.restoreOverlay()) {
        restoreCover_->setGeometry(area);
        restoreCover_->sync();
    }
    if (transferBar_ && transferModel_ == window_.transferOverlay()) transferBar_->sync();
}

bool RunnerWindowView::eventFilter(QObject* watched, QEvent* event) {
    // Qt has already given the widget its new size when this event arrives, so the children can be
    // laid out at once, during a sync too.
    if (watched == content_ && event->type() == QEvent::Resize) layoutContent();
    if (watched == content_ && event->type() == QEvent::Resize && !syncing_ && window_.form() != WindowForm::none) {
        // The user (or the system) resized the window: the VM view follows.
        const QSize size = content_->size();
        // Reported one event-loop turn later and compared again, because the sizes may agree by
        // then. Having this as the timer's context drops the call if the view is destroyed first.
        if (WindowSize{size.width(), size.height()} != window_.contentSize())
            QTimer::singleShot(0, this, [this] {
                const QSize now = content_->size();
                if (!syncing_ && WindowSize{now.width(), now.height()} != window_.contentSize())
                    window_.setContentSize({now.width(), now.height()});
            });
    }
    return QMainWindow::eventFilter(watched, event);
}

void RunnerWindowView::closeEvent(QCloseEvent* event) {
    // The window never closes itself: the runner hides, asks or shuts down.
    event->ignore();
    window_.performClose();
}

void RunnerWindowView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && !syncing_) {
        // Other state changes, such as full screen, arrive here as well. Comparing with the model
        // first keeps a state it already has from being sent back.
        const bool minimized = isMinimized();
        if (minimized != window_.isMiniaturized()) window_.setMiniaturized(minimized);
    }
    QMainWindow::changeEvent(event);
}

void RunnerWindowView::toggleFullScreen() {
    RunnerWindowCloseDelegate* delegate = window_.closeDelegate();
    if (!isFullScreen()) {
        // Told before showFullScreen(), so the window can note its content size while that is
        // still the windowed one.
        if (delegate) delegate->windowWillEnterFullScreen();
        syncing_ = true;
        showFullScreen();
        if (layout()) layout()->activate();
        syncing_ = false;
        if (delegate) delegate->windowDidEnterFullScreen();
        // Comes after windowDidEnterFullScreen(), which marks the window as full screen;
        // setContentSize() then leaves the remembered frame alone.
        window_.setContentSize({content_->width(), content_->height()});
    } else {
        syncing_ = true;
        showNormal();
        syncing_ = false;
        // No size is set on the way out: the window's exit handler puts the earlier content size
        // back itself.
        if (delegate) delegate->windowDidExitFullScreen();
    }
}

}  // namespace corvane::runner
