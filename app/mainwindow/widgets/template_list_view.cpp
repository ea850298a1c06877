// The sidebar's list of templates, macOS installers and catalogue downloads.
#include "app/mainwindow/widgets/template_list_view.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QDynamicPropertyChangeEvent>
#include <QFileDialog>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include "app/library/cloud_image_actions.h"
#include "app/mainwindow/template_list_model.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/scaled_font.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/format_bytes.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/ui/spinner.h"

namespace corvane::app {

namespace {

// Turns the library's templates, installer files and catalogue entries into one flat run of rows,
// paints them by kind and sends clicks, drags and menu choices back to the library. The panel owns
// the item model and the list view, and the delegate reads the same rows through references.
// Library changes reach the panel through an observer and a refresh bridge, which end in a full
// rebuild that resets the rows and puts the library's selection back. Nothing edits rows in place:
// a drop or a download changes the library, and the list follows from there. Showing and hiding
// the panel start and stop the image-list load and the spinner subscription.
constexpr const char* kRowsMime = "application/x-corvane-template-rows";
// Measured before text scaling: at a scale of 1.5 the button becomes 24 pixels square.
constexpr int kDownloadButtonSize = 16;
constexpr int kRowInset = 10;

// ---- The item model --------------------------------------------------------------

class TemplateRowsModel : public QAbstractListModel {
public:
    explicit TemplateRowsModel(VMLibrary& library) : library_(library) {}

    // A full reset, so pointers handed out by row() and indexes held by a view are no longer good
    // afterwards. The search text is kept as well as applied, because flags() and the drop methods
    // ask it whether reordering is allowed.
    void rebuild(const std::string& search)
    {
        search_ = search;
        beginResetModel();
        rows_ = templateListRows(library_, search_);
        endResetModel();
    }
    // Gives nullptr outside the range, which covers the -1 that an invalid QModelIndex reports as
    // its row. The pointer aims into rows_ and holds only until the next rebuild().
    const TemplateListRow* row(int index) const
    {
        return index >= 0 && index < static_cast<int>(rows_.size()) ? &rows_[static_cast<std::size_t>(index)] : nullptr;
    }
    // Counts the rows on show, so under a search it is the number of matching templates. Each
    // comparison adds 0 or 1.
    int templateCount() const
    {
        int count = 0;
        for (const auto& r : rows_) count += r.kind == TemplateListRow::Kind::templateRecord;
        return count;
    }
    // Rows without a record are passed over. The result is -1 when the search has filtered the
    // template out, so callers must test it before making an index.
    int rowOf(const UUID& id) const
    {
        for (std::size_t i = 0; i < rows_.size(); ++i)
            if (rows_[i].record && rows_[i].record->id() == id) return static_cast<int>(i);
        return -1;
    }

    // The list is flat: only the invalid root index has children, and reporting rows under a real
    // row would make it look like a tree.
    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    // The accessible text is the same as the shown text. The installer's path goes out as the
    // tooltip role, which the delegate's helpEvent() reaches through its base class.
    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* r = row(index.row());
        if (!r) return {};
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            switch (r->kind) {
            case TemplateListRow::Kind::header: return qtString(r->header);
            case TemplateListRow::Kind::hint: return qtString(kTemplatesEmptyHint);
            case TemplateListRow::Kind::templateRecord: return qtString(r->record->config.name);
            case TemplateListRow::Kind::installer: return qtString(r->installer->name);
            case TemplateListRow::Kind::catalogEntry: return qtString(r->entry->name);
            }
        }
        if (role == Qt::ToolTipRole && r->kind == TemplateListRow::Kind::installer) return qtString(r->installer->path);
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        const auto* r = row(index.row());
        if (!r) return Qt::ItemIsDropEnabled;
        // Files may be dropped anywhere on the list.
        if (!r->selectable()) return Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
        // Only selectable rows get this far. Installers or entries that are draggable here still
        // add nothing to the payload, since mimeData() writes template rows alone.
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
        // Rows move only while no search filters them.
        if (isSidebarSearchEmpty(search_)) flags |= Qt::ItemIsDragEnabled;
        return flags;
    }

    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction | Qt::CopyAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    QStringList mimeTypes() const override { return {kRowsMime, "text/uri-list"}; }
    QMimeData* mimeData(const QModelIndexList& indexes) const override
    {
        QByteArray offsets;
        // Writes row numbers as comma-ended text: dragging rows 2 and 5 gives "2,5,". The numbers
        // mean something only against the current rows_, which is why they travel under a private
        // MIME type.
        for (const auto& index : indexes)
            if (const auto* r = row(index.row()); r && r->kind == TemplateListRow::Kind::templateRecord)
                offsets += QByteArray::number(index.row()) + ",";
        auto* data = new QMimeData;
        data->setData(kRowsMime, offsets);
        return data;
    }
    // The row and column are ignored, so a file drop is accepted at any position. A row drag is
    // refused during a search, because filtered row numbers are not offsets into the library's
    // full order.
    bool canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) const override
    {
        if (data->hasFormat(kRowsMime)) return isSidebarSearchEmpty(search_);
        return data->hasUrls();
    }
    bool dropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent) override
    {
        if (data->hasFormat(kRowsMime)) {
            if (!isSidebarSearchEmpty(search_)) return false;
            std::set<std::size_t> offsets;
            // The closing comma leaves an empty last part after the split, which would otherwise
            // be read as offset 0 and move the first template too.
            for (const auto& part : data->data(kRowsMime).split(','))
                if (!part.isEmpty()) offsets.insert(static_cast<std::size_t>(part.toInt()));
            // Templates are the first rows: a row index is a template offset.
            int destination = row >= 0 ? row : (parent.isValid() ? parent.row() : templateCount());
            // Drops below the templates land at their end: with 3 templates, a drop at row 7
            // becomes 3. The value 3 is allowed because a destination is a gap between rows, not a
            // row.
            destination = std::clamp(destination, 0, templateCount());
            library_.moveTemplates(offsets, static_cast<std::size_t>(destination));
            // The list follows the library's order when it is rebuilt; nothing
            // is removed here.
            return false;
        }
        std::vector<std::filesystem::path> files;
        // URLs that are not local files are left out, so a mixed drop imports just its files.
        for (const auto& url : data->urls())
            if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
        return importDroppedFiles(library_, files);
    }

private:
    VMLibrary& library_;
    std::string search_;
    std::vector<TemplateListRow> rows_;
};

// ---- The delegate ------------------------------------------------------------------

int rowHeight(TemplateListRow::Kind kind)
{
    // The minimum of 34 or 32 is the icon's height and 8 is vertical padding, so small text can't
    // squeeze the icon. With line heights of 16 and 13 a template needs 31, is raised to 34 and
    // comes out at 42; with 24 and 20 it needs 46 and comes out at 54.
    switch (kind) {
    case TemplateListRow::Kind::header: return lineHeight(TextStyle::subheadline, FontWeight::semibold) + 12;
    case TemplateListRow::Kind::hint: return lineHeight(TextStyle::caption) * 2 + 12;
    case TemplateListRow::Kind::templateRecord: return std::max(34, lineHeight(TextStyle::body) + lineHeight(TextStyle::caption) + 2) + 8;
    case TemplateListRow::Kind::installer: return std::max(32, lineHeight(TextStyle::body) + lineHeight(TextStyle::caption) + 2) + 8;
    case TemplateListRow::Kind::catalogEntry: return std::max(22, lineHeight(TextStyle::callout)) + 6;
    }
    return 24;
}

// Painting, clicking and tooltips all take the button's place from here, so the active area can't
// drift from the picture. For a row at 0,0 of 200 × 28 at scale 1, right() is 199 and the centre
// is 13, which puts the button at 173,5 with a size of 16 × 16.
QRect downloadButtonRect(const QRect& rowRect)
{
    const int size = static_cast<int>(kDownloadButtonSize * currentTextScale());
    return QRect(rowRect.right() - kRowInset - size, rowRect.center().y() - size / 2, size, size);
}

// Holds references to the panel's library and model, and looks rows up by index each time instead
// of keeping pointers, since a rebuild replaces them.
class TemplateRowDelegate : public QStyledItemDelegate {
public:
    TemplateRowDelegate(VMLibrary& library, TemplateRowsModel& model, QObject* parent)
        : QStyledItemDelegate(parent), library_(library), model_(model)
    {
    }

    // Only the height depends on the kind of row. An index with no row gets the same 24 as the
    // fallback in rowHeight().
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const auto* r = model_.row(index.row());
        return QSize(200, r ? rowHeight(r->kind) : 24);
    }

    // Each case dereferences the payload belonging to its kind, so a row must never carry a kind
    // without the matching record, installer or entry.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* r = model_.row(index.row());
        if (!r) return;
        const QPalette& palette = option.palette;
        const QRect rect = option.rect;
        switch (r->kind) {
        case TemplateListRow::Kind::header: drawSectionHeader(*painter, rect.adjusted(0, 0, 0, -4), r->header, palette); break;
        case TemplateListRow::Kind::hint: paintHint(*painter, rect, palette); break;
        case TemplateListRow::Kind::templateRecord: paintTemplate(*painter, option, *r->record); break;
        case TemplateListRow::Kind::installer: paintInstaller(*painter, rect, palette, *r->installer); break;
        case TemplateListRow::Kind::catalogEntry: paintEntry(*painter, rect, palette, *r->entry); break;
        }
    }

    // Returning false leaves the event to the view's usual handling. Only a release inside the
    // button of a catalogue row is taken, and even that is passed on when press() declines because
    // the download is already running.
    bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        const auto* r = model_.row(index.row());
        if (!r || r->kind != TemplateListRow::Kind::catalogEntry || event->type() != QEvent::MouseButtonRelease)
            return false;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (!downloadButtonRect(option.rect).contains(mouse->position().toPoint())) return false;
        return press(*r);
    }

    // Shared by the mouse path and the panel's pressDownload(). It dereferences the entry
    // unchecked, so callers must first make sure the row is a catalogue entry.
    bool press(const TemplateListRow& r) const
    {
        // While the entry is in flight the spinner stands where the button was.
        if (library_.pullingCloudImages().count(r.entry->id)) return false;
        downloadCatalogEntry(library_, *r.entry);
        return true;
    }

    // Catalogue rows have two tooltips: the help line over the button and the entry's URL
    // elsewhere. Other kinds fall through to the base class, which shows what data() gives for the
    // tooltip role.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        const auto* r = model_.row(index.row());
        if (r && r->kind == TemplateListRow::Kind::catalogEntry) {
            const bool onButton = downloadButtonRect(option.rect).contains(event->pos());
            // The button is a spinner at this point, so its help would be out of place. Returning
            // true also keeps the base class from showing a tooltip of its own.
            if (onButton && library_.pullingCloudImages().count(r->entry->id)) {
                QToolTip::hideText();
                return true;
            }
            QToolTip::showText(event->globalPos(), qtString(onButton ? catalogEntryHelp(*r->entry) : r->entry->url), view);
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

private:
    void paintHint(QPainter& painter, const QRect& rect, const QPalette& palette) const
    {
        painter.save();
        painter.setFont(qtFont(TextStyle::caption, currentTextScale()));
        painter.setPen(ui::namedColour(ui::NamedColour::secondaryLabel, palette));
        // The 6 pixels taken off top and bottom are the 12 that rowHeight() adds to two caption
        // lines, so a hint that wraps once fits exactly.
        painter.drawText(rect.adjusted(kRowInset, 6, -kRowInset, -6), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter,
                         qtString(kTemplatesEmptyHint));
        painter.restore();
    }

    void paintTemplate(QPainter& painter, const QStyleOptionViewItem& option, const LibraryRecord& record) const
    {
        const QPalette& palette = option.palette;
        QRect rect = option.rect;
        // Drawn first so the icon and text lie on top. The painter's state is saved around each
        // change of pen, brush or hint, because the view goes on to use the same painter for other
        // rows.
        if (option.state & QStyle::State_Selected) {
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            QColor fill = ui::namedColour(ui::NamedColour::accent, palette);
            fill.setAlphaF(0.25f);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(rect.adjusted(4, 1, -4, -1)), 5, 5);
            painter.restore();
        }
        rect = rect.adjusted(kRowInset, 2, -kRowInset, -2);
        // The icon: 32 × 32 in a 34 × 34 frame, the lock badge over its corner.
        const QRect frame(rect.x(), rect.center().y() - 17, 34, 34);
        const QRect icon(frame.x() + 1, frame.y() + 1, 32, 32);
        const std::string name = resolvedIconName(record.config);
        // A name with a bundled image is drawn as a picture; any other name is treated as a symbol
        // name and drawn in grey.
        if (const auto image = guestIconImage(name)) {
            painter.save();
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(icon, *image);
            painter.restore();
        } else {
            drawSymbol(painter, icon, name, 28, ui::NamedColour::secondaryLabel, palette);
        }
        // The badge hangs slightly over the frame's corner. At scale 1 the glyph is 9 and the disc
        // 13: a frame whose last column is 43 gets a disc starting at 34 and ending at 46, which
        // is 3 pixels outside.
        const int glyph = static_cast<int>(std::round(9 * currentTextScale()));
        const int badge = glyph + 4;
        const QRect badgeRect(frame.right() - badge + 4, frame.bottom() - badge + 4, badge, badge);
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The disc takes the window's background colour so that the lock stands clear of the icon
        // under it.
        painter.setBrush(ui::namedColour(ui::NamedColour::windowBackground, palette));
        painter.drawEllipse(badgeRect);
        painter.restore();
        drawSymbol(painter, badgeRect, "lock.fill", glyph, ui::NamedColour::systemGray, palette);

        // The right edge left for the name. A size label moves it in by its own width plus 4, so a
        // label 40 wide takes 44; without a known size the text keeps the full width.
        int right = rect.right();
        if (const auto bytes = cloudTemplateBytesOnDisk(library_, record)) {
            const std::string size = platform::formatByteCount(static_cast<std::int64_t>(*bytes));
            const int width = textWidth(size, TextStyle::caption);
            drawTextLine(painter, QRect(right - width, rect.y(), width, rect.height()), size, TextStyle::caption,
                         ui::NamedColour::secondaryLabel, palette, std::nullopt, Qt::ElideNone,
                         Qt::AlignRight | Qt::AlignVCenter, true);
            right -= width + 4;
        }
        // QRect::right() is the last column inside the rectangle, hence the extra 1 before the
        // 10-pixel gap: a frame starting at 10 ends at 43 and the text starts at 54.
        const int left = frame.right() + 1 + 10;
        paintTwoLines(painter, QRect(left, rect.y(), right - left, rect.height()), record.config.name,
                      templateKindLine(record.config), palette);
    }

    // Laid out like a template row, but with a bare 32-pixel icon and no badge, size label or
    // selection fill.
    void paintInstaller(QPainter& painter, const QRect& rowRect, const QPalette& palette,
                        const MacOSInstallerFilePayload& installer) const
    {
        const QRect rect = rowRect.adjusted(kRowInset, 2, -kRowInset, -2);
        const QRect icon(rect.x(), rect.center().y() - 16, 32, 32);
        drawSymbol(painter, icon, "shippingbox", static_cast<int>(std::round(20 * currentTextScale())),
                   ui::NamedColour::secondaryLabel, palette);
        const int left = icon.right() + 1 + 10;
        paintTwoLines(painter, QRect(left, rect.y(), rect.right() - left, rect.height()), installer.name,
                      installerDetailLine(installer), palette);
    }

    void paintEntry(QPainter& painter, const QRect& rowRect, const QPalette& palette,
                    const CloudImageCatalogEntry& entry) const
    {
        const QRect button = downloadButtonRect(rowRect);
        // The name stops 8 pixels short of the button. In a row 200 wide at scale 1 the button
        // starts at 173, so the name runs from 10 for 155 pixels.
        drawTextLine(painter, QRect(rowRect.x() + kRowInset, rowRect.y(), button.x() - 8 - rowRect.x() - kRowInset,
                                    rowRect.height()),
                     entry.name, TextStyle::callout, ui::NamedColour::label, palette);
        // The angle comes from the shared clock, so spinners turn in step. Painting doesn't
        // advance it: the repaints come from the subscription made in the panel's updateSpinner().
        if (library_.pullingCloudImages().count(entry.id))
            ui::drawSpinner(painter, QRectF(button), button.width() - 2, ui::SpinnerClock::shared().step(),
                            ui::namedColour(ui::NamedColour::secondaryLabel, palette));
        else
            drawSymbol(painter, button, "arrow.down.circle", button.width(), ui::NamedColour::accent, palette);
    }

    static void paintTwoLines(QPainter& painter, const QRect& rect, const std::string& first,
                              const std::string& second, const QPalette& palette)
    {
        const int top = lineHeight(TextStyle::body, FontWeight::medium);
        const int bottom = lineHeight(TextStyle::caption);
        // Centres the two lines and their 2-pixel gap as one block. With heights of 16 and 13 the
        // block is 31, so around a centre of 20 the first line starts at 5 and the second at 23.
        const int y = rect.center().y() - (top + 2 + bottom) / 2;
        drawTextLine(painter, QRect(rect.x(), y, rect.width(), top), first, TextStyle::body, ui::NamedColour::label,
                     palette, FontWeight::medium);
        drawTextLine(painter, QRect(rect.x(), y + top + 2, rect.width(), bottom), second, TextStyle::caption,
                     ui::NamedColour::secondaryLabel, palette);
    }

    VMLibrary& library_;
    TemplateRowsModel& model_;
};

// ---- The panel -----------------------------------------------------------------------

class TemplateListPanel : public QWidget {
public:
    TemplateListPanel(VMLibrary& library, QWidget* parent)
        : QWidget(parent), library_(library), model_(library)
    {
        setObjectName("TemplateList");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        list_ = new QListView(this);
        list_->setObjectName("TemplateListView");
        list_->setFrameShape(QFrame::NoFrame);
        list_->setModel(&model_);
        // A view doesn't take ownership of its delegate, so the list is made its parent. The
        // panel's pointer is a plain reference to it.
        delegate_ = new TemplateRowDelegate(library_, model_, list_);
        list_->setItemDelegate(delegate_);
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        // Row heights differ by kind; with uniform sizes the view would measure one row and use
        // that for the rest.
        list_->setUniformItemSizes(false);
        list_->setMouseTracking(true);
        list_->setDragEnabled(true);
        list_->setAcceptDrops(true);
        list_->setDropIndicatorShown(true);
        // Both directions are needed: rows are dragged within the list, and files are dropped in
        // from outside.
        list_->setDragDropMode(QAbstractItemView::DragDrop);
        list_->setDefaultDropAction(Qt::MoveAction);
        list_->setAutoFillBackground(false);
        list_->viewport()->setAutoFillBackground(false);
        list_->setContextMenuPolicy(Qt::CustomContextMenu);
        layout->addWidget(list_);

        // Must come after setModel(), which is what creates the selection model. An empty
        // selection is not passed on, so the library keeps its last selected template.
        QObject::connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            if (rebuilding_) return;
            const auto selected = list_->selectionModel()->selectedIndexes();
            if (selected.isEmpty()) return;
            if (const auto* r = model_.row(selected.front().row()); r && r->record)
                library_.setSelectedTemplateID(r->record->id());
        });
        QObject::connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
            const QModelIndex index = list_->indexAt(point);
            if (!index.isValid()) return;
            if (QMenu* menu = menuFor(index.row())) {
                // The menu is a child of the panel and popup() returns at once, so without this
                // each right-click would leave another menu alive until the panel goes.
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(list_->viewport()->mapToGlobal(point));
            }
        });

        // Made before the observer is added, because the observer calls it.
        bridge_ = std::make_unique<RefreshBridge>(this, [this] { rebuild(); });
        observer_ = library_.observers().add([this](VMLibrary::Field field) {
            using F = VMLibrary::Field;
            // Writes that changed no record (every VM's state told again)
            // leave the templates as they were: the list isn't made again
            // over the whole library for them.
            if (field == F::records && !recordsChange_.advanced(library_)) return;
            // These are the fields that can alter a row, its order, its spinner or the highlight.
            // A new field that affects what is drawn has to be added here, or the list will go
            // stale.
            if (field == F::records || field == F::templateOrder || field == F::cloudImages ||
                field == F::pullingCloudImages || field == F::selectedTemplateID || field == F::storageLocations)
                bridge_->changed();
        });
        // The observer reports only later changes, so the first fill is done by hand.
        rebuild();
    }
    // The observer and the load both reach outside the panel. The observer's callback captures
    // this, so it must be gone before the members are; the library has to outlive the panel for
    // the removal to work.
    ~TemplateListPanel() override
    {
        library_.observers().remove(observer_);
        if (loading_) loading_.cancel();
        stopSpinner();
    }

    // An unchanged text returns early, sparing a model reset that would drop the view's state for
    // nothing.
    void setSearchText(const std::string& text)
    {
        if (text == search_) return;
        search_ = text;
        rebuild();
    }
    void setActions(TemplateListActions actions) { actions_ = std::move(actions); }
    QListView* list() const { return list_; }
    bool pressDownload(int row)
    {
        const auto* r = model_.row(row);
        return r && r->kind == TemplateListRow::Kind::catalogEntry && delegate_->press(*r);
    }

    // Headers, the hint and catalogue rows have no menu and give nullptr. The menu is a child of
    // the panel; only the right-click path marks it for deletion on close, so other callers decide
    // how long it lives.
    QMenu* menuFor(int row)
    {
        const auto* r = model_.row(row);
        if (!r) return nullptr;
        if (r->record) return templateMenu(*r->record);
        if (r->installer) return installerMenu(*r->installer);
        return nullptr;
    }

protected:
    // The search text arrives as a dynamic property, so the sender needs no knowledge of this
    // class. The event still goes on to QWidget.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::DynamicPropertyChange &&
            static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "searchText")
            setSearchText(property("searchText").toString().toStdString());
        return QWidget::event(event);
    }
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        // The first load of the image list, each time the list comes on screen.
        if (loading_) loading_.cancel();
        // The lambda captures nothing and takes its values as parameters, because a coroutine
        // copies its parameters into its frame, while captures would vanish with the temporary
        // lambda. The weak pointer is tested before the library is touched, as the task may first
        // run after the library has gone.
        loading_ = dispatch::spawn(dispatch::Queue::main(),
                                   [](VMLibrary* library, std::weak_ptr<const void> alive) -> asio::awaitable<void> {
                                       if (alive.expired()) co_return;
                                       co_await loadCloudImagesIfNeeded(*library);
                                   }(&library_, library_.lifetime()));
        // Updates while hidden never start the spinner, so a download already in flight has to be
        // picked up here.
        updateSpinner();
    }
    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        if (loading_) loading_.cancel();
        stopSpinner();
    }

private:
    void rebuild()
    {
        // While this is set, the selection handler ignores changes, so clearing and restoring the
        // highlight isn't written back to the library as a user's choice.
        rebuilding_ = true;
        model_.rebuild(search_);
        list_->selectionModel()->clearSelection();
        if (const auto& selected = library_.selectedTemplateID()) {
            const int row = model_.rowOf(*selected);
            // A selected template hidden by the search has row -1 and is simply not highlighted.
            // The library still holds its id, so the highlight returns once the search lets it
            // through.
            if (row >= 0) list_->selectionModel()->select(model_.index(row), QItemSelectionModel::ClearAndSelect);
        }
        rebuilding_ = false;
        updateSpinner();
    }

    void updateSpinner()
    {
        bool pulling = false;
        for (int i = 0; i < model_.rowCount({}); ++i)
            if (const auto* r = model_.row(i); r && r->entry && library_.pullingCloudImages().count(r->entry->id))
                pulling = true;
        // It turns only while an entry on screen is in flight.
        if (pulling && isVisible()) {
            // Zero means not subscribed. The test keeps repeated calls, one for each rebuild, from
            // adding a second subscription and losing the first one's id.
            if (spinner_ == 0) {
                // The clock's callback holds a guarded pointer instead of the panel, so a tick
                // after the viewport is destroyed does nothing.
                QPointer<QWidget> viewport(list_->viewport());
                spinner_ = ui::SpinnerClock::shared().subscribe([viewport](int) {
                    if (viewport) viewport->update();
                });
            }
        } else {
            stopSpinner();
        }
    }
    // May be called at any time, since without a subscription it changes nothing. Resetting the id
    // lets the next updateSpinner() subscribe again.
    void stopSpinner()
    {
        if (spinner_ != 0) ui::SpinnerClock::shared().unsubscribe(spinner_);
        spinner_ = 0;
    }

    QMenu* templateMenu(const LibraryRecord& record)
    {
        auto* menu = new QMenu(this);
        using Kind = TemplateMenuItem::Kind;
        for (const auto& item : templateMenuItems(record, library_.storageLocations())) {
            if (item.kind == Kind::divider) {
                menu->addSeparator();
                continue;
            }
            if (item.kind == Kind::moveToLocation) {
                QMenu* sub = menu->addMenu(qtString(item.title));
                for (const auto& location : item.locations) {
                    // A template never runs: the move goes at once, cold.
                    QObject::connect(sub->addAction(qtString(location.name)), &QAction::triggered, this,
                                     [this, id = record.id(), to = location.id] {
                                         // Only the two ids are carried into the work, and the
                                         // library comes in as a parameter, so nothing here
                                         // depends on the panel or the record staying alive.
                                         spawnWhileAlive(library_, [id, to](VMLibrary& alive) { return alive.migrateVM(id, to, false); });
                                     });
                }
                continue;
            }
            QAction* action = menu->addAction(qtString(item.title));
            if (item.destructive) action->setProperty("destructive", true);
            // The record is captured by copy: a rebuild while the menu is open replaces the rows,
            // and a reference into them would dangle.
            QObject::connect(action, &QAction::triggered, this, [this, kind = item.kind, record] { run(kind, record); });
        }
        return menu;
    }

    // Carries out a chosen item. Callbacks set through setActions() take precedence; cloning and
    // exporting have a built-in fallback, while moving to the trash does nothing without its
    // callback.
    void run(TemplateMenuItem::Kind kind, const LibraryRecord& record)
    {
        using Kind = TemplateMenuItem::Kind;
        switch (kind) {
        case Kind::createVMUsingTemplate:
            if (actions_.beginCloneFromTemplate)
                actions_.beginCloneFromTemplate(record);
            else
                openCreateSheetForTemplate(library_, record);
            break;
        case Kind::convertToVM:
            spawnWhileAlive(library_, [id = record.id()](VMLibrary& alive) { return alive.convertToVM(id); });
            break;
        case Kind::newVM: openCreateSheetForTemplate(library_, record); break;
        case Kind::exportBundle:
            if (actions_.chooseExportFolder)
                actions_.chooseExportFolder(record);
            else
                chooseExportFolder(record);
            break;
        case Kind::revealInFinder: library_.revealInFinder(record.id()); break;
        case Kind::moveToTrash:
            if (actions_.confirmTrash) actions_.confirmTrash(record);
            break;
        // Neither kind reaches this point from the menu: locations are handled by their submenu's
        // own actions, and dividers become separators.
        case Kind::moveToLocation:
        case Kind::divider: break;
        }
    }

    // open() returns at once, so the rest happens in the fileSelected handler. That keeps just the
    // record's id, and the dialog deletes itself when closed, whether or not a folder was chosen.
    void chooseExportFolder(const LibraryRecord& record)
    {
        auto* panel = new QFileDialog(window(), "Choose a destination folder to save the VM bundle.");
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
        panel->setLabelText(QFileDialog::Accept, "Export");
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::fileSelected, this, [this, id = record.id()](const QString& folder) {
            if (folder.isEmpty()) return;
            spawnWhileAlive(library_, [id, path = std::filesystem::path(folder.toStdString())](VMLibrary& alive) {
                return alive.exportVM(id, path);
            });
        });
        panel->open();
    }

    // Every action copies the installer, for the same reason as the template menu copies its
    // record. Only the trash item depends on a callback; the others act directly.
    QMenu* installerMenu(const MacOSInstallerFilePayload& installer)
    {
        auto* menu = new QMenu(this);
        using Kind = InstallerMenuItem::Kind;
        for (const auto& item : installerMenuItems()) {
            if (item.kind == Kind::divider) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(qtString(item.title));
            if (item.destructive) action->setProperty("destructive", true);
            QObject::connect(action, &QAction::triggered, this, [this, kind = item.kind, installer] {
                switch (kind) {
                case Kind::newVM: openCreateSheetForInstaller(library_, installer); break;
                case Kind::revealInFinder: ui::revealInFileViewer(installer.path); break;
                case Kind::copyPath:
                    QApplication::clipboard()->clear();
                    QApplication::clipboard()->setText(qtString(installer.path));
                    break;
                case Kind::moveToTrash:
                    if (actions_.confirmInstallerTrash) actions_.confirmInstallerTrash(installer);
                    break;
                case Kind::divider: break;
                }
            });
        }
        return menu;
    }

    VMLibrary& library_;
    TemplateRowsModel model_;
    QListView* list_ = nullptr;
    TemplateRowDelegate* delegate_ = nullptr;
    // The spinner clock's subscription while an entry is in flight.
    std::size_t spinner_ = 0;
    std::unique_ptr<RefreshBridge> bridge_;
    RecordsChange recordsChange_;
    std::size_t observer_ = 0;
    std::string search_;
    // True only inside rebuild().
    bool rebuilding_ = false;
    // Any of these callbacks may be empty, so each is tested before it is called.
    TemplateListActions actions_;
    // Tested before each cancel because it holds no task until the panel is first shown.
    dispatch::Task<void> loading_;
};

// Gives nullptr for a null pointer or a widget of another type, which is what lets the functions
// below accept either.
TemplateListPanel* panelOf(QWidget* list) { return dynamic_cast<TemplateListPanel*>(list); }

}  // namespace

// The hooks are not used. The result is typed as a plain QWidget because the panel class is
// private to this file; the functions below find it again by casting.
QWidget* makeTemplateListView(VMLibrary& library, const MainWindowHooks&, QWidget* parent)
{
    return new TemplateListPanel(library, parent);
}

void setTemplateListActions(QWidget* list, TemplateListActions actions)
{
    if (auto* panel = panelOf(list)) panel->setActions(std::move(actions));
}

// Works through the property instead of a cast, so it can be used on any widget that listens for
// "searchText". For this panel the property event arrives during the call, so the rows are already
// filtered on return.
void setSidebarListSearchText(QWidget* list, const std::string& text)
{
    if (list) list->setProperty("searchText", qtString(text));
}

QListView* templateListWidget(QWidget* list)
{
    auto* panel = panelOf(list);
    return panel ? panel->list() : nullptr;
}

QMenu* templateRowMenu(QWidget* list, int row)
{
    auto* panel = panelOf(list);
    return panel ? panel->menuFor(row) : nullptr;
}

// True only if a download was started: a wrong widget, a row of another kind and an entry already
// in flight all give false.
bool pressTemplateDownloadButton(QWidget* list, int row)
{
    auto* panel = panelOf(list);
    return panel && panel->pressDownload(row);
}

}  // namespace corvane::app
