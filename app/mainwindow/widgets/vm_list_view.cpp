// The sidebar's list of VMs.
#include "app/mainwindow/widgets/vm_list_view.h"

#include <algorithm>

#include <QContextMenuEvent>
#include <QDrag>
#include <QDropEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QPointer>
#include <QToolTip>
#include <QHelpEvent>
#include <QVBoxLayout>

#include "app/detail/widgets/vm_row_painter.h"
#include "app/library/cloud_image_actions.h"
#include "app/mainwindow/widgets/clone_sheet.h"
#include "app/mainwindow/widgets/sidebar_confirmations.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

// Internal moves carry the dragged VMs' ids, one a line.
constexpr const char* kVMIDsMimeType = "application/x-corvane-vm-ids";

// Lines that don't parse as ids are skipped, and absent or foreign data gives an empty list, which
// a drop treats as nothing to move.
std::vector<UUID> idsFromMime(const QMimeData* mime)
{
    std::vector<UUID> ids;
    if (!mime || !mime->hasFormat(kVMIDsMimeType)) return ids;
    for (const auto& line : QString::fromUtf8(mime->data(kVMIDsMimeType)).split('\n', Qt::SkipEmptyParts))
        if (auto id = UUID::parse(line.toStdString())) ids.push_back(*id);
    return ids;
}

// One row, painted as the dashboard's VM row: the guest icon with its state
// dot, the name with its symbols, and the state line with the guest's
// address. The delegate adds the selection and the help texts of the parts.
class VMRowDelegate : public QStyledItemDelegate {
public:
    VMRowDelegate(const VMLibrary& library, QObject* parent) : QStyledItemDelegate(parent), library_(library) {}

    // The height depends on the text scale alone, so all rows are equally tall; the list's uniform
    // item sizes rely on that.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return {option.rect.width(), vmRowHeight(currentTextScale())};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const double scale = currentTextScale();
        QPalette palette = option.palette;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (option.state & QStyle::State_Selected) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(option.palette.color(QPalette::Highlight));
            painter->drawRoundedRect(option.rect.adjusted(4, 1, -4, -1), 6, 6);
            // The row's texts take the selection's text colour.
            palette.setColor(QPalette::WindowText, option.palette.color(QPalette::HighlightedText));
        }
        // Restored before the row is painted, so the highlight's pen, brush and render hint don't
        // carry over into it.
        painter->restore();
        paintVMRow(*painter, rowRect(option.rect), content(index), palette, scale,
                   (option.state & QStyle::State_Selected) != 0);
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        if (!event || event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const auto row = content(index);
        // The hit test uses the same inset rectangle and text scale as paint(), so the part found
        // is the one drawn under the pointer.
        const auto help = vmRowHelp(row, vmRowPartAt(row, rowRect(option.rect), event->pos(), currentTextScale()));
        // Over a part without help, the old tip is hidden and the event counts as handled, so the
        // base class shows no tip of its own.
        if (!help) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        QToolTip::showText(event->globalPos(), QString::fromStdString(*help), view);
        return true;
    }

private:
    static QRect rowRect(const QRect& cell) { return cell.adjusted(10, 0, -8, 0); }

    VMRowContent content(const QModelIndex& index) const
    {
        // The cast holds only while the list shows a VMListItemModel directly; a proxy model in
        // between would make it invalid.
        const auto* model = static_cast<const VMListItemModel*>(index.model());
        return vmRowContent(library_, model->rows().at(static_cast<std::size_t>(index.row())));
    }

    // Read on every paint, so the library must outlive the delegate.
    const VMLibrary& library_;
};

// The list itself: drops reorder through the owner, and the model is read
// again once the drag's nested loop has ended.
class VMRowsView : public QListView {
public:
    VMRowsView(VMListView* owner, QWidget* parent) : QListView(parent), owner_(owner) {}

protected:
    void startDrag(Qt::DropActions supported) override
    {
        QListView::startDrag(supported);
        owner_->refresh();
    }
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        if (event->mimeData()->hasFormat(kVMIDsMimeType) && owner_->content().reorderable) event->acceptProposedAction();
        else event->ignore();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        // The base class runs first for its drop indicator and auto-scroll. Its own verdict on the
        // event is then replaced by the check below.
        QListView::dragMoveEvent(event);
        if (event->mimeData()->hasFormat(kVMIDsMimeType) && owner_->content().reorderable) event->acceptProposedAction();
        else event->ignore();
    }
    void dropEvent(QDropEvent* event) override
    {
        const auto ids = idsFromMime(event->mimeData());
        // Ids that have left the list since the drag began are dropped here, and the set removes
        // duplicates and puts the rows in order.
        std::set<std::size_t> offsets;
        for (const auto& id : ids)
            if (auto row = owner_->model()->rowOf(id)) offsets.insert(static_cast<std::size_t>(*row));
        const QPoint at = event->position().toPoint();
        const QModelIndex target = indexAt(at);
        // The destination is an insertion point counted with the dragged rows still in place. A
        // drop on the upper half of row 3 gives 3, on its lower half 4, and one that hits no row
        // gives the row count, the end of the list.
        std::size_t destination = owner_->model()->rows().size();
        if (target.isValid()) {
            const QRect rect = visualRect(target);
            destination = static_cast<std::size_t>(target.row() + (at.y() > rect.center().y() ? 1 : 0));
        }
        // The rows are the library's: the view never removes the dragged ones.
        event->setDropAction(Qt::CopyAction);
        event->accept();
        if (!offsets.empty()) owner_->moveRows(offsets, destination);
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        // Return takes the same path as a double click. The key is consumed here, so the base
        // class doesn't act on it as well.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
            const auto id = UUID::parse(currentIndex().data(VMListItemModel::idRole).toString().toStdString());
            if (id) owner_->openSelectionWindow({*id});
            return;
        }
        QListView::keyPressEvent(event);
    }

private:
    VMListView* owner_;
};

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// ---- The item model ----------------------------------------------------------

void VMListItemModel::setContent(RecordList rows, std::vector<std::optional<std::string>> addresses,
                                 bool reorderable)
{
    // Missing addresses become empty and surplus ones are cut, so rows_ and addresses_ stay the
    // same length and one index serves both.
    addresses.resize(rows.size());
    const bool sameRows = rows.size() == rows_.size() &&
                          std::equal(rows.begin(), rows.end(), rows_.begin(),
                                     [](const auto& a, const auto& b) { return a.id() == b.id(); });
    if (sameRows && reorderable == reorderable_) {
        // The same VMs in the same order: the rows are redrawn, not rebuilt,
        // so a click in progress (a double click's first half) keeps its row.
        // Only rows whose VM or address changed are redrawn: the periodic
        // state refresh, which mostly changes nothing, paints nothing then.
        // The rows share the library's records, so an unchanged VM is the
        // same record and costs no comparison of its fields.
        std::vector<std::pair<int, int>> changedRanges;
        int changedFrom = -1;  // the first changed row of the run being read
        const int count = static_cast<int>(rows.size());
        // The loop goes one step past the last row, where nothing counts as changed, so a run
        // reaching the end is closed too. With rows 1, 2 and 4 of five changed, row 3 closes the
        // range 1–2 and the extra step closes 4–4.
        for (int row = 0; row <= count; ++row) {
            const auto at = static_cast<std::size_t>(row);
            const bool changed =
                row < count && ((rows.shared(at) != rows_.shared(at) && !(rows[at] == rows_[at])) ||
                                addresses[at] != addresses_[at]);
            if (changed && changedFrom < 0) changedFrom = row;
            if (changed || changedFrom < 0) continue;
            changedRanges.emplace_back(changedFrom, row - 1);
            changedFrom = -1;
        }
        // The new list is taken whole (an equal record replaced by the
        // library's current one keeps sharing it); the rows that changed are
        // then redrawn.
        rows_ = std::move(rows);
        addresses_ = std::move(addresses);
        // Emitted only after both lists are replaced, because whoever receives the signal may read
        // data() at once and must get the new values.
        for (const auto& [first, last] : changedRanges) emit dataChanged(index(first), index(last));
        return;
    }
    // Another set or order of VMs, or a change in whether rows can move, resets the model. Views
    // then lose their current row, which VMListView::refresh() sets again from the library.
    beginResetModel();
    rows_ = std::move(rows);
    addresses_ = std::move(addresses);
    reorderable_ = reorderable;
    endResetModel();
}

std::optional<int> VMListItemModel::rowOf(const UUID& id) const
{
    for (std::size_t row = 0; row < rows_.size(); ++row)
        if (rows_[row].id() == id) return static_cast<int>(row);
    return std::nullopt;
}

int VMListItemModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent, which is itself a row, has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant VMListItemModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& record = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return QString::fromStdString(record.config.name);
    case idRole: return QString::fromStdString(record.id().string());
    case stateRole: return static_cast<int>(record.state);
    case osRole: return record.config.os == OSKind::macOS ? QStringLiteral("macOS") : QStringLiteral("Linux");
    default: return {};
    }
}

Qt::ItemFlags VMListItemModel::flags(const QModelIndex& index) const
{
    // The invalid index stands for the space outside the rows. It takes drops while rows
    // themselves don't, so the drop indicator falls between rows and never on one.
    if (!index.isValid()) return reorderable_ ? Qt::ItemIsDropEnabled : Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // No row moves while a search is active.
    if (reorderable_) flags |= Qt::ItemIsDragEnabled;
    return flags;
}

QStringList VMListItemModel::mimeTypes() const { return {kVMIDsMimeType}; }

// Writes the format idsFromMime reads back. The caller takes ownership of the returned object, as
// Qt expects.
QMimeData* VMListItemModel::mimeData(const QModelIndexList& indexes) const
{
    QStringList ids;
    for (const auto& index : indexes) ids << data(index, idRole).toString();
    auto* mime = new QMimeData;
    mime->setData(kVMIDsMimeType, ids.join('\n').toUtf8());
    return mime;
}

// ---- The view ------------------------------------------------------------------

VMListView::VMListView(VMLibrary& library, MainWindowHooks hooks, QWidget* parent)
    : QWidget(parent), library_(library), hooks_(std::move(hooks))
{
    setObjectName("VMListView");
    // Three pages share this stack: the rows, a placeholder text and the load error form.
    // refresh() decides which one shows.
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    model_ = new VMListItemModel(this);
    list_ = new VMRowsView(this, this);
    list_->setObjectName("VMList");
    list_->setModel(model_);
    // A view doesn't take ownership of its delegate; the list given as parent is what deletes it.
    list_->setItemDelegate(new VMRowDelegate(library_, list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setDragDropMode(QAbstractItemView::DragDrop);
    list_->setDefaultDropAction(Qt::MoveAction);
    list_->setDropIndicatorShown(true);
    list_->setUniformItemSizes(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->viewport()->setAutoFillBackground(false);
    stack_->addWidget(list_);

    placeholder_ = new QLabel(this);
    placeholder_->setObjectName("VMListPlaceholder");
    placeholder_->setFont(qtFont(TextStyle::caption, currentTextScale()));
    setLabelColour(placeholder_, ui::NamedColour::secondaryLabel);
    placeholder_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    placeholder_->setMargin(12);
    placeholder_->setWordWrap(true);
    stack_->addWidget(placeholder_);

    errorForm_ = new QWidget(this);
    errorForm_->setObjectName("VMListLoadError");
    auto* form = new QVBoxLayout(errorForm_);
    form->setContentsMargins(12, 12, 12, 12);
    form->setSpacing(6);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(4);
    titleRow->addWidget(symbolLabel(kLoadErrorSymbol, static_cast<int>(12 * currentTextScale()),
                                    ui::NamedColour::label, errorForm_));
    titleRow->addWidget(
        styledLabel(kLoadErrorTitle, TextStyle::caption, ui::NamedColour::label, errorForm_, false, FontWeight::semibold));
    titleRow->addStretch(1);
    form->addLayout(titleRow);
    errorText_ = styledLabel("", TextStyle::caption2, ui::NamedColour::secondaryLabel, errorForm_, true);
    form->addWidget(errorText_);
    retry_ = new QPushButton(qs(kRetryTitle), errorForm_);
    retry_->setObjectName("VMListRetry");
    retry_->setFont(qtFont(TextStyle::caption, currentTextScale()));
    form->addWidget(retry_, 0, Qt::AlignLeft);
    form->addStretch(1);
    stack_->addWidget(errorForm_);

    connect(retry_, &QPushButton::clicked, this, [this] { retryLibraryLoad(); });
    connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        if (auto id = UUID::parse(index.data(VMListItemModel::idRole).toString().toStdString()))
            openSelectionWindow({*id});
    });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The position arrives in the viewport's coordinates, which indexAt expects; the menu
        // needs global ones, hence the mapping from the viewport below.
        const QModelIndex index = list_->indexAt(at);
        // A click that targets no row opens no menu.
        if (!index.isValid()) return;
        if (auto id = UUID::parse(index.data(VMListItemModel::idRole).toString().toStdString()))
            openContextMenu({*id}, list_->viewport()->mapToGlobal(at));
    });
    // Connected after setModel, which gives the list a new selection model. A row picked by the
    // user is written to the library; changes refresh() makes itself are left out by the flag, and
    // losing the current row doesn't clear the library's selection.
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        if (applyingSelection_ || !index.isValid()) return;
        library_.setSelectedVMID(UUID::parse(index.data(VMListItemModel::idRole).toString().toStdString()));
    });

    // Made before the observer is added, since the observer's callback uses it.
    bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
    observer_ = library_.observers().add([this](VMLibrary::Field field) {
        using F = VMLibrary::Field;
        switch (field) {
        case F::records:
            // The state refresh writes every VM's state each pass, mostly the same.
            if (recordsChange_.advanced(library_)) bridge_->changed();
            break;
        // A row shows its guest's address, from the guest or the host's neighbours.
        case F::guestNetworks: case F::networkSnapshot:
        case F::loadIssues: case F::libraryLoadError: case F::isRefreshingLibrary:
        case F::serviceIsStarting: case F::vmOrder: case F::selectedVMID:
            bridge_->changed();
            break;
        default: break;
        }
    });
    // The observer reports only later changes, so the first content is read here.
    refresh();
}

// The callback captures this view, so it must be gone from the library before the view is. The
// library therefore has to outlive the view.
VMListView::~VMListView() { library_.observers().remove(observer_); }

void VMListView::setSearchText(std::string text)
{
    if (text == searchText_) return;
    searchText_ = std::move(text);
    refresh();
}

// Reads the whole content again from the library and the search text, shows the matching page,
// then brings model, drag settings and selection in line. Nothing is updated piecemeal, so it can
// be called after any change.
void VMListView::refresh()
{
    content_ = vmListContent(library_, searchText_);
    switch (content_.form) {
    case VMListContent::Form::error:
        errorText_->setText(QString::fromStdString(content_.errorText));
        retry_->setEnabled(content_.retryEnabled);
        stack_->setCurrentWidget(errorForm_);
        break;
    case VMListContent::Form::placeholder:
        placeholder_->setText(QString::fromStdString(content_.placeholder));
        stack_->setCurrentWidget(placeholder_);
        break;
    case VMListContent::Form::rows: stack_->setCurrentWidget(list_); break;
    }
    // Raised until the end of the method: filling the model and setting the current row can fire
    // currentChanged, which would otherwise write the list's state back over the library's
    // selection.
    applyingSelection_ = true;
    RecordList rows;
    std::vector<std::optional<std::string>> addresses;
    // On the error and placeholder pages both lists stay empty, so the hidden list keeps no old
    // rows.
    if (content_.form == VMListContent::Form::rows) {
        rows = content_.rows;
        for (const auto& record : rows) addresses.push_back(library_.guestIPAddress(record));
    }
    model_->setContent(std::move(rows), std::move(addresses), content_.reorderable);
    list_->setDragEnabled(content_.reorderable);
    list_->setAcceptDrops(content_.reorderable);
    list_->viewport()->setAcceptDrops(content_.reorderable);
    if (const auto& selected = library_.selectedVMID()) {
        const auto row = model_->rowOf(*selected);
        // A selected VM that the search hides has no row; the library's selection then stays as it
        // is. The current row is set only when it differs, so a routine refresh doesn't disturb
        // it.
        if (row && list_->currentIndex().row() != *row) list_->setCurrentIndex(model_->index(*row));
    } else {
        list_->clearSelection();
        list_->setCurrentIndex({});
    }
    applyingSelection_ = false;
}

// Offsets and destination count the rows as shown under the current search text, which is why that
// text is passed along. The refresh shows the result at once instead of waiting for the observer.
void VMListView::moveRows(const std::set<std::size_t>& offsets, std::size_t destination)
{
    moveVMRows(library_, searchText_, offsets, destination);
    refresh();
}

void VMListView::openSelectionWindow(const std::vector<UUID>& clicked)
{
    // A double click never starts a VM: only a live one's window opens.
    if (auto record = primaryActionRecord(library_, clicked))
        dispatch::spawn(dispatch::Queue::main(), library_.openVMWindow(record->id()));
}

void VMListView::retryLibraryLoad() { dispatch::spawn(dispatch::Queue::main(), library_.retryLibraryLoad()); }

QWidget* makeVMListView(VMLibrary& library, const MainWindowHooks& hooks, QWidget* parent)
{
    return new VMListView(library, hooks, parent);
}

// Callers need only hold a QWidget; a null pointer or a widget of another type is ignored.
void setVMListSearchText(QWidget* list, std::string_view text)
{
    if (auto* view = dynamic_cast<VMListView*>(list)) view->setSearchText(std::string(text));
}

}  // namespace corvane::app
