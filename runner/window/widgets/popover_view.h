// Draws the toolbar's popovers with Qt: the file-transfer popover as an
// application-defined popover (a tool window that stays until the runner
// closes it), the USB popover as a transient one (closes on a click
// outside), each at the top edge of its item in the toolbar view.
#pragma once

#include <memory>
#include <string_view>

#include "runner/window/toolbar_popovers.h"

class QToolBar;
class QWidget;

namespace corvane::ui {
class Popover;
}

namespace corvane::runner {

// Lays out a popover's content anew and gives its popover window (a tool
// window or a popup) the content's new size.
void fitPopoverToContent(QWidget& content);

class QtToolbarPopoverPresenter final : public ToolbarPopoverPresenter {
public:
    // Becomes the presenter of `popovers`, anchoring at the items of
    // `toolbarView` (one makeToolbarView made). Either may go first: a view
    // that is gone has no item on screen, and popovers that are gone leave
    // the presenter with nothing to report to.
    QtToolbarPopoverPresenter(ToolbarPopovers& popovers, QToolBar* toolbarView);
    ~QtToolbarPopoverPresenter() override;
    QtToolbarPopoverPresenter(const QtToolbarPopoverPresenter&) = delete;
    QtToolbarPopoverPresenter& operator=(const QtToolbarPopoverPresenter&) = delete;

    bool itemOnScreen(std::string_view identifier) const override;
    void present(ToolbarPopoverKind kind, std::shared_ptr<QueuedFilesPopoverModel> queuedFiles,
                 std::shared_ptr<USBPopoverModel> usb) override;
    void dismiss(ToolbarPopoverKind kind) override;
    void popoversDestroyed() override;

    // The popover shown for `kind`, for tests that click in it and grab it;
    // null when none shows.
    ui::Popover* popover(ToolbarPopoverKind kind) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane::runner
