/*
 * Shows a list of tasks as a table and turns clicks, keys and menu choices into calls on the
 * host's callbacks. The view hands its records to the model, which turns a record and a column
 * into text, colour and font; the delegate asks for that when it paints, and draws Status and Task
 * by itself. Column widths are measured from the rows and then fitted to the viewport, so new rows
 * must reach the model first, then be measured, then fitted. Selection is carried over by task id,
 * because new rows reset the model.
 */
#include "app/tasks/widgets/task_table_view.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTableModel>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "app/viewkit/widgets/scaled_font.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

using ui::NamedColour;

// The values are the model's column numbers and also index taskTableColumns() and the width arrays
// of eight, so the order here has to match that list.
enum Column { started, ended, status, taskColumn, type, target, caller, duration };

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// What a cell draws, worked out when the row is drawn.
struct CellText {
    QString text;
    NamedColour colour = NamedColour::secondaryLabel;
    TextStyle style = TextStyle::caption;
    bool monospacedDigit = false;
};

}  // namespace

class TaskTableModel final : public QAbstractTableModel {
public:
    explicit TaskTableModel(bool showsAbsoluteDates) : showsAbsoluteDates_(showsAbsoluteDates) {}

    // The reset makes the attached table drop its selection and read the rows again.
    // TaskTableView::setTasks therefore notes the selected id before it calls this, and references
    // to old records must not be used afterwards.
    void setTasks(std::vector<TaskRecord> tasks)
    {
        beginResetModel();
        tasks_ = std::move(tasks);
        endResetModel();
    }
    const std::vector<TaskRecord>& tasks() const { return tasks_; }
    bool showsAbsoluteDates() const { return showsAbsoluteDates_; }

    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(tasks_.size());
    }
    int columnCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(taskTableColumns().size());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        // A title the header elides reads whole in its tooltip.
        if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
        if (section < 0 || section >= columnCount({})) return {};
        return qs(taskTableColumns()[static_cast<std::size_t>(section)].header);
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount({})) return {};
        const TaskRecord& task = tasks_[static_cast<std::size_t>(index.row())];
        if (role == Qt::DisplayRole) return cell(task, index.column()).text;
        if (role == Qt::ToolTipRole) return help(task, index.column());
        return {};
    }

    // The clock is read on every call, so texts that depend on it are as fresh as the last paint.
    // Values left out keep CellText's defaults: a task without completedAt gives the placeholder
    // in tertiaryLabel, in caption style and without monospaced digits.
    CellText cell(const TaskRecord& task, int column) const
    {
        const Date now = Date::now();
        switch (column) {
        case started: return {qs(dateText(task.createdAt, showsAbsoluteDates_, now)), NamedColour::secondaryLabel,
                              TextStyle::caption, true};
        case ended:
            if (!task.completedAt) return {qs(kTaskPlaceholder), NamedColour::tertiaryLabel};
            return {qs(dateText(*task.completedAt, showsAbsoluteDates_, now)), NamedColour::secondaryLabel,
                    TextStyle::caption, true};
        case status: return {qs(taskStatusCell(task, now).text)};
        case taskColumn: return {qs(task.title), NamedColour::label, TextStyle::body};
        case type: return {qs(operationKindLabel(task.kind))};
        case target:
            if (!task.vmName) return {qs(kTaskPlaceholder), NamedColour::tertiaryLabel};
            return {qs(*task.vmName), NamedColour::label, TextStyle::body};
        case caller: return {qs(callerLabel(task.origin))};
        case duration: return {qs(rowDurationText(task, now)), NamedColour::secondaryLabel, TextStyle::caption, true};
        default: return {};
        }
    }

    QVariant help(const TaskRecord& task, int column) const
    {
        switch (column) {
        case started: return qs(dateHelpText(task.createdAt));
        case ended: return task.completedAt ? QVariant(qs(dateHelpText(*task.completedAt))) : QVariant();
        case taskColumn: {
            const auto cell = taskTitleCell(task);
            return qs(cell.titleHelp);
        }
        case target: return task.vmName ? QVariant(qs(kSelectThisVMHelp)) : QVariant();
        default: return {};
        }
    }

private:
    std::vector<TaskRecord> tasks_;
    bool showsAbsoluteDates_ = false;
};

namespace {

// What the style's animation of the table's bars belongs to. The style moves
// a busy bar on its frame timer, sixty frames a second, and ends that timer
// only with the object the bar names as its own: a bar that names none leaves
// a timer that outlives the bar, the task and the table and wakes the program
// for good. This one asks for a frame of the table's rows each time the style
// moves the bars, and goes (taking the style's animation with it) when no
// bar is drawn any more, when the table is hidden, or with the table.
class BarPulse final : public QObject {
public:
    explicit BarPulse(QAbstractItemView* view) : QObject(view), view_(view) {}

protected:
    // Removal goes through deleteLater because the object is still inside its own event handler
    // here. The delegate holds it in a QPointer, which then turns null, and the next bar painted
    // creates a new one.
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::StyleAnimationUpdate) return QObject::event(event);
        // A minimised window draws nothing: the next frame it does draw
        // starts the bars again.
        if (view_->window()->isMinimized() || !view_->isVisible())
            deleteLater();
        else
            view_->viewport()->update();
        return true;
    }

private:
    QAbstractItemView* view_;
};

class TaskCellDelegate final : public QStyledItemDelegate {
public:
    TaskCellDelegate(TaskTableModel* model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    // Around a paint of the table's rows: a paint of all of them that drew
    // no bar ends the bars' animation.
    void beginPaint() { barDrawn_ = false; }
    // A partial repaint without a bar proves nothing, as a bar may stand in a row outside it. If
    // only row 3 is redrawn while row 7 has a bar, barDrawn_ stays false but the pulse has to live
    // on.
    void endPaint(bool wholeViewport)
    {
        if (wholeViewport && !barDrawn_) stopBars();
    }
    void stopBars() { delete pulse_.data(); }
    bool barsMoving() const { return !pulse_.isNull(); }

    // The style first draws the cell with its text cleared, which leaves background, selection and
    // focus; the content is then drawn on top. Without the clearing, the DisplayRole text would
    // show beneath the bars and titles. The index has to belong to the model's current rows.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);

        const TaskRecord& task = model_->tasks()[static_cast<std::size_t>(index.row())];
        const double scale = textScaleOf(QApplication::font());
        const QPalette& palette = option.palette;
        // The 6 on either side is the padding that contentWidths counts as 12; change both
        // together.
        const QRect box = option.rect.adjusted(6, 0, -6, 0);
        painter->save();
        // Parts with a minimum size, such as a bar 10 wide, would otherwise run into the next cell
        // when the column is very narrow.
        painter->setClipRect(option.rect);
        if (index.column() == status) {
            paintStatus(painter, box, task, scale, palette, style, widget);
        } else if (index.column() == taskColumn) {
            paintTitle(painter, box, task, scale, palette);
        } else {
            const CellText cell = model_->cell(task, index.column());
            drawText(painter, box, cell.text, qtFont(cell.style, scale, std::nullopt, cell.monospacedDigit),
                     ui::namedColour(cell.colour, palette));
        }
        painter->restore();
    }

    // At scale 1 the height is at least 24 + 8 = 32, at scale 1.5 it is 36 + 8 = 44. The
    // constructor takes the fixed row height from here with an empty index, so this must not look
    // up a task.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        const double scale = textScaleOf(QApplication::font());
        // Two lines where a bar stands over its byte text.
        const int height = static_cast<int>(24 * scale) + 8;
        size.setHeight(std::max(size.height(), height));
        return size;
    }

private:
    // Draws `text` cut at the end to one line; returns the width it took.
    static int drawText(QPainter* painter, const QRect& box, const QString& text, const QFont& font,
                        const QColor& colour, Qt::Alignment vertical = Qt::AlignVCenter)
    {
        painter->setFont(font);
        painter->setPen(colour);
        const QFontMetrics metrics(font);
        const QString shown = metrics.elidedText(text, Qt::ElideRight, box.width());
        painter->drawText(box, Qt::AlignLeft | vertical | Qt::TextSingleLine, shown);
        return metrics.horizontalAdvance(shown);
    }

    // All bars of a table share one pulse, made by the first bar painted. The const_cast is needed
    // because the option carries a const widget while the pulse takes the view as its parent. With
    // a widget that is not an item view, styleObject stays null.
    void paintBar(QPainter* painter, const QRect& rect, std::optional<double> fraction, QStyle* style,
                  const QWidget* widget, const QPalette& palette) const
    {
        QStyleOptionProgressBar bar;
        barDrawn_ = true;
        auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(widget));
        if (!pulse_ && view) pulse_ = new BarPulse(view);
        bar.styleObject = pulse_.data();
        bar.rect = rect;
        bar.palette = palette;
        bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
        bar.textVisible = false;
        bar.minimum = 0;
        if (fraction) {
            // Thousandths give the integer progress fine steps: 0.375 becomes 375, and 1.2 is
            // clamped to 1.0 and becomes 1000.
            bar.maximum = 1000;
            bar.progress = static_cast<int>(std::clamp(*fraction, 0.0, 1.0) * 1000);
        } else {
            // An indeterminate bar: the style's busy pattern.
            bar.maximum = 0;
            bar.progress = 0;
        }
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
    }

    void paintStatus(QPainter* painter, const QRect& box, const TaskRecord& task, double scale,
                     const QPalette& palette, QStyle* style, const QWidget* widget) const
    {
        const TaskStatusCell cell = taskStatusCell(task, Date::now());
        const QFont caption = qtFont(TextStyle::caption, scale);
        const QFont caption2 = qtFont(TextStyle::caption2, scale, std::nullopt, true);
        const QColor secondary = ui::namedColour(NamedColour::secondaryLabel, palette);
        const int barHeight = std::max(4, static_cast<int>(6 * scale));
        switch (cell.form) {
        case TaskStatusCell::Form::label: {
            const int size = static_cast<int>(12 * scale);
            const QRect symbol(box.left(), box.center().y() - size / 2, size, size);
            painter->drawImage(symbol, ui::symbolImage(cell.style.symbol, QSize(size * 2, size * 2),
                                                       ui::namedColour(cell.style.colour, palette)));
            drawText(painter, box.adjusted(size + 4, 0, 0, 0), qs(cell.text), caption, secondary);
            return;
        }
        case TaskStatusCell::Form::progressWithText: {
            const int lineHeight = QFontMetrics(caption2).height();
            // Bar, gap of 2 and text line are centred as one block. With a centre at 100, a bar of
            // 6 and a line of 14, top is 100 - 22 / 2 = 89 and the text starts at 97.
            const int top = box.center().y() - (barHeight + 2 + lineHeight) / 2;
            paintBar(painter, QRect(box.left(), top, box.width(), barHeight), cell.fraction, style, widget, palette);
            drawText(painter, QRect(box.left(), top + barHeight + 2, box.width(), lineHeight), qs(cell.text), caption2,
                     secondary, Qt::AlignTop);
            return;
        }
        case TaskStatusCell::Form::indeterminate:
        case TaskStatusCell::Form::percentage: {
            const QFont& font = cell.form == TaskStatusCell::Form::percentage ? caption2 : caption;
            const int textWidth = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(qs(cell.text)))) + 2;
            // The text is served first and the bar gets the rest. In a box 120 wide with textWidth
            // 32 the bar is 82 and the text starts at 88; in a box of 40 the bar stops at its
            // minimum of 10 and the text is elided instead.
            const int barWidth = std::max(10, box.width() - textWidth - 6);
            paintBar(painter, QRect(box.left(), box.center().y() - barHeight / 2, barWidth, barHeight), cell.fraction,
                     style, widget, palette);
            drawText(painter, box.adjusted(barWidth + 6, 0, 0, 0), qs(cell.text), font, secondary);
            return;
        }
        }
    }

    static void paintTitle(QPainter* painter, const QRect& box, const TaskRecord& task, double scale,
                           const QPalette& palette)
    {
        const TaskTitleCell cell = taskTitleCell(task);
        const int width = drawText(painter, box, qs(cell.title), qtFont(TextStyle::body, scale),
                                   ui::namedColour(NamedColour::label, palette));
        if (!cell.trailing) return;
        const QRect rest = box.adjusted(width + 5, 0, 0, 0);
        // A title that fills the box leaves no room: 198 used of 200 gives 200 - 203 = -3, and the
        // trailing text is dropped.
        if (rest.width() <= 0) return;
        drawText(painter, rest, qs(*cell.trailing), qtFont(TextStyle::caption, scale),
                 ui::namedColour(cell.trailingIsError ? NamedColour::systemRed : NamedColour::secondaryLabel, palette));
    }

    TaskTableModel* model_;
    // The owner of the bars' animation while bars are drawn, and whether the
    // paint under way drew one.
    mutable QPointer<BarPulse> pulse_;
    mutable bool barDrawn_ = false;
};

// The table tells its cells' delegate when a paint of its rows starts and
// ends, and when it is hidden, so that the bars move only while drawn.
class TaskTable final : public QTableView {
public:
    // setItemDelegate and setModel do not take ownership. The delegate is therefore a child of the
    // table, and the model needs an owner elsewhere.
    TaskTable(TaskTableModel* model, QWidget* parent) : QTableView(parent), cells_(new TaskCellDelegate(model, this))
    {
        setModel(model);
        setItemDelegate(cells_);
    }

protected:
    // The base call paints the visible cells through the delegate, so the flag has to be cleared
    // before it and read after it.
    void paintEvent(QPaintEvent* event) override
    {
        cells_->beginPaint();
        QTableView::paintEvent(event);
        cells_->endPaint(event->rect().contains(viewport()->rect()));
    }
    void hideEvent(QHideEvent* event) override
    {
        cells_->stopBars();
        QTableView::hideEvent(event);
    }

private:
    TaskCellDelegate* cells_;
};

}  // namespace

// The order matters: the table needs the model, measuring needs the table's fonts, fitting needs
// the measured widths, and the initial selection needs rows to select. Model and table are
// children of this widget and go with it.
TaskTableView::TaskTableView(std::vector<TaskRecord> tasks, bool showsAbsoluteDates, TaskTableActions actions,
                             std::optional<UUID> initialSelection, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), initialSelection_(initialSelection)
{
    setObjectName("TaskTableView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    model_ = new TaskTableModel(showsAbsoluteDates);
    model_->setParent(this);
    model_->setTasks(std::move(tasks));
    table_ = new TaskTable(model_, this);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSortingEnabled(false);
    table_->setShowGrid(false);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->itemDelegate()->sizeHint({}, {}).height());
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    auto* header = table_->horizontalHeader();
    header->setSectionsMovable(false);
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    // The limits come from taskColumnWidths, so the header's own minimum is put out of the way; a
    // larger one would override the fitted widths.
    header->setMinimumSectionSize(1);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The user resizes a column only within its bounds; the Task column
    // then takes up what the others leave.
    QObject::connect(header, &QHeaderView::sectionResized, this, [this](int section, int, int width) {
        // Widths set by fitColumns arrive here too and must not be stored as the user's choice. A
        // drag on Task is not stored either, only fitted again. For other columns the dragged
        // width is kept in pixels and fitColumns passes it on.
        if (fittingColumns_ || section == static_cast<int>(kTaskColumnIndex)) {
            if (!fittingColumns_) fitColumns();
            return;
        }
        userWidths_[static_cast<std::size_t>(section)] = width;
        fitColumns();
    });
    layout->addWidget(table_);
    // The viewport gets the resize events and the table itself the keys and font changes, so the
    // filter is installed on both.
    table_->viewport()->installEventFilter(this);
    contentWidths_ = contentWidths();
    fitColumns();

    QObject::connect(table_, &QTableView::customContextMenuRequested, this, [this](const QPoint& point) {
        const QModelIndex index = table_->indexAt(point);
        std::vector<UUID> ids;
        if (index.isValid()) ids.push_back(model_->tasks()[static_cast<std::size_t>(index.row())].id);
        QMenu* menu = makeContextMenu(ids, this);
        if (menu->isEmpty()) {
            menu->deleteLater();
            return;
        }
        // popup returns at once, so the menu has to live on until it hides. Deletion waits for the
        // event loop, which lets a chosen action still run after the menu has begun to close.
        QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater, Qt::QueuedConnection);
        menu->popup(table_->viewport()->mapToGlobal(point));
    });
    QObject::connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        if (!index.isValid()) return;
        runPrimaryAction({model_->tasks()[static_cast<std::size_t>(index.row())].id});
    });
    // clicked also fires for the first click of a double click, so double-clicking a Target cell
    // can select the VM and then open the task.
    QObject::connect(table_, &QTableView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && index.column() == target) pressTarget(index.row());
    });
    table_->installEventFilter(this);
    applyInitialSelection();
}

TaskTableView::~TaskTableView() = default;

const std::vector<TaskRecord>& TaskTableView::tasks() const { return model_->tasks(); }

std::optional<UUID> TaskTableView::selection() const
{
    const auto rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    const int row = rows.front().row();
    if (row < 0 || row >= static_cast<int>(tasks().size())) return std::nullopt;
    return tasks()[static_cast<std::size_t>(row)].id;
}

void TaskTableView::setTasks(std::vector<TaskRecord> tasks)
{
    // Read before the reset, which clears the selection. Restoring goes by id, so a task that
    // moves from row 2 to row 5 stays selected.
    const auto selected = selection();
    model_->setTasks(std::move(tasks));
    contentWidths_ = contentWidths();
    fitColumns();
    if (selected && findTask(model_->tasks(), *selected)) select(*selected);
    // Runs last, so an initial selection that first resolves with these rows wins over the kept
    // one.
    applyInitialSelection();
}

void TaskTableView::setInitialSelection(std::optional<UUID> initialSelection)
{
    initialSelection_ = initialSelection;
    applyInitialSelection();
}

void TaskTableView::select(const UUID& id)
{
    const auto& rows = tasks();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        if (rows[row].id != id) continue;
        table_->selectRow(static_cast<int>(row));
        return;
    }
}

void TaskTableView::applyInitialSelection()
{
    // Acted on each time the resolved value changes to a listed task: the
    // row is selected, then scrolled to the middle after this update.
    const auto resolved = resolvedInitialSelection(tasks(), initialSelection_);
    // This leaves the user's choice alone on refresh: once A was applied and the user picked B,
    // new rows in which A still resolves stop here. An empty result is remembered as well, so A
    // resolving again later counts as a change.
    if (resolved == appliedInitialSelection_) return;
    appliedInitialSelection_ = resolved;
    if (!resolved) return;
    select(*resolved);
    const UUID id = *resolved;
    // The row is looked up by id again, because the rows may have changed by then. With this as
    // context, the timer does not fire after the widget is gone.
    QTimer::singleShot(0, this, [this, id] {
        const auto& rows = tasks();
        for (std::size_t row = 0; row < rows.size(); ++row)
            if (rows[row].id == id)
                table_->scrollTo(model_->index(static_cast<int>(row), 0), QAbstractItemView::PositionAtCenter);
    });
}

QMenu* TaskTableView::makeContextMenu(const std::vector<UUID>& ids, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    // This can be null, and the loop reads it only when there are items, so taskContextMenu has to
    // return none for empty or unlisted ids.
    const TaskRecord* task = ids.empty() ? nullptr : findTask(tasks(), ids.front());
    for (const auto& item : taskContextMenu(tasks(), ids)) {
        QAction* action = menu->addAction(qs(item.title));
        // The actions hold a copy, since the pointer leads into the model's vector and setTasks
        // may replace that while the menu is open.
        const TaskRecord record = *task;
        switch (item.command) {
        case TaskMenuCommand::cancelTask:
            QObject::connect(action, &QAction::triggered, this, [this, record] {
                if (actions_.onCancel) actions_.onCancel(record.id);
            });
            break;
        case TaskMenuCommand::copyError:
            QObject::connect(action, &QAction::triggered, this, [record] {
                // The text goes to both the pasteboard and Qt's clipboard. copyError belongs only
                // to a record with an errorMessage, and revealVM only to one with a vmID, as the
                // handlers dereference them.
                auto& pasteboard = pasteboard::Pasteboard::general();
                pasteboard.clearContents();
                pasteboard.setString(*record.errorMessage);
                if (auto* clipboard = QApplication::clipboard()) clipboard->setText(qs(*record.errorMessage));
            });
            break;
        case TaskMenuCommand::revealVM:
            QObject::connect(action, &QAction::triggered, this, [this, record] {
                if (actions_.onSelectVM) actions_.onSelectVM(*record.vmID);
            });
            break;
        }
    }
    return menu;
}

void TaskTableView::runPrimaryAction(const std::vector<UUID>& ids)
{
    if (!actions_.onOpen) return;
    if (const auto task = primaryActionTask(tasks(), ids)) actions_.onOpen(*task);
}

void TaskTableView::pressTarget(int row)
{
    if (row < 0 || row >= static_cast<int>(tasks().size())) return;
    const TaskRecord& task = tasks()[static_cast<std::size_t>(row)];
    // Both fields are needed: vmName is what the cell shows, and vmID is what the host gets. A
    // cell with only the placeholder does nothing when clicked.
    if (task.vmName && task.vmID && actions_.onSelectVM) actions_.onSelectVM(*task.vmID);
}

std::array<std::optional<double>, 8> TaskTableView::contentWidths() const
{
    // What the widest cell of each column of plain text needs: its text and
    // the cell's padding (the delegate's 6 points a side). The header's title
    // counts too. Status and Task draw more than text and keep their rules.
    std::array<std::optional<double>, 8> widths{};
    const double scale = textScaleOf(QApplication::font());
    const QFontMetricsF headerMetrics(table_->horizontalHeader()->font());
    const int headerMargin = table_->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, table_);
    const auto& columns = taskTableColumns();
    for (int column : {started, ended, type, target, caller, duration}) {
        double widest = headerMetrics.horizontalAdvance(qs(columns[static_cast<std::size_t>(column)].header)) +
                        2 * headerMargin + 2;
        for (const TaskRecord& task : model_->tasks()) {
            const CellText cell = model_->cell(task, column);
            const QFontMetricsF metrics(qtFont(cell.style, scale, std::nullopt, cell.monospacedDigit));
            // 12 is the padding and 1 is spare against rounding, which could otherwise elide the
            // widest text: 71.3 becomes 84.3 and is rounded up to 85.
            widest = std::max(widest, metrics.horizontalAdvance(cell.text) + 12 + 1);
        }
        widths[static_cast<std::size_t>(column)] = std::ceil(widest);
    }
    return widths;
}

void TaskTableView::fitColumns()
{
    // resizeSection emits sectionResized at once, and a scroll bar that comes or goes resizes the
    // viewport; both lead back here. The flag stops that recursion and is cleared at the end, so
    // an early return below would block later fitting.
    if (fittingColumns_) return;
    fittingColumns_ = true;
    // The columns' bounds are points at the default text size: they grow
    // with the text, as their titles and cells do.
    const double scale = std::max(0.5, textScaleOf(QApplication::font()));
    std::array<std::optional<double>, 8> content{}, user{};
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Pixels become points and back: at scale 1.5 a content width of 150 is handed over as 100
        // and a viewport of 900 as 600, and the results are multiplied by 1.5 again. The lower
        // limit on scale keeps the divisor away from zero.
        if (contentWidths_[i]) content[i] = *contentWidths_[i] / scale;
        if (userWidths_[i]) user[i] = *userWidths_[i] / scale;
    }
    auto widths = taskColumnWidths(table_->viewport()->width() / scale, content, user);
    for (double& width : widths) width *= scale;
    auto* header = table_->horizontalHeader();
    // The others first, then Task gets exactly what they leave.
    for (int section = 0; section < static_cast<int>(widths.size()); ++section) {
        // Rounding down keeps fractions from adding up past the viewport; what is cut off goes to
        // Task.
        const int width = static_cast<int>(std::floor(widths[static_cast<std::size_t>(section)]));
        if (section != static_cast<int>(kTaskColumnIndex) && header->sectionSize(section) != width)
            header->resizeSection(section, width);
    }
    int others = 0;
    for (int section = 0; section < static_cast<int>(widths.size()); ++section)
        if (section != static_cast<int>(kTaskColumnIndex)) others += header->sectionSize(section);
    // The sum uses the sizes the header really took, and the Task entry in widths is not used.
    // With a viewport of 1000 and 700 for the others, Task gets 300. If less than its scaled
    // minimum is left, it keeps the minimum and the columns together are wider than the viewport.
    const int task = std::max(static_cast<int>(taskTableColumns()[kTaskColumnIndex].minimumWidth * scale),
                              table_->viewport()->width() - others);
    if (header->sectionSize(static_cast<int>(kTaskColumnIndex)) != task)
        header->resizeSection(static_cast<int>(kTaskColumnIndex), task);
    fittingColumns_ = false;
}

bool TaskTableView::eventFilter(QObject* watched, QEvent* event)
{
    // A new text size: the cells and titles need other widths, measured
    // once the table has taken its new font.
    if (watched == table_ && (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                contentWidths_ = contentWidths();
                fitColumns();
            },
            Qt::QueuedConnection);
        return false;
    }
    if (watched == table_->viewport() && event->type() == QEvent::Resize) {
        fitColumns();
        return false;
    }
    if (watched == table_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Return is consumed even with nothing selected, so the table does not act on it
            // itself.
            if (const auto selected = selection()) runPrimaryAction({*selected});
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace corvane::app
