// The storage browser: the selected location's latest scan as a table with
// a kind filter, a text filter and a multi-key sort, a summary footer, and
// the scan controls. It keeps only view state; every change it shows comes
// from the library, which it asks for nothing but scans.
#include "app/snapshots/widgets/storage_browser_view.h"

#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/snapshots/widgets/snapshot_browser_view.h"
#include "app/snapshots/widgets/snapshot_view_parts.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/popover.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

// The model, the header setup and the delegate take their columns from kStorageColumns by
// position, so the column order lives in that one table. The count is an int because Qt numbers
// sections with ints.
constexpr int kColumns = static_cast<int>(kStorageColumns.size());
using Kind = StorageEntry::Kind;

// An internal id: 0 for a top-level row, else 1 + the parent's row.
constexpr quintptr kTopLevel = 0;

QString str(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- The table model ------------------------------------------------------------

void StorageTableModel::showRows(const StorageScan& scan, const std::string& searchText, StorageKindFilter filter,
                                 const StorageSortOrder& order)
{
    // The reset makes the attached view forget its selection and its expanded rows. fillTable()
    // notes the open rows before calling this and puts both back afterwards.
    beginResetModel();
    if (!(scan_ == scan)) {
        // The rows point into the held scan: they go before it changes.
        rows_.clear();
        // The scan is copied in only when it differs from the held one, so a refresh that changes
        // just the filter or the sort reuses the copy.
        scan_ = scan;
    }
    // The rows are built from scan_, not from the parameter: their entry pointers must point into
    // the model's own copy, which lives as long as they do.
    rows_ = visibleStorageRows(scan_, searchText, filter, order);
    endResetModel();
}

// Decodes the internal id to reach the entry. Id 0 with row 2 is rows_[2]; id 3 with row 1 is the
// second child of rows_[2]. An invalid index gives null, and an index kept from before a reset may
// be out of range, where at() throws. The pointer is good until showRows() next replaces the scan.
const StorageEntry* StorageTableModel::entry(const QModelIndex& index) const
{
    if (!index.isValid()) return nullptr;
    if (index.internalId() == kTopLevel) return rows_.at(static_cast<std::size_t>(index.row())).entry;
    const auto& parent = rows_.at(static_cast<std::size_t>(index.internalId() - 1));
    return parent.children->at(static_cast<std::size_t>(index.row())).entry;
}

// A linear search that tries each top-level row and then its children, and returns the first match
// in column 0. The result is invalid when the current filter leaves the URL out, so callers have
// to test it.
QModelIndex StorageTableModel::indexOf(const std::filesystem::path& url) const
{
    for (std::size_t row = 0; row < rows_.size(); ++row) {
        if (rows_[row].entry->url == url) return createIndex(static_cast<int>(row), 0, kTopLevel);
        if (rows_[row].children)
            for (std::size_t child = 0; child < rows_[row].children->size(); ++child)
                if ((*rows_[row].children)[child].entry->url == url)
                    return createIndex(static_cast<int>(child), 0, static_cast<quintptr>(row + 1));
    }
    return {};
}

QModelIndex StorageTableModel::index(int row, int column, const QModelIndex& parent) const
{
    // Positions outside the table get an invalid index, so later lookups by row and column can
    // rely on the range.
    if (row < 0 || column < 0 || column >= kColumns) return {};
    if (!parent.isValid()) {
        if (row >= static_cast<int>(rows_.size())) return {};
        return createIndex(row, column, kTopLevel);
    }
    // Only top-level rows have children.
    if (parent.internalId() != kTopLevel) return {};
    const auto& owner = rows_.at(static_cast<std::size_t>(parent.row()));
    if (!owner.children || row >= static_cast<int>(owner.children->size())) return {};
    // The parent's row is stored plus one because 0 already means top level: a child of row 0
    // carries id 1, a child of row 4 carries id 5.
    return createIndex(row, column, static_cast<quintptr>(parent.row() + 1));
}

// Undoes the shift made in index(): id 5 leads back to top-level row 4. The parent is given in
// column 0, the one column under which rowCount() reports children.
QModelIndex StorageTableModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == kTopLevel) return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, kTopLevel);
}

// The tree is two levels deep: an invalid parent stands for the root, a top-level row in column 0
// may have children, and anything else has none. A row without a children list counts as 0.
int StorageTableModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid()) return static_cast<int>(rows_.size());
    if (parent.internalId() != kTopLevel || parent.column() != 0) return 0;
    const auto& owner = rows_.at(static_cast<std::size_t>(parent.row()));
    return owner.children ? static_cast<int>(owner.children->size()) : 0;
}

int StorageTableModel::columnCount(const QModelIndex&) const { return kColumns; }

// The delegate paints from the entry itself, so the texts here serve other readers of the model,
// such as accessibility. Qt::UserRole gives the entry's path in every column.
QVariant StorageTableModel::data(const QModelIndex& index, int role) const
{
    const StorageEntry* item = entry(index);
    if (!item) return {};
    const auto column = kStorageColumns[static_cast<std::size_t>(index.column())].column;
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (column) {
        case StorageColumn::name: return str(item->displayName);
        case StorageColumn::kind: return str(item->kindLabel());
        // Just the first line of this cell is given as text; the second line appears in the
        // painted cell alone.
        case StorageColumn::snapshots: return str(storageSnapshotsCell(*item).firstLine);
        default: return str(storageSizeCellText(*item, column));
        }
    }
    if (role == Qt::UserRole) return str(item->url.string());
    return {};
}

QVariant StorageTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns) return {};
    return qs(kStorageColumns[static_cast<std::size_t>(section)].heading);
}

// ---- The cells ----------------------------------------------------------------------

QSize StorageCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Every row is as tall as a two-line cell, so the rows stay uniform.
    const QFontMetrics body(qtFont(TextStyle::body, currentTextScale()));
    const QFontMetrics caption(qtFont(TextStyle::caption, currentTextScale()));
    // The extra 1 is the gap between the two lines and the 8 is the 4 pixel inset that paint()
    // takes off at top and bottom. With line heights of 16 and 13 the row is 16 + 1 + 13 + 8 = 38
    // pixels.
    return {QStyledItemDelegate::sizeHint(option, index).width(), body.height() + 1 + caption.height() + 8};
}

// Lets the style draw the row's background, then draws the texts by hand. The cast needs the
// view's model to be a StorageTableModel itself; a proxy model in between would make it invalid.
void StorageCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto* model = static_cast<const StorageTableModel*>(index.model());
    const StorageEntry* entry = model->entry(index);
    if (!entry) return;
    // The row's own background and selection, without the text.
    QStyleOptionViewItem base = option;
    // initStyleOption() fills in the model's display text. It is cleared again, or the style would
    // draw it underneath the delegate's own lines.
    initStyleOption(&base, index);
    base.text.clear();
    base.icon = QIcon();
    QStyle* style = option.widget ? option.widget->style() : nullptr;
    if (style) style->drawControl(QStyle::CE_ItemViewItem, &base, painter, option.widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    // On a selected row every colour becomes the highlighted text colour, so that secondary and
    // tinted texts stay readable on the selection background.
    const auto colour = [&](ui::NamedColour name) {
        return selected ? palette.color(QPalette::HighlightedText) : ui::namedColour(name, palette);
    };
    const QRect area = option.rect.adjusted(4, 4, -4, -4);
    const QFont body = qtFont(TextStyle::body, currentTextScale());
    const QFont caption = qtFont(TextStyle::caption, currentTextScale());
    const QFont digits = qtFont(TextStyle::body, currentTextScale(), std::nullopt, true);
    const QFont captionDigits = qtFont(TextStyle::caption, currentTextScale(), std::nullopt, true);
    // The view uses the same painter for the cells that follow, so the font and pen set below must
    // be undone by the restore() at the end. No path between the two may return from the function.
    painter->save();
    const auto column = kStorageColumns[static_cast<std::size_t>(index.column())].column;
    const auto twoLines = [&](const QString& first, const QFont& firstFont, QColor firstColour, const QString& second,
                              const QFont& secondFont, QColor secondColour, QRect room, Qt::TextElideMode elide) {
        // The block of one or two lines is centred vertically in the room. In a room 30 high,
        // lines of 16 and 13 need 16 + 1 + 13 = 30 and start at the top; a single line of 16
        // starts 7 pixels down.
        const QFontMetrics top(firstFont);
        const QFontMetrics bottom(secondFont);
        const int height = top.height() + (second.isEmpty() ? 0 : 1 + bottom.height());
        int y = room.top() + (room.height() - height) / 2;
        painter->setFont(firstFont);
        painter->setPen(firstColour);
        painter->drawText(QRect(room.left(), y, room.width(), top.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          top.elidedText(first, elide, room.width()));
        // An empty second line takes no height and isn't drawn, so callers with one line can pass
        // any font and colour for the second.
        if (second.isEmpty()) return;
        y += top.height() + 1;
        painter->setFont(secondFont);
        painter->setPen(secondColour);
        painter->drawText(QRect(room.left(), y, room.width(), bottom.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          bottom.elidedText(second, elide, room.width()));
    };
    switch (column) {
    case StorageColumn::name: {
        QRect room = area;
        // The folder symbol is a square as tall as the body text. It is rendered at twice that
        // size and scaled down into the square, which keeps it sharp on dense displays. The text
        // then starts 6 pixels to its right.
        if (entry->kind == Kind::templatesFolder) {
            const int icon = QFontMetrics(body).height();
            painter->drawImage(QRect(room.left(), room.center().y() - icon / 2, icon, icon),
                               ui::symbolImage("folder", QSize(icon * 2, icon * 2), colour(ui::NamedColour::secondaryLabel)));
            room.setLeft(room.left() + icon + 6);
        }
        const auto subtitle = storageNameCellSubtitle(*entry);
        // A missing subtitle becomes an empty string, which makes the name a single centred line.
        // Names are cut in the middle so that their beginning and their end both stay visible.
        twoLines(str(entry->displayName), body, colour(ui::NamedColour::label), subtitle ? str(*subtitle) : QString(),
                 caption, colour(ui::NamedColour::secondaryLabel), room, Qt::ElideMiddle);
        break;
    }
    case StorageColumn::kind:
        twoLines(str(entry->kindLabel()), qtFont(TextStyle::subheadline, currentTextScale()),
                 colour(storageKindColour(*entry)), QString(), caption, QColor(), area, Qt::ElideRight);
        break;
    case StorageColumn::snapshots: {
        const auto cell = storageSnapshotsCell(*entry);
        // A cell that holds a real measurement gets the full label colour; any other state is
        // dimmed to the secondary one.
        const bool measured = cell.kind == StorageSnapshotsCell::Kind::measured;
        twoLines(str(cell.firstLine), digits,
                 colour(measured ? ui::NamedColour::label : ui::NamedColour::secondaryLabel), str(cell.secondLine),
                 captionDigits, colour(ui::NamedColour::secondaryLabel), area, Qt::ElideRight);
        break;
    }
    // The remaining columns share one path, with the column itself choosing the text. An entry
    // without sizes is drawn in the faintest label colour.
    default:
        twoLines(str(storageSizeCellText(*entry, column)), digits,
                 colour(entry->sizes ? ui::NamedColour::label : ui::NamedColour::tertiaryLabel), QString(), caption,
                 QColor(), area, Qt::ElideRight);
        break;
    }
    painter->restore();
}

namespace {

// The filter field: a magnifying glass, the text, a clear button while the
// text isn't empty, on a rounded control background.
class FilterField : public QWidget {
public:
    explicit FilterField(QWidget* parent) : QWidget(parent)
    {
        setObjectName("FilterField");
        setFixedWidth(180);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(6, 3, 6, 3);
        row->setSpacing(4);
        const int icon = lineHeight(TextStyle::caption);
        row->addWidget(snapshotSymbol("magnifyingglass", icon, ui::NamedColour::secondaryLabel, this));
        edit = new QLineEdit(this);
        edit->setObjectName("Filter");
        edit->setPlaceholderText(QStringLiteral("Filter"));
        edit->setFrame(false);
        edit->setFont(qtFont(TextStyle::callout, currentTextScale()));
        // The field's frame is the rounded box drawn in paintEvent(), so the native focus ring
        // around the inner edit is turned off.
        edit->setAttribute(Qt::WA_MacShowFocusRect, false);
        QPalette clear = edit->palette();
        // A transparent base lets the box painted by this widget show through the line edit, which
        // would otherwise cover it with its own background.
        clear.setColor(QPalette::Base, Qt::transparent);
        edit->setPalette(clear);
        row->addWidget(edit, 1);
        clearButton = new QToolButton(this);
        clearButton->setObjectName("ClearFilter");
        clearButton->setAutoRaise(true);
        clearButton->setToolTip(QStringLiteral("Clear filter"));
        setSymbolIcon(clearButton, "xmark.circle.fill", ui::NamedColour::secondaryLabel, icon);
        row->addWidget(clearButton);
        // Hidden at first because the field starts empty. StorageBrowserView shows and hides it
        // from its textChanged handler.
        clearButton->setVisible(false);
        // Clearing the edit emits textChanged, so the view's handler resets the search text, hides
        // this button and refreshes; nothing more is needed here.
        QObject::connect(clearButton, &QToolButton::clicked, this, [this] { edit->clear(); });
    }
    QLineEdit* edit = nullptr;
    QToolButton* clearButton = nullptr;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Colours are looked up from the palette at each paint, so the box follows a change of
        // appearance on its next repaint.
        QColor stroke = ui::namedColour(ui::NamedColour::label, palette());
        stroke.setAlphaF(0.12);
        painter.setPen(QPen(stroke, 0.5));
        painter.setBrush(ui::namedColour(ui::NamedColour::controlBackground, palette()));
        // The half pixel inset keeps the outline inside the widget, where it isn't clipped at the
        // edges.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

// Reports a context menu request as a set of URLs rather than model indexes, so the receiver can
// keep the result across a model reset.
class StorageTable : public QTreeView {
public:
    explicit StorageTable(QWidget* parent) : QTreeView(parent) {}
    std::function<void(const QPoint&, std::set<std::filesystem::path>)> onContextMenu;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        // The clicked row (all selected rows when it is one of them); none on
        // empty space, which falls back to the selection.
        std::set<std::filesystem::path> items;
        const QModelIndex at = indexAt(event->pos());
        if (at.isValid()) {
            const auto* model = static_cast<const StorageTableModel*>(this->model());
            // The selection is compared in column 0 because selectedRows() returns its rows by
            // that column, whichever cell was clicked.
            if (selectionModel()->isSelected(at.siblingAtColumn(0))) {
                for (const QModelIndex& row : selectionModel()->selectedRows())
                    if (const auto* entry = model->entry(row)) items.insert(entry->url);
            } else if (const auto* entry = model->entry(at)) {
                items.insert(entry->url);
            }
        }
        // The set may be empty here; the receiver decides what that means.
        if (onContextMenu) onContextMenu(event->globalPos(), std::move(items));
    }
};

// Holds the filter, sort and selection state and redraws through refresh(). The toolbar and header
// handlers change one piece of state and then call refresh(); library changes reach it through the
// observer and bridge_. Nothing is drawn from a handler's own idea of the library's state, so a
// redraw can run at any time.
class StorageBrowserView : public QWidget {
public:
    StorageBrowserView(VMLibrary& library, QWidget* parent) : QWidget(parent), library_(library)
    {
        setObjectName("StorageBrowserView");
        // Its table scrolls, so the footer under it stays in sight.
        setProperty(kFitsVisibleHeight, true);
        followAppearance(this);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(buildToolbar());
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        column->addWidget(line);

        content_ = new QStackedWidget(this);
        table_ = new StorageTable(content_);
        table_->setObjectName("StorageTable");
        model_ = new StorageTableModel(table_);
        table_->setModel(model_);
        table_->setItemDelegate(new StorageCellDelegate(table_));
        // The view may then take one row's height for all of them, which holds because the
        // delegate's size hint has the same height for every row.
        table_->setUniformRowHeights(true);
        table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
        table_->setSelectionBehavior(QAbstractItemView::SelectRows);
        table_->setAlternatingRowColors(false);
        table_->setRootIsDecorated(true);
        table_->setItemsExpandable(true);
        table_->setExpandsOnDoubleClick(true);
        table_->setFrameShape(QFrame::NoFrame);
        // Sorting is done in showRows(), not by the view calling the model. This has to come
        // before the header calls below, since turning sorting off also makes the header
        // unclickable and hides its sort indicator.
        table_->setSortingEnabled(false);
        auto* header = table_->header();
        header->setSectionsClickable(true);
        header->setSortIndicatorShown(true);
        header->setStretchLastSection(false);
        // The first column takes the width the others leave. Setting a mode per section needs the
        // sections to exist, so the model has to be attached first.
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        header->setMinimumSectionSize(60);
        for (int section = 1; section < kColumns; ++section) {
            header->setSectionResizeMode(section, QHeaderView::Interactive);
            header->resizeSection(section, kStorageColumns[static_cast<std::size_t>(section)].idealWidth);
        }
        // Keeps a dragged column within its limits. resizeSection() emits this signal again, but
        // the second pass finds the size already in range and stops: with limits of 80 and 200, a
        // drag to 250 is set to 200 and then left alone. Section 0 is skipped because its width
        // comes from stretching.
        QObject::connect(header, &QHeaderView::sectionResized, this, [header](int section, int, int size) {
            if (section <= 0 || section >= kColumns) return;
            const auto& spec = kStorageColumns[static_cast<std::size_t>(section)];
            const int bounded = std::clamp(size, spec.minWidth, spec.maxWidth);
            if (bounded != size) header->resizeSection(section, bounded);
        });
        QObject::connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
            // The new order is worked out from the old one as well as the clicked column, so
            // earlier sort keys can stay on as secondary ones.
            sortOrder_ = storageSortOrderAfterClick(sortOrder_, kStorageColumns[static_cast<std::size_t>(section)].column);
            refresh();
        });
        table_->onContextMenu = [this](const QPoint& at, std::set<std::filesystem::path> items) {
            QMenu* menu = makeRevealMenu(items, this);
            // popup() returns at once, so the menu has to delete itself when it closes; otherwise
            // each one would stay behind as a child of this view. A menu that never opens never
            // closes, which is why the empty one is deleted by hand.
            menu->setAttribute(Qt::WA_DeleteOnClose);
            if (menu->actions().isEmpty()) {
                delete menu;
                return;
            }
            menu->popup(at);
        };
        // Connected after setModel(), because that call gives the table a new selection model. A
        // model reset clears the selection without emitting this signal, so selection_ survives it
        // and fillTable() can select the same URLs again.
        QObject::connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            if (restoringSelection_) return;
            selection_.clear();
            for (const QModelIndex& row : table_->selectionModel()->selectedRows())
                if (const auto* entry = model_->entry(row)) selection_.insert(entry->url);
        });
        // refresh() turns a StorageContent value straight into a page index, so the pages must be
        // added in that enum's order: table 0, empty 1, unreadable 2, scanning 3, nothing 4.
        content_->addWidget(table_);
        emptyPanel_ = unavailableContent("Empty Location", "shippingbox", "", content_);
        content_->addWidget(emptyPanel_);
        unreadablePanel_ = unavailableContent("Location Unreadable", "exclamationmark.triangle", "", content_);
        content_->addWidget(unreadablePanel_);
        auto* scanning = new QWidget(content_);
        scanning->setObjectName("ScanningPlaceholder");
        auto* scanningColumn = new QVBoxLayout(scanning);
        scanningColumn->addStretch(1);
        scanningColumn->addWidget(new ui::SpinnerWidget(24, scanning), 0, Qt::AlignHCenter);
        scanningColumn->addWidget(snapshotText("Scanning…", TextStyle::callout, ui::NamedColour::secondaryLabel, scanning),
                                  0, Qt::AlignHCenter);
        scanningColumn->addStretch(1);
        content_->addWidget(scanning);
        auto* nothing = new QWidget(content_);
        nothing->setObjectName("NoContent");
        content_->addWidget(nothing);
        column->addWidget(content_, 1);

        footerLine_ = new QFrame(this);
        footerLine_->setFrameShape(QFrame::HLine);
        footerLine_->setFrameShadow(QFrame::Plain);
        column->addWidget(footerLine_);
        footer_ = new QWidget(this);
        footer_->setObjectName("StorageFooter");
        footerLayout_ = new QHBoxLayout(footer_);
        footerLayout_->setContentsMargins(24, 10, 24, 10);
        footerLayout_->setSpacing(18);
        column->addWidget(footer_);

        // Created before the observer is added, because the observer's callback uses it.
        bridge_ = std::make_unique<RefreshBridge>(this, [this] { refresh(); });
        observer_ = library_.observers().add([this](VMLibrary::Field field) {
            using F = VMLibrary::Field;
            // These are the library fields that refresh() reads. A further field used there has to
            // be added here too, or its changes won't show until something else causes a refresh.
            if (field == F::storageLocations || field == F::storageScans || field == F::storageScansInFlight ||
                field == F::selectedStorageLocationID)
                bridge_->changed();
        });
        // The first refresh comes last, as it writes to every widget built above. The view isn't
        // shown yet, so it notes the selected location without scanning it; showEvent() does that.
        refresh();
    }

    // The observer's callback holds this view, so it is removed before bridge_ and the other
    // members go. The library must therefore outlive the view.
    ~StorageBrowserView() override { library_.observers().remove(observer_); }

    // The reveal menu of the clicked rows, else the selection.
    QMenu* makeRevealMenu(const std::set<std::filesystem::path>& items, QWidget* parent)
    {
        auto* menu = new QMenu(parent);
        menu->setObjectName("RevealMenu");
        // Copied into the action's handler by value, since the menu is still open after this
        // function has returned.
        const auto targets = storageRevealTargets(items, selection_);
        // When there is no title for this number of targets, the menu stays without actions, which
        // is the caller's sign not to open it.
        if (const auto title = storageRevealTitle(targets.size())) {
            QAction* action = menu->addAction(str(*title));
            QObject::connect(action, &QAction::triggered, menu, [targets] {
                for (const auto& url : targets) ui::revealInFileViewer(url.string());
            });
        }
        return menu;
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        // Every showing asks for a new scan. This also covers a location selected while the view
        // was hidden, which refresh() had noted without scanning.
        shown_ = true;
        scanLocation();
        refresh();
    }
    void hideEvent(QHideEvent* event) override
    {
        // From here on a change of location is recorded but not scanned, until the next showing.
        shown_ = false;
        QWidget::hideEvent(event);
    }

private:
    // Runs inside the constructor, before the table and the footer exist. The handlers connected
    // here call refresh(), which needs those, so nothing in this method may trigger them.
    QWidget* buildToolbar()
    {
        auto* bar = new QWidget(this);
        bar->setObjectName("StorageToolbar");
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(10);
        auto* titles = new QVBoxLayout;
        titles->setSpacing(1);
        title_ = snapshotText("", TextStyle::headline, ui::NamedColour::label, bar);
        title_->setObjectName("StorageTitle");
        subtitle_ = snapshotText("", TextStyle::caption, ui::NamedColour::secondaryLabel, bar);
        subtitle_->setObjectName("StorageSubtitle");
        titles->addWidget(title_);
        titles->addWidget(subtitle_);
        row->addLayout(titles, 1);
        scanTime_ = snapshotText("", TextStyle::caption, ui::NamedColour::secondaryLabel, bar);
        scanTime_->setObjectName("ScanTime");
        row->addWidget(scanTime_);
        scan_ = new QPushButton(bar);
        scan_->setObjectName("Scan");
        scan_->setToolTip(QStringLiteral("Re-scan this location to recompute disk usage"));
        // The button has no text of its own; its spinner, icon and label are child widgets in this
        // layout.
        auto* scanRow = new QHBoxLayout(scan_);
        scanRow->setContentsMargins(8, 0, 8, 0);
        scanRow->setSpacing(6);
        scanSpinner_ = new ui::SpinnerWidget(12, scan_);
        scanIcon_ = snapshotSymbol("arrow.clockwise", 12, ui::NamedColour::label, scan_);
        scanText_ = snapshotText("Scan", TextStyle::callout, ui::NamedColour::label, scan_);
        scanRow->addWidget(scanSpinner_);
        scanRow->addWidget(scanIcon_);
        scanRow->addWidget(scanText_);
        // Wide enough for its longer title, so the label never shifts or cuts.
        scan_->setMinimumWidth(8 + 12 + 6 + scanText_->fontMetrics().horizontalAdvance(QStringLiteral("Scanning…")) + 8 + 6);
        // A push button's size hint doesn't count child widgets, so both minimum sizes are set by
        // hand. The width adds the two 8 pixel margins, 12 for the icon or spinner, 6 for the
        // spacing, the longer title and 6 to spare.
        scan_->setMinimumHeight(26);
        row->addWidget(scan_);
        std::vector<SegmentedControl::Segment> segments;
        for (const auto& segment : kStorageKindSegments) segments.push_back({std::string(segment.label), ""});
        // The control starts on segment 0 while kindFilter_ starts as all, so the first entry of
        // kStorageKindSegments has to be the all filter for the two to agree.
        kind_ = new SegmentedControl(segments, 0, bar);
        kind_->setObjectName("Show");
        kind_->setToolTip(QStringLiteral("Show only VMs, only templates, or all entries"));
        row->addWidget(kind_);
        filter_ = new FilterField(bar);
        row->addWidget(filter_);
        info_ = new QToolButton(bar);
        info_->setObjectName("SizeExplainer");
        info_->setAutoRaise(true);
        info_->setToolTip(QStringLiteral("What do the size columns mean?"));
        const int icon = lineHeight(TextStyle::callout);
        setSymbolIcon(info_, "info.circle", ui::NamedColour::secondaryLabel, icon);
        row->addWidget(info_);

        QObject::connect(scan_, &QPushButton::clicked, this, [this] { scanLocation(); });
        kind_->changed = [this](int index) {
            // The segments were added in the order of kStorageKindSegments, so the control's index
            // can be used for that table directly.
            kindFilter_ = kStorageKindSegments[static_cast<std::size_t>(index)].filter;
            refresh();
        };
        QObject::connect(filter_->edit, &QLineEdit::textChanged, this, [this](const QString& text) {
            searchText_ = text.toStdString();
            filter_->clearButton->setVisible(!text.isEmpty());
            refresh();
        });
        QObject::connect(info_, &QToolButton::clicked, this, [this] { showSizeExplainer(); });
        return bar;
    }

    // Finds the selected location by its ID. The result is null when nothing is selected or the ID
    // is no longer listed. It points into the library's own list, so use it at once and don't
    // store it.
    const StorageLocation* location() const
    {
        const auto& id = library_.selectedStorageLocationID();
        if (!id) return nullptr;
        for (const auto& candidate : library_.storageLocations())
            if (candidate.id == *id) return &candidate;
        return nullptr;
    }

    void scanLocation()
    {
        if (const auto& id = library_.selectedStorageLocationID()) library_.scanStorageLocation(*id);
    }

    void showSizeExplainer()
    {
        showSizeExplainer_ = true;
        // A new popover is made for each click; the assignment destroys the one before it, if
        // there was one.
        popover_ = std::make_unique<ui::Popover>(ui::PopoverBehavior::transient);
        auto* content = new QWidget;
        content->setObjectName("SizeExplainerContent");
        content->setFixedWidth(360);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(16, 16, 16, 16);
        column->setSpacing(14);
        column->addWidget(snapshotText(kStorageExplainerTitle, TextStyle::headline, ui::NamedColour::label, content));
        for (const auto& item : kStorageExplainerItems) {
            auto* block = new QVBoxLayout;
            block->setSpacing(3);
            block->addWidget(
                snapshotText(item.title, TextStyle::subheadline, ui::NamedColour::label, content, FontWeight::semibold));
            block->addWidget(snapshotText(item.explanation, TextStyle::callout, ui::NamedColour::secondaryLabel, content,
                                          std::nullopt, true));
            column->addLayout(block);
        }
        popover_->setContent(content);
        popover_->onDidClose = [this] { showSizeExplainer_ = false; };
        popover_->show(info_, ui::RectEdge::minY);
    }

    // Brings the whole view in line with the library and the view state: location, scan button,
    // page, table, then footer. It changes no library data itself beyond asking for a scan when
    // the location is new.
    void refresh()
    {
        const StorageLocation* here = location();
        // A new location is scanned as soon as it shows.
        const std::optional<UUID> id = here ? std::optional<UUID>(here->id) : std::nullopt;
        if (id != shownLocation_) {
            // Recorded before the scan is requested: if starting the scan leads back here, the ID
            // already matches and no second scan is asked for. A hidden view records the ID and
            // leaves the scan to showEvent().
            shownLocation_ = id;
            if (shown_ && id) library_.scanStorageLocation(*id);
        }
        // Stays null when there is no location or it has no scan yet. It points into the library's
        // map and is used within this call alone.
        const StorageScan* scan = nullptr;
        bool scanning = false;
        if (here) {
            // Scans and scans in flight are keyed by the location's URL, not by the ID that marks
            // the selection.
            const auto found = library_.storageScans().find(here->url);
            if (found != library_.storageScans().end()) scan = &found->second;
            scanning = library_.storageScansInFlight().count(here->url) > 0;
        }
        title_->setText(str(storageWindowTitle(here ? std::optional<std::string>(here->name) : std::nullopt)));
        subtitle_->setText(str(storageWindowSubtitle(here ? std::optional<std::filesystem::path>(here->url) : std::nullopt)));
        // The text is worked out against the time of this refresh, so it stays as it is until the
        // next one.
        const auto scanTime = storageScanTimeText(scan, scanning, Date::now());
        scanTime_->setVisible(scanTime.has_value());
        scanTime_->setText(str(scanTime.value_or("")));
        // Disabled while a scan runs, so a click can't request the same scan again. The spinner
        // and the icon take turns in the same place.
        scan_->setEnabled(!scanning);
        scanSpinner_->setVisible(scanning);
        scanIcon_->setVisible(!scanning);
        scanText_->setText(scanning ? QStringLiteral("Scanning…") : QStringLiteral("Scan"));
        // The button's label row at once: its title just changed length.
        scan_->layout()->activate();

        const StorageContent content = storageContent(scan, scanning);
        content_->setCurrentIndex(static_cast<int>(content));
        if (here) {
            // The description label is found by its object name, so the panels from
            // unavailableContent() must contain a QLabel with this name.
            emptyPanel_->findChild<QLabel*>("UnavailableDescription")->setText(str(emptyLocationDescription(here->url)));
            unreadablePanel_->findChild<QLabel*>("UnavailableDescription")
                ->setText(str(unreadableLocationDescription(here->url)));
        }
        // The scan is dereferenced here and for the footer, so storageContent() may answer table,
        // and storageFooterShown() true, only when there is a scan.
        if (content == StorageContent::table) fillTable(*scan);
        const bool footer = storageFooterShown(scan);
        footerLine_->setVisible(footer);
        footer_->setVisible(footer);
        if (footer) fillFooter(*scan);
    }

    void fillTable(const StorageScan& scan)
    {
        // The open disclosures and the selection stay with their URLs.
        std::set<std::filesystem::path> expanded;
        // Collected before showRows(), because the reset closes every row and the old entries may
        // be gone afterwards. The URLs are copied for the same reason.
        for (int row = 0; row < model_->rowCount(); ++row) {
            const QModelIndex index = model_->index(row, 0);
            if (table_->isExpanded(index)) expanded.insert(model_->entry(index)->url);
        }
        model_->showRows(scan, searchText_, kindFilter_, sortOrder_);
        for (int row = 0; row < model_->rowCount(); ++row) {
            const QModelIndex index = model_->index(row, 0);
            if (expanded.count(model_->entry(index)->url)) table_->setExpanded(index, true);
        }
        // select() emits selectionChanged before it returns. Without this flag the handler would
        // rebuild selection_ from the visible rows and drop URLs that the filter hides. With it, a
        // selected row that a filter hides is selected again once the filter is cleared.
        restoringSelection_ = true;
        QItemSelection reselected;
        for (const auto& url : selection_) {
            const QModelIndex index = model_->indexOf(url);
            // The range runs to the last column because selectedRows() reports only rows with
            // every column selected. URLs without a visible row are passed over but stay in
            // selection_.
            if (index.isValid())
                reselected.select(index, index.siblingAtColumn(kColumns - 1));
        }
        table_->selectionModel()->select(reselected, QItemSelectionModel::ClearAndSelect);
        restoringSelection_ = false;
        // The header can show one arrow, so it marks the first sort key. With sorting disabled in
        // the view this just draws the arrow and reorders nothing. An empty order leaves the arrow
        // as it was.
        if (!sortOrder_.empty()) {
            int section = 0;
            for (int i = 0; i < kColumns; ++i)
                if (kStorageColumns[static_cast<std::size_t>(i)].column == sortOrder_.front().column) section = i;
            table_->header()->setSortIndicator(section, sortOrder_.front().ascending ? Qt::AscendingOrder
                                                                                    : Qt::DescendingOrder);
        }
    }

    void fillFooter(const StorageScan& scan)
    {
        // Empties the footer before rebuilding it. Deleting a layout item doesn't delete its
        // widget, so the widget goes first; the stretch has none, and deleting null does nothing.
        while (QLayoutItem* item = footerLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // The totals come from the whole scan, so neither the text filter nor the kind filter
        // changes the footer.
        const StorageTotals totals = storageTotals(scan);
        for (const auto& group : storageFooterGroups(totals)) {
            auto* box = new QWidget(footer_);
            box->setObjectName(str(group.label));
            auto* row = new QHBoxLayout(box);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(4);
            row->addWidget(snapshotText(group.count, TextStyle::caption,
                                        group.orange ? ui::NamedColour::systemOrange : ui::NamedColour::label, box,
                                        FontWeight::semibold, false, true));
            row->addWidget(snapshotText(group.label, TextStyle::caption,
                                        group.orange ? ui::NamedColour::systemOrange : ui::NamedColour::secondaryLabel,
                                        box));
            footerLayout_->addWidget(box);
        }
        // The stretch keeps the groups at the left and pushes the size text to the right edge.
        footerLayout_->addStretch(1);
        auto* size = snapshotText(storageFooterSizeText(scan, totals), TextStyle::caption,
                                  ui::NamedColour::secondaryLabel, footer_, std::nullopt, false, true);
        size->setObjectName("FooterSizeText");
        footerLayout_->addWidget(size);
    }

    VMLibrary& library_;
    // The handle from the library's observer list, given back in the destructor.
    std::size_t observer_ = 0;
    std::unique_ptr<RefreshBridge> bridge_;
    bool shown_ = false;
    // The location seen by the last refresh; a different one on the next refresh counts as new and
    // may be scanned.
    std::optional<UUID> shownLocation_;
    StorageSortOrder sortOrder_ = kDefaultStorageSortOrder;
    // URLs rather than indexes, because a model reset makes indexes useless. It can hold URLs that
    // the current filter hides.
    std::set<std::filesystem::path> selection_;
    std::string searchText_;
    StorageKindFilter kindFilter_ = StorageKindFilter::all;
    bool showSizeExplainer_ = false;
    // True while fillTable() puts the selection back, so that its own change isn't taken for the
    // user's.
    bool restoringSelection_ = false;
    std::unique_ptr<ui::Popover> popover_;

    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* scanTime_ = nullptr;
    QPushButton* scan_ = nullptr;
    QWidget* scanSpinner_ = nullptr;
    QLabel* scanIcon_ = nullptr;
    QLabel* scanText_ = nullptr;
    SegmentedControl* kind_ = nullptr;
    FilterField* filter_ = nullptr;
    QToolButton* info_ = nullptr;
    QStackedWidget* content_ = nullptr;
    StorageTable* table_ = nullptr;
    StorageTableModel* model_ = nullptr;
    QWidget* emptyPanel_ = nullptr;
    QWidget* unreadablePanel_ = nullptr;
    QFrame* footerLine_ = nullptr;
    QWidget* footer_ = nullptr;
    QHBoxLayout* footerLayout_ = nullptr;
};

}  // namespace

// With a parent, Qt deletes the view together with it; without one, the caller has to delete it.
QWidget* makeStorageBrowserView(VMLibrary& library, QWidget* parent) { return new StorageBrowserView(library, parent); }

}  // namespace corvane::app
