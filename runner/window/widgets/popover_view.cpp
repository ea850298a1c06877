/*
 * Shows at most one popover per kind at its toolbar item and tells the toolbar's popover model
 * when one goes away by itself. The presenter registers with the model on construction, and the
 * model then drives it through present and dismiss. Each kind has a slot in State. A close asked
 * for here empties the slot silently, while one that comes from the popover itself is reported
 * through presenterClosed. Either way the popover object outlives the close until a later turn of
 * the event loop.
 */
#include "runner/window/widgets/popover_view.h"

#include <vector>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QToolBar>
#include <QLayout>
#include <QWidget>

#include "platform/ui/popover.h"
#include "runner/window/toolbar_model.h"
#include "runner/window/widgets/toolbar_view.h"
#include "runner/window/widgets/transfer_popover_view.h"
#include "runner/window/widgets/usb_popover_view.h"

namespace corvane::runner {

// Works from the inside out: the content takes its new size first, because the frame's layout
// computes its own from it. The content must already have a layout. An ordinary window holding the
// content keeps its size, since only tool windows and popups are resized.
void fitPopoverToContent(QWidget& content) {
    content.layout()->activate();
    content.adjustSize();
    QWidget* frame = content.window();
    if (frame != &content && (frame->windowType() == Qt::Tool || frame->windowType() == Qt::Popup)) {
        // The frame's layout still holds the old size until told.
        if (frame->layout() != nullptr) {
            frame->layout()->invalidate();
            frame->layout()->activate();
        }
        frame->adjustSize();
    }
}

struct QtToolbarPopoverPresenter::State {
    ToolbarPopovers* popovers = nullptr;
    QPointer<QToolBar> view;
    std::unique_ptr<ui::Popover> queuedFiles, usb;
    // Closed popovers wait for the next turn of the loop: a close can come
    // from a click inside the popover, which must not delete it under the click.
    std::vector<std::unique_ptr<ui::Popover>> closed;
    // Receiver of the zero timers. Declared last, it is destroyed first, which cancels pending
    // timers before the list they would clear is gone.
    QObject context;

    std::unique_ptr<ui::Popover>& slot(ToolbarPopoverKind kind) {
        return kind == ToolbarPopoverKind::queuedFiles ? queuedFiles : usb;
    }

    // Clears the callback before closing, so the model hears nothing about a close made here. Two
    // retirements in one turn queue two timers: the first empties the whole list and the second
    // finds nothing to do.
    void retire(ToolbarPopoverKind kind) {
        auto& popover = slot(kind);
        if (!popover) return;
        popover->onDidClose = nullptr;
        popover->close();
        closed.push_back(std::move(popover));
        popover.reset();
        QTimer::singleShot(0, &context, [this] { closed.clear(); });
    }
};

QtToolbarPopoverPresenter::QtToolbarPopoverPresenter(ToolbarPopovers& popovers, QToolBar* toolbarView)
    : state_(std::make_unique<State>()) {
    state_->popovers = &popovers;
    state_->view = toolbarView;
    popovers.setPresenter(this);
}

QtToolbarPopoverPresenter::~QtToolbarPopoverPresenter() {
    ToolbarPopovers* popovers = state_->popovers;
    // Noted now because the slots go with the state, yet the reports come last, after this
    // presenter is unregistered.
    const bool queuedShown = state_->queuedFiles != nullptr, usbShown = state_->usb != nullptr;
    for (auto* popover : {&state_->queuedFiles, &state_->usb})
        if (*popover) (*popover)->onDidClose = nullptr;
    state_.reset();
    if (popovers == nullptr) return;
    if (popovers->presenter() == this) popovers->setPresenter(nullptr);
    // What showed is closed now.
    if (queuedShown) popovers->presenterClosed(ToolbarPopoverKind::queuedFiles);
    if (usbShown) popovers->presenterClosed(ToolbarPopoverKind::usb);
}

bool QtToolbarPopoverPresenter::itemOnScreen(std::string_view identifier) const {
    if (!state_->view) return false;
    QWidget* item = toolbarItemWidget(state_->view, identifier);
    return item != nullptr && item->isVisible() && item->window()->isVisible();
}

void QtToolbarPopoverPresenter::present(ToolbarPopoverKind kind, std::shared_ptr<QueuedFilesPopoverModel> queuedFiles,
                                        std::shared_ptr<USBPopoverModel> usb) {
    state_->retire(kind);
    const bool files = kind == ToolbarPopoverKind::queuedFiles;
    // The old popover is already retired, so a missing model for this kind leaves nothing showing.
    if (files ? !queuedFiles : !usb) return;
    auto popover = std::make_unique<ui::Popover>(files ? ui::PopoverBehavior::applicationDefined
                                                       : ui::PopoverBehavior::transient);
    popover->setContent(files ? makeQueuedFilesPopoverWidget(queuedFiles) : makeUSBPopoverWidget(usb));
    State* state = state_.get();
    popover->onDidClose = [state, kind] {
        // Closed on its own: the user, or the window going away.
        auto& slot = state->slot(kind);
        if (!slot) return;
        slot->onDidClose = nullptr;
        state->closed.push_back(std::move(slot));
        slot.reset();
        QTimer::singleShot(0, &state->context, [state] { state->closed.clear(); });
        if (state->popovers != nullptr) state->popovers->presenterClosed(kind);
    };
    QWidget* anchor = state_->view ? toolbarItemWidget(state_->view, files ? toolbar_item::queuedFiles
                                                                           : toolbar_item::usb)
                                   : nullptr;
    // Stored before it is shown, so a close arriving during show finds the slot filled; with an
    // empty slot the handler would return without reporting.
    state_->slot(kind) = std::move(popover);
    state_->slot(kind)->show(anchor, ui::RectEdge::maxY);
}

void QtToolbarPopoverPresenter::dismiss(ToolbarPopoverKind kind) { state_->retire(kind); }

// From here on, the null pointer keeps the close handler and the destructor from calling the
// model.
void QtToolbarPopoverPresenter::popoversDestroyed() { state_->popovers = nullptr; }

ui::Popover* QtToolbarPopoverPresenter::popover(ToolbarPopoverKind kind) const { return state_->slot(kind).get(); }

}  // namespace corvane::runner
