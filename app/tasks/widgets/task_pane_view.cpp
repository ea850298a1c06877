/*
 * Builds the pane's widgets once and afterwards redraws them from the library's task center in
 * refresh(). Buttons, the table's callbacks and the handle's drag don't alter the picture
 * themselves: they change the library or its task center, or ask for a window. The center's
 * observer then queues a refresh, and changes reported close together share one. Symbols,
 * separators and the badge carry fixed colours, so a new appearance means setting the colours and
 * drawing again, and a new text size means drawing the symbols again. Since refresh() uses the
 * header and table unchecked, both must exist before its first call.
 */
#include "app/tasks/widgets/task_pane_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/tasks/widgets/task_table_view.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

using ui::NamedColour;

// Passes the length along, because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// Plain text keeps a task title that contains markup, such as "<b>", from being rendered as rich
// text.
QLabel* textLabel(std::string_view text, TextStyle style, std::optional<FontWeight> weight, QWidget* parent)
{
    auto* label = new QLabel(qs(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(qtFont(style, textScaleOf(QApplication::font()), weight));
    return label;
}

// Sets the text role of labels and that of buttons, so one helper serves both. The other roles of
// the widget's palette stay as they were.
void setForeground(QWidget* widget, NamedColour colour)
{
    QPalette palette = widget->palette();
    const QColor value = ui::namedColour(colour, QApplication::palette());
    palette.setColor(QPalette::WindowText, value);
    palette.setColor(QPalette::ButtonText, value);
    widget->setPalette(palette);
}

// Draws at twice the size and marks the pixmap as such: size 12 gives 24 by 24 pixels that take up
// 12 by 12 points. The tint is baked in, so a change of appearance needs a new pixmap.
QPixmap symbolPixmap(std::string_view symbol, int size, NamedColour tint)
{
    QPixmap pixmap = QPixmap::fromImage(
        ui::symbolImage(symbol, QSize(size * 2, size * 2), ui::namedColour(tint, QApplication::palette())));
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

// The colour is fixed at creation. A line follows later appearances only if the caller also adds
// it to separators_, which applyColours() goes through.
QFrame* separator(QFrame::Shape shape, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, ui::namedColour(NamedColour::separator, QApplication::palette()));
    line->setPalette(palette);
    return line;
}

// The caption size, about the height of a caption's capitals and descenders.
int captionSymbolSize(double scale) { return static_cast<int>(std::lround(12 * scale)); }

}  // namespace

// The order matters: header and table come first, then the observer, then the colours and the
// first refresh. That refresh runs directly, not queued, so the pane is complete when the
// constructor returns. The library is held by reference and must outlive the pane.
TaskPaneView::TaskPaneView(VMLibrary& library, std::function<void(std::string_view)> openWindow, QWidget* parent)
    : QWidget(parent), library_(library), openWindow_(std::move(openWindow))
{
    setObjectName("TaskPaneView");
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    separators_.push_back(separator(QFrame::HLine, this));
    column->addWidget(separators_.back());
    buildHeader();
    column->addWidget(header_);
    auto* lower = separator(QFrame::HLine, this);
    // Kept twice: in the list for its colour, and by itself because refresh() hides it while the
    // pane is collapsed.
    separators_.push_back(lower);
    lowerSeparator_ = lower;
    column->addWidget(lowerSeparator_);

    TaskTableActions actions;
    actions.onCancel = [this](const UUID& id) { cancelTask(id); };
    actions.onSelectVM = [this](const UUID& id) { revealVM(id); };
    actions.onOpen = [this](const TaskRecord& task) { openInHistory(task); };
    table_ = new TaskTableView(library_.taskCenter().tasks(), /*showsAbsoluteDates=*/false, std::move(actions),
                               std::nullopt, this);
    column->addWidget(table_);

    // The handle lies over the table's top edge and takes the pointer there.
    handle_ = new QWidget(table_);
    handle_->setObjectName("TaskPaneResizeHandle");
    handle_->setCursor(Qt::SizeVerCursor);
    handle_->setAttribute(Qt::WA_NoSystemBackground);
    handle_->installEventFilter(this);
    // The handle is in no layout, so the table's resize events are what keeps it as wide as the
    // table.
    table_->installEventFilter(this);

    // The changed field is ignored, as each refresh reads the whole state again.
    observer_ = library_.taskCenter().observers().add([this](TaskCenter::Field) { scheduleRefresh(); });
    applyColours();
    refresh();
}

void TaskPaneView::applyColours()
{
    const QPalette& application = QApplication::palette();
    // Comes ahead of setPalette(), which can send this widget a palette change that changeEvent()
    // hands to the same follower.
    appearance_.noteColoursSet();
    QPalette palette = this->palette();
    // The bar material: the window's own background.
    palette.setColor(QPalette::Window, ui::namedColour(NamedColour::windowBackground, application));
    setPalette(palette);
    // Includes the upright divider in the header, which buildHeader() added to the list.
    for (QFrame* line : separators_) {
        QPalette linePalette = line->palette();
        linePalette.setColor(QPalette::WindowText, ui::namedColour(NamedColour::separator, application));
        line->setPalette(linePalette);
    }
    setForeground(headlineTitle_, NamedColour::secondaryLabel);
    setForeground(headlinePercent_, NamedColour::secondaryLabel);
}

// Font events can arrive while the constructor is still running. history_ is the last button that
// buildHeader() makes, so once it is set toggle_ and clear_ are too, and testing it alone is
// enough.
void TaskPaneView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    appearance_.changed(event);
    // A new text size: the header's symbols follow the caption's size.
    if ((event->type() == QEvent::ApplicationFontChange || event->type() == QEvent::FontChange) && history_) {
        const int side = captionSymbolSize(textScaleOf(QApplication::font()));
        for (QAbstractButton* button : {static_cast<QAbstractButton*>(toggle_), static_cast<QAbstractButton*>(clear_),
                                        static_cast<QAbstractButton*>(history_)})
            if (button->iconSize() != QSize(side, side)) button->setIconSize(QSize(side, side));
        // The icon size alone would leave the old pixmaps in place; the refresh draws them at the
        // new size.
        scheduleRefresh();
    }
}

// A refresh still in the queue finds the flag lowered or its weak pointer expired, and does
// nothing. The observer captures this pane and so has to be removed before the pane is gone.
TaskPaneView::~TaskPaneView()
{
    *pending_ = false;
    library_.taskCenter().observers().remove(observer_);
}

// Lays out the header from left to right with empty texts and no symbols; refresh() fills them in.
// The clicks are connected here once, so refresh() must not replace these widgets.
void TaskPaneView::buildHeader()
{
    const double scale = textScaleOf(QApplication::font());
    header_ = new QWidget(this);
    header_->setObjectName("TaskPaneHeader");
    header_->setFixedHeight(static_cast<int>(kTaskPaneHeaderHeight));
    // A double-click on free space or on a plain label reaches the header, where eventFilter()
    // turns it into a toggle.
    header_->installEventFilter(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(12, 5, 12, 5);
    row->setSpacing(8);

    toggle_ = new QToolButton(header_);
    toggle_->setAutoRaise(true);
    toggle_->setFixedWidth(16);
    toggle_->setIconSize(QSize(captionSymbolSize(scale), captionSymbolSize(scale)));
    QObject::connect(toggle_, &QToolButton::clicked, this, [this] { library_.taskCenter().toggleExpanded(); });
    row->addWidget(toggle_);
    row->addWidget(textLabel(kTaskPaneTitle, TextStyle::caption, FontWeight::semibold, header_));

    badge_ = textLabel("", TextStyle::caption2, std::nullopt, header_);
    // The style sheet in refresh() selects the badge by this name, so the two must stay the same.
    badge_->setObjectName("TaskPaneRunningBadge");
    badge_->setContentsMargins(6, 1, 6, 1);
    row->addWidget(badge_);

    failureMark_ = new QLabel(header_);
    failureMark_->setToolTip(qs(kUnseenFailureHelp));
    row->addWidget(failureMark_);

    // One widget around all parts of the headline lets refresh() show or hide them together.
    headline_ = new QWidget(header_);
    auto* headline = new QHBoxLayout(headline_);
    headline->setContentsMargins(0, 0, 0, 0);
    headline->setSpacing(8);
    auto* divider = separator(QFrame::VLine, headline_);
    separators_.push_back(divider);
    divider->setFixedHeight(12);
    headline->addWidget(divider);
    headlineSymbol_ = new QLabel(headline_);
    headline->addWidget(headlineSymbol_);
    headlineTitle_ = textLabel("", TextStyle::caption, std::nullopt, headline_);
    headlineTitle_->setObjectName("TaskPaneHeadlineTitle");
    headlineTitle_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    headline->addWidget(headlineTitle_, 0);
    headlineBar_ = new QProgressBar(headline_);
    // A thousand steps show tenths of a percent: a fraction of 0.256 becomes 256.
    headlineBar_->setRange(0, 1000);
    headlineBar_->setTextVisible(false);
    headlineBar_->setFixedSize(static_cast<int>(kTaskPaneProgressBarWidth), 6);
    headline->addWidget(headlineBar_);
    headlinePercent_ = new QLabel(headline_);
    // Digits of equal width keep the number from shifting as it counts up.
    headlinePercent_->setFont(qtFont(TextStyle::caption2, scale, std::nullopt, /*monospacedDigit=*/true));
    headline->addWidget(headlinePercent_);
    // The smallest spinner scaled to 0.6, in a frame 14 points wide. It
    // turns only while shown (a Qt busy bar would redraw sixty times a second).
    headlineSpinner_ = new ui::SpinnerWidget(14, headline_);
    headline->addWidget(headlineSpinner_);
    row->addWidget(headline_);

    // The flexible space: the row's spacing keeps it at least 8 points.
    row->addStretch(1);
    // Their symbols are drawn in the appearance's colours by refresh().
    auto makeButton = [&](std::string_view title, std::string_view help) {
        auto* button = new QPushButton(qs(title), header_);
        button->setIconSize(QSize(captionSymbolSize(scale), captionSymbolSize(scale)));
        button->setFont(qtFont(TextStyle::caption, scale));
        button->setToolTip(qs(help));
        button->setFixedHeight(static_cast<int>(kTaskPaneHeaderHeight) - 8);
        row->addWidget(button);
        return button;
    };
    clear_ = makeButton(kClearTitle, kClearHelp);
    QObject::connect(clear_, &QPushButton::clicked, this, [this] { library_.taskCenter().clearFinished(); });
    history_ = makeButton(kHistoryTitle, kHistoryHelp);
    QObject::connect(history_, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a pane without an opener ignores the click.
        if (openWindow_) openWindow_(kTaskHistoryWindowID);
    });
}

// The first change raises the flag and posts a refresh; further ones return at once until it has
// run. Three changes in a row thus cost one redraw. The flag is a plain bool without a lock, so
// calls have to come on the pane's own thread.
void TaskPaneView::scheduleRefresh()
{
    // Several changes within one turn of the queue make one refresh.
    if (*pending_) return;
    *pending_ = true;
    // A weak pointer, so that a queued call doesn't keep the flag alive after the pane.
    std::weak_ptr<bool> pending = pending_;
    QMetaObject::invokeMethod(
        this,
        [this, pending] {
            const auto flag = pending.lock();
            if (!flag || !*flag) return;
            *flag = false;
            // The flag is already lowered here, so a change reported during the refresh queues
            // another one and isn't lost.
            refresh();
        },
        Qt::QueuedConnection);
}

// Sets each part from the current state and keeps nothing from the last call, so it can run at any
// time after construction and any number of times.
void TaskPaneView::refresh()
{
    const TaskCenter& center = library_.taskCenter();
    const TaskPaneHeader model = taskPaneHeader(center);
    const double scale = textScaleOf(QApplication::font());
    const int symbolSize = captionSymbolSize(scale);

    toggle_->setIcon(QIcon(symbolPixmap(model.toggleSymbol, symbolSize, NamedColour::secondaryLabel)));
    toggle_->setToolTip(qs(model.toggleHelp));

    badge_->setVisible(model.runningBadge.has_value());
    if (model.runningBadge) {
        badge_->setText(qs(*model.runningBadge));
        QColor fill = ui::namedColour(NamedColour::accent, QApplication::palette());
        fill.setAlphaF(0.15f);
        const QColor text = ui::namedColour(NamedColour::secondaryLabel, QApplication::palette());
        // The colours are written into the sheet as text, with the fill's alpha of 0.15 kept by
        // the ARGB form. The radius is half the badge's height, which rounds its ends fully: a
        // height of 16 gives 8. The text is set beforehand because the size hint depends on it.
        badge_->setStyleSheet(QStringLiteral("QLabel#TaskPaneRunningBadge { background: %1; color: %2; border-radius: %3px; }")
                                  .arg(fill.name(QColor::HexArgb), text.name(QColor::HexArgb))
                                  .arg(badge_->sizeHint().height() / 2));
    }

    failureMark_->setVisible(model.showsFailureMark);
    failureMark_->setPixmap(symbolPixmap("exclamationmark.circle.fill", symbolSize, NamedColour::systemRed));

    headline_->setVisible(model.headline.has_value());
    if (model.headline) {
        const auto& headline = *model.headline;
        headlineSymbol_->setPixmap(
            symbolPixmap(headline.style.symbol, static_cast<int>(std::lround(11 * scale)), headline.style.colour));
        headlineTitle_->setText(qs(headline.title));
        // Bar and percentage belong together and the spinner excludes them. A headline with
        // neither kind of progress hides all three.
        headlineBar_->setVisible(headline.progress == TaskPaneHeadline::Progress::bar);
        headlinePercent_->setVisible(headline.progress == TaskPaneHeadline::Progress::bar);
        headlineSpinner_->setVisible(headline.progress == TaskPaneHeadline::Progress::spinner);
        if (headline.progress == TaskPaneHeadline::Progress::bar) {
            // Clamped first, then cut to a whole step: 1.2 gives 1000 and 0.9999 gives 999.
            headlineBar_->setValue(static_cast<int>(std::clamp(headline.fraction, 0.0, 1.0) * 1000));
            headlinePercent_->setText(qs(headline.percent));
        }
    }
    clear_->setEnabled(model.clearEnabled);
    // The buttons' symbols in the text colour of the appearance.
    clear_->setIcon(QIcon(symbolPixmap("eraser", symbolSize,
                                       model.clearEnabled ? NamedColour::label : NamedColour::tertiaryLabel)));
    history_->setIcon(QIcon(symbolPixmap("clock.arrow.circlepath", symbolSize, NamedColour::label)));

    lowerSeparator_->setVisible(model.expanded);
    table_->setVisible(model.expanded);
    // Set even while the table is hidden, so the height is right as soon as the pane expands. The
    // center's height may be fractional: 180.6 becomes 181.
    table_->setFixedHeight(static_cast<int>(std::lround(center.paneHeight())));
    table_->setTasks(center.tasks());
    handle_->setGeometry(0, 0, table_->width(), static_cast<int>(kTaskPaneHandleHeight));
    // Keeps the handle above the table's other children, which would otherwise take the pointer at
    // the top edge.
    handle_->raise();
}

void TaskPaneView::cancelTask(const UUID& taskID)
{
    // Left to run: a refused cancel shows through the library's error alert.
    dispatch::spawn(dispatch::Queue::main(), library_.cancelOperation(taskID));
}

// A task can outlast its VM, so an id without a record does nothing. Templates have a sidebar
// category and a selection of their own, hence the two branches.
void TaskPaneView::revealVM(const UUID& vmID)
{
    const auto record = library_.record(vmID);
    if (!record) return;
    if (record->config.isTemplate) {
        library_.setSidebarCategory(SidebarCategory::templates);
        library_.setSelectedTemplateID(record->config.id);
    } else {
        library_.setSidebarCategory(SidebarCategory::vms);
        library_.setSelectedVMID(record->config.id);
    }
}

void TaskPaneView::openInHistory(const TaskRecord& task)
{
    // Stored before the window is asked for, so that the request is already there when the window
    // appears.
    library_.setPendingTaskHistorySelection(task.id);
    if (openWindow_) openWindow_(kTaskHistoryWindowID);
}

// Returning true ends the handling of an event. The table's resize is only observed and goes on to
// the table itself.
bool TaskPaneView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == header_ && event->type() == QEvent::MouseButtonDblClick) {
        library_.taskCenter().toggleExpanded();
        return true;
    }
    if (watched == table_ && event->type() == QEvent::Resize) {
        handle_->setGeometry(0, 0, table_->width(), static_cast<int>(kTaskPaneHandleHeight));
        handle_->raise();
    }
    const bool pointer = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove ||
                         event->type() == QEvent::MouseButtonRelease;
    if (watched == handle_ && pointer) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            // Another button leaves pressY_ as it is and goes on to the base class, so it starts
            // no drag.
            if (mouse->button() != Qt::LeftButton) break;
            pressY_ = mouse->globalPosition().y();
            // Each move is worked out from this height and the whole distance since the press, not
            // from the previous move, so rounding can't add up.
            pressHeight_ = library_.taskCenter().paneHeight();
            dragging_ = false;
            return true;
        case QEvent::MouseMove: {
            if (!pressY_) break;
            // The table's top edge follows the pointer: its distance from the
            // press is the translation in the handle's own (moving) space
            // plus the height the drag has already added.
            const double moved = mouse->globalPosition().y() - *pressY_;
            // Until the movement is enough to count as a drag, it is consumed without effect.
            // After that dragging_ stays set, so the pointer can return to its starting point and
            // bring the old height back.
            if (!dragging_ && !resizeDragBegins(moved)) return true;
            dragging_ = true;
            // The distance is negative upwards: a press at 700 and a pointer at 660 give -40. The
            // table itself is resized by the refresh that follows the center's change.
            library_.taskCenter().setPaneHeight(draggedPaneHeight(pressHeight_, moved));
            return true;
        }
        case QEvent::MouseButtonRelease:
            // Without a press position later moves are ignored, and the next press starts afresh.
            pressY_.reset();
            dragging_ = false;
            return true;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace corvane::app
