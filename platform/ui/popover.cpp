/*
 * Places a content widget in a top-level frame beside an anchor and reports the end of each
 * showing. show() makes the frame on first use, sizes it, picks a side and keeps it on the screen.
 * Closing arrives through close(), the frame's hide event or its destructor, and all end in
 * frameClosed(), where `shown_` lets one report through per showing. The anchor's window may
 * delete the frame first, so Popover and Frame point at each other and whichever goes first clears
 * the other's pointer.
 */
#include "platform/ui/popover.h"

#include <algorithm>
#include <utility>

#include <QGuiApplication>
#include <QHideEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "platform/ui/qt_application.h"

namespace corvane::ui {
namespace {

constexpr int kAnchorGap = 4;

Qt::WindowFlags flagsFor(PopoverBehavior behavior)
{
    // A transient popover is a popup: Qt closes it on any click outside it.
    // The others stay until the application closes them.
    if (behavior == PopoverBehavior::transient) return Qt::Popup;
    return Qt::Tool;
}

}  // namespace

struct Popover::Frame final : QWidget {
    Frame(Popover* owner, QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags), owner(owner)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }

    ~Frame() override
    {
        // Deleted with the window it belongs to.
        if (owner) owner->frameDestroyed();
    }

    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        // Only the popover itself going away counts, not a minimised parent.
        if (owner && !event->spontaneous()) owner->frameClosed();
    }

    // Null once the Popover is being destroyed, so the frame no longer calls back into it.
    Popover* owner;
};

Popover::Popover(PopoverBehavior behavior) : behavior_(behavior) {}

Popover::~Popover()
{
    onDidClose = nullptr;
    close();
    // With a frame, the content is its child and is deleted along with it; before a frame exists
    // the content has to be deleted by itself.
    if (frame_) {
        frame_->owner = nullptr;
        delete frame_;
    } else {
        delete content_;
    }
}

void Popover::setContent(QWidget* content)
{
    // Setting the same widget again must not reach the delete below.
    if (content == content_) return;
    QWidget* previous = content_;
    content_ = content;
    if (frame_ && content_) frame_->layout()->addWidget(content_);
    if (previous) {
        // Hidden before it goes, so the frame's layout lets go of it now.
        previous->hide();
        delete previous;
    }
}

QWidget* Popover::content() const
{
    return content_;
}

void Popover::setContentSize(int width, int height)
{
    width_ = width;
    height_ = height;
    if (frame_ && width_ > 0 && height_ > 0) frame_->resize(width_, height_);
}

void Popover::show(QWidget* anchor, RectEdge edge)
{
    ensureApplication();
    QWidget* parent = anchor ? anchor->window() : nullptr;
    if (!frame_) {
        frame_ = new Frame(this, parent, flagsFor(behavior_));
        if (content_) frame_->layout()->addWidget(content_);
    } else if (frame_->parentWidget() != parent) {
        // The flags are passed again because setParent() without them would make the frame an
        // embedded child, not a window.
        frame_->setParent(parent, flagsFor(behavior_));
    }
    // A set size counts only when both sides are positive. The 1 by 1 minimum covers an empty or
    // invalid size hint.
    QSize size = (width_ > 0 && height_ > 0) ? QSize(width_, height_) : frame_->sizeHint();
    size = size.expandedTo(QSize(1, 1));
    frame_->resize(size);

    QRect anchorRect;
    if (anchor)
        anchorRect = QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    else if (QScreen* screen = QGuiApplication::primaryScreen())
        anchorRect = QRect(screen->availableGeometry().center(), QSize(0, 0));
    QScreen* screen = anchor && anchor->screen() ? anchor->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1 << 15, 1 << 15);

    QPoint origin;
    const int centredX = anchorRect.center().x() - size.width() / 2;
    const int centredY = anchorRect.center().y() - size.height() / 2;
    const int above = anchorRect.top() - kAnchorGap - size.height();
    // QRect::bottom() is the last row inside, hence the + 1. For an anchor at top 100 with height
    // 20 and a popover 50 high, `above` is 100 - 4 - 50 = 46 and `below` is 119 + 1 + 4 = 124.
    const int below = anchorRect.bottom() + 1 + kAnchorGap;
    const int left = anchorRect.left() - kAnchorGap - size.width();
    const int right = anchorRect.right() + 1 + kAnchorGap;
    // Each edge tries its own side and takes the opposite one when the popover would leave the
    // screen's available area. Screen y grows downwards, so maxY means the smaller y.
    switch (edge) {
    case RectEdge::maxY: origin = QPoint(centredX, above >= area.top() ? above : below); break;
    case RectEdge::minY:
        origin = QPoint(centredX, below + size.height() <= area.bottom() + 1 ? below : above);
        break;
    case RectEdge::minX: origin = QPoint(left >= area.left() ? left : right, centredY); break;
    case RectEdge::maxX:
        origin = QPoint(right + size.width() <= area.right() + 1 ? right : left, centredY);
        break;
    }
    // The inner max keeps the upper bound from falling under the lower one, which std::clamp
    // requires; a popover wider than the area starts at its left edge. With an area 1920 wide from
    // 0 and a width of 300, x ends at most at 1620.
    origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    origin.setY(std::clamp(origin.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    frame_->move(origin);

    shown_ = true;
    frame_->show();
    if (behavior_ != PopoverBehavior::transient) frame_->raise();
}

void Popover::close()
{
    // A frame that isn't visible sends no hide event, so the close is reported directly;
    // frameClosed() ignores it if nothing was shown.
    if (frame_ && frame_->isVisible())
        frame_->hide();  // the frame's hide event reports the close
    else
        frameClosed();
}

bool Popover::isShown() const
{
    return shown_;
}

QWidget* Popover::window() const
{
    return frame_;
}

void Popover::frameClosed()
{
    if (!shown_) return;
    // Cleared before the callback runs, so a show() made inside it stays recorded.
    shown_ = false;
    // The callback may show the popover again or delete its owner's state.
    auto callback = onDidClose;
    // The local copy keeps the function alive if the callback replaces `onDidClose` or deletes
    // this popover; no member is touched afterwards.
    if (callback) callback();
}

// Runs inside ~Frame. Both pointers are dropped before the report, so a callback that calls show()
// gets a new frame and not the one being destroyed.
void Popover::frameDestroyed()
{
    frame_ = nullptr;
    content_ = nullptr;  // a child of the frame, gone with it
    frameClosed();
}

}  // namespace corvane::ui
