// The sidebar's list of storage locations.
#include "app/mainwindow/widgets/storage_list_view.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/library/vm_library.h"
#include "app/mainwindow/storage_list_model.h"
#include "app/mainwindow/widgets/sidebar_lists.h"
#include "app/viewkit/widgets/model_bridge.h"
#include "app/viewkit/widgets/sidebar_list_painting.h"
#include "app/viewkit/widgets/view_support.h"
#include "platform/ui/models/workspace.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {

namespace {

// Shows the library's storage locations as a flat list between a section header and an add button.
// The model copies its rows from the library, the delegate draws them, and the panel holds both
// and turns mouse and menu input into calls on the library. A click doesn't edit the model: it
// changes the library, whose observer asks the bridge for a refresh, and rebuild() then reads rows
// and selection again. One helper gives the folder button's place to painting, tooltips and
// clicks, so what is drawn and what reacts agree.
constexpr int kRowInset = 10;

// The list's rows: the section header, one per location, the add button.
struct StorageListItem {
    enum class Kind { header, location, addButton };
    Kind kind;
    // Set only for Kind::location. Much of the code below tests this optional instead of the kind
    // to tell a location from the header and the add button.
    std::optional<StorageLocationRow> row;
};

// A snapshot of the library's locations that changes only in rebuild(), apart from the hover
// flags. With two locations the header is row 0, the locations are rows 1 and 2, and the add
// button is row 3.
class StorageRowsModel : public QAbstractListModel {
public:
    explicit StorageRowsModel(const VMLibrary& library) : library_(library) {}

    void rebuild()
    {
        // A reset makes an attached view drop its selection and current index, so whoever calls
        // this has to select the row again; the panel's rebuild() does.
        beginResetModel();
        items_.clear();
        items_.push_back({StorageListItem::Kind::header, std::nullopt});
        for (auto& row : storageLocationRows(library_)) items_.push_back({StorageListItem::Kind::location, row});
        items_.push_back({StorageListItem::Kind::addButton, std::nullopt});
        endResetModel();
    }
    // The one bounds check for the rows. An invalid QModelIndex has row -1 and so gives nullptr,
    // which lets callers pass index.row() unchecked. The pointer goes stale at the next rebuild().
    const StorageListItem* item(int index) const
    {
        return index >= 0 && index < static_cast<int>(items_.size()) ? &items_[static_cast<std::size_t>(index)]
                                                                      : nullptr;
    }
    // Gives the row in the list, header included, so the first location is 1 and not 0. An id that
    // is not listed gives -1.
    int rowOf(const UUID& id) const
    {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].row && items_[i].row->location.id == id) return static_cast<int>(i);
        return -1;
    }
    // Marks one location and unmarks the others; -1, or the row of the header or add button,
    // unmarks them all. No dataChanged is sent, so the caller has to repaint the view.
    void setHovered(int index)
    {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].row) items_[i].row->isHovering = static_cast<int>(i) == index;
    }

    int rowCount(const QModelIndex& parent) const override
    {
        // A list has no children: a valid parent must report 0 rows.
        return parent.isValid() ? 0 : static_cast<int>(items_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const auto* i = item(index.row());
        if (!i || (role != Qt::DisplayRole && role != Qt::AccessibleTextRole)) return {};
        switch (i->kind) {
        case StorageListItem::Kind::header: return qtString(kStorageListHeader);
        case StorageListItem::Kind::location: return qtString(i->row->location.name);
        case StorageListItem::Kind::addButton: return qtString(kAddLocationTitle);
        }
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        const auto* i = item(index.row());
        // The header and the add button stay enabled but can't be selected. A click on the add
        // button thus reaches the panel without moving the selection away from the current
        // location.
        if (i && i->kind == StorageListItem::Kind::location) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        return Qt::ItemIsEnabled;
    }

private:
    const VMLibrary& library_;
    std::vector<StorageListItem> items_;
};

// The 20 by 20 button at a row's right end, centred in its height. QRect::right() is the last
// column inside the rectangle, so a row from x 0 with width 240 has right 239 and its button
// starts at 239 - 10 - 20 = 209.
QRect folderButtonRect(const QRect& rowRect)
{
    return QRect(rowRect.right() - kRowInset - 20, rowRect.center().y() - 10, 20, 20);
}

// Draws the three kinds of row straight from the model's items and not through data(), because a
// location row needs its badges, path and hover flag as well as its name.
class StorageRowDelegate : public QStyledItemDelegate {
public:
    StorageRowDelegate(StorageRowsModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        const auto* i = model_.item(index.row());
        if (!i) return {};
        switch (i->kind) {
        case StorageListItem::Kind::header: return QSize(200, lineHeight(TextStyle::subheadline) + 12);
        case StorageListItem::Kind::location:
            // Room for the name, a gap of 1 and the path, at least 28, plus 10 of padding. Line
            // heights of 16 and 13 give 30 + 10 = 40; heights of 12 and 10 give 23, raised to 28,
            // so 38. paint() stacks its lines by the same sum, so change both together.
            return QSize(200, std::max(28, lineHeight(TextStyle::body) + lineHeight(TextStyle::caption) + 1) + 10);
        case StorageListItem::Kind::addButton: return QSize(200, lineHeight(TextStyle::body) + 12);
        }
        return {};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* i = model_.item(index.row());
        if (!i) return;
        const QPalette& palette = option.palette;
        const QRect rect = option.rect;
        if (i->kind == StorageListItem::Kind::header) {
            drawSectionHeader(*painter, rect.adjusted(0, 0, 0, -4), kStorageListHeader, palette);
            return;
        }
        if (i->kind == StorageListItem::Kind::addButton) {
            const int size = lineHeight(TextStyle::body) - 2;
            const QRect icon(rect.x() + kRowInset, rect.center().y() - size / 2, size, size);
            drawSymbol(*painter, icon, "plus", size - 2, ui::NamedColour::secondaryLabel, palette);
            drawTextLine(*painter, QRect(icon.right() + 6, rect.y(), rect.width(), rect.height()), kAddLocationTitle,
                         TextStyle::body, ui::NamedColour::secondaryLabel, palette);
            return;
        }
        const auto& row = *i->row;
        if (option.state & QStyle::State_Selected) {
            // Saved and restored so that the missing pen, the brush and the antialiasing don't
            // carry over into the symbols and text drawn next.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            QColor fill = ui::namedColour(ui::NamedColour::accent, palette);
            fill.setAlphaF(0.25f);
            painter->setBrush(fill);
            painter->drawRoundedRect(QRectF(rect.adjusted(4, 1, -4, -1)), 5, 5);
            painter->restore();
        }
        const int body = lineHeight(TextStyle::body);
        const QRect drive(rect.x() + kRowInset, rect.y(), 18, rect.height());
        drawSymbol(*painter, drive, "externaldrive", body - 2, ui::NamedColour::secondaryLabel, palette);
        const QRect button = folderButtonRect(rect);
        // The + 1 steps from the drive's last column to its outer edge. In a row at x 0 the drive
        // covers 10 to 27, so the text starts at 38.
        const int left = drive.right() + 1 + 10;
        const int right = button.x() - 4;
        const int caption = lineHeight(TextStyle::caption);
        // Centres the two lines as one block: with heights of 16 and 13 the block is 30 high and
        // starts 15 above the row's middle.
        const int y = rect.center().y() - (body + 1 + caption) / 2;
        // The name on one line, then its badges; the path under it, cut in the middle.
        int badgeRoom = 0;
        // The badges' widths are summed before the name is drawn, so that a long name gives way to
        // them and they don't run under the folder button.
        for (const auto badge : storageLocationBadges(row)) badgeRoom += badgeWidth(badge) + 5;
        // The width is held at 0 for a sidebar too narrow for the badges. The badges then follow
        // the width the name really took: with left 38, right 205 and one badge 40 wide, the name
        // may take 167 - 45 = 122, but a name 60 wide puts the badge at 38 + 60 + 5 = 103.
        const int nameWidth = drawTextLine(*painter, QRect(left, y, std::max(0, right - left - badgeRoom), body),
                                           row.location.name, TextStyle::body, ui::NamedColour::label, palette);
        int x = left + nameWidth + 5;
        for (const auto badge : storageLocationBadges(row)) {
            const bool offline = badge == kOfflineBadge;
            x += drawBadge(*painter, QPoint(x, y + body / 2), badge,
                           offline ? ui::NamedColour::systemOrange : ui::NamedColour::secondaryLabel,
                           offline ? ui::NamedColour::systemOrange : ui::NamedColour::secondaryLabel, palette) +
                 5;
        }
        // The path has a line of its own without badges, so it may use the full width up to the
        // folder button.
        drawTextLine(*painter, QRect(left, y + body + 1, right - left, caption), row.location.url.string(),
                     TextStyle::caption, ui::NamedColour::secondaryLabel, palette, std::nullopt, Qt::ElideMiddle);
        drawSymbol(*painter, button, "folder", static_cast<int>(lineHeight(TextStyle::title3) * 0.8),
                   ui::NamedColour::label, palette, row.isHovering ? 1.0 : 0.85);
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        const auto* i = model_.item(index.row());
        if (!i || !i->row) return QStyledItemDelegate::helpEvent(event, view, option, index);
        // Tested before the offline state, so the button of an offline location still explains the
        // button.
        if (folderButtonRect(option.rect).contains(event->pos())) {
            QToolTip::showText(event->globalPos(), qtString(kRevealInFinderHelp), view);
            return true;
        }
        if (i->row->isOffline) {
            QToolTip::showText(event->globalPos(), qtString(kOfflineBadgeHelp), view);
            return true;
        }
        // Over the rest of an online row there is nothing to tell. Hiding takes away a tip left
        // from the button or from another row.
        QToolTip::hideText();
        return true;
    }

private:
    StorageRowsModel& model_;
};

// Keeps the list in step with the library in both directions. rebuilding_ separates them:
// selection changes made by rebuild() are not written back as if the user had clicked.
class StorageListPanel : public QWidget {
public:
    StorageListPanel(VMLibrary& library, QWidget* parent) : QWidget(parent), library_(library), model_(library)
    {
        setObjectName("StorageList");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        list_ = new QListView(this);
        list_->setObjectName("StorageListView");
        list_->setFrameShape(QFrame::NoFrame);
        list_->setModel(&model_);
        list_->setItemDelegate(new StorageRowDelegate(model_, list_));
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Without tracking, move events come only while a button is held, and the rows would not
        // light up under the pointer.
        list_->setMouseTracking(true);
        list_->setAutoFillBackground(false);
        list_->viewport()->setAutoFillBackground(false);
        list_->setContextMenuPolicy(Qt::CustomContextMenu);
        // The mouse events of a scroll area go to its viewport, so the filter is set there and not
        // on the list.
        list_->viewport()->installEventFilter(this);
        layout->addWidget(list_);

        // Connected after setModel(), which is what gives the view the selection model used here.
        QObject::connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
            if (rebuilding_) return;
            const auto selected = list_->selectionModel()->selectedIndexes();
            // An empty selection is not passed on: the library keeps its selected location until
            // another one is chosen.
            if (selected.isEmpty()) return;
            if (const auto* i = model_.item(selected.front().row()); i && i->row)
                library_.setSelectedStorageLocationID(i->row->location.id);
        });
        QObject::connect(list_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
            const auto* i = model_.item(index.row());
            if (i && i->kind == StorageListItem::Kind::addButton) chooseStorageFolder();
        });
        QObject::connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
            // Empty space below the rows gives row -1, for which menuFor() returns nullptr as it
            // does for the header, so no menu opens.
            if (QMenu* menu = menuFor(list_->indexAt(point).row())) {
                // The menu's parent is the panel, which would otherwise keep each opened menu
                // until the panel itself goes.
                menu->setAttribute(Qt::WA_DeleteOnClose);
                menu->popup(list_->viewport()->mapToGlobal(point));
            }
        });
        // Made before the observer is added, since the observer calls it through bridge_.
        bridge_ = std::make_unique<RefreshBridge>(this, [this] { rebuild(); });
        observer_ = library_.observers().add([this](VMLibrary::Field field) {
            using F = VMLibrary::Field;
            // The fields that decide the rows, their badges or the selection. A field that comes
            // to affect a row has to be added here, or the list won't follow it.
            if (field == F::storageLocations || field == F::defaultStorageLocationID ||
                field == F::offlineStorageLocationIDs || field == F::selectedStorageLocationID)
                bridge_->changed();
        });
        rebuild();
    }
    // The observer captures this, so it must be gone from the library before the panel is.
    ~StorageListPanel() override { library_.observers().remove(observer_); }

    QListView* list() const { return list_; }
    QDialog* renameDialog() const { return renameDialog_; }

    QMenu* menuFor(int index)
    {
        const auto* i = model_.item(index);
        if (!i || !i->row) return nullptr;
        // A copy, which the actions capture in turn: a rebuild while the menu is open replaces the
        // items, and a pointer into them would dangle.
        const StorageLocation location = i->row->location;
        auto* menu = new QMenu(this);
        using Kind = StorageMenuItem::Kind;
        for (const auto& item : storageMenuItems(library_, location)) {
            if (item.kind == Kind::divider) {
                menu->addSeparator();
                continue;
            }
            QObject::connect(menu->addAction(qtString(item.title)), &QAction::triggered, this,
                             [this, kind = item.kind, location] {
                                 switch (kind) {
                                 case Kind::makeDefault: library_.setDefaultStorageLocation(location.id); break;
                                 case Kind::rename: beginRename(location); break;
                                 case Kind::revealInFinder: ui::revealInFileViewer(location.url.string()); break;
                                 case Kind::removeFromList: library_.removeStorageLocation(location.id); break;
                                 case Kind::divider: break;
                                 }
                             });
        }
        return menu;
    }

    // Edits a copy of the name in rename_. Each change of the field goes to rename_.text, Rename
    // commits that to the library, and finished clears the state however the dialog was closed.
    // Cancel reaches finished without a commit.
    void beginRename(const StorageLocation& location)
    {
        rename_.begin(location);
        if (renameDialog_) return;
        auto* dialog = new QDialog(window());
        dialog->setObjectName("RenameLocation");
        dialog->setWindowTitle(qtString(kRenameLocationTitle));
        dialog->setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(dialog);
        layout->addWidget(styledLabel(kRenameLocationTitle, TextStyle::headline, ui::NamedColour::label, dialog));
        auto* field = new QLineEdit(qtString(rename_.text), dialog);
        field->setObjectName("RenameLocationName");
        field->setPlaceholderText(qtString(kRenameLocationPlaceholder));
        layout->addWidget(field);
        auto* buttons = new QDialogButtonBox(dialog);
        QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
        QPushButton* confirm = buttons->addButton("Rename", QDialogButtonBox::AcceptRole);
        confirm->setDefault(true);
        cancel->setObjectName("RenameLocationCancel");
        confirm->setObjectName("RenameLocationRename");
        layout->addWidget(buttons);
        QObject::connect(field, &QLineEdit::textChanged, dialog, [this](const QString& text) {
            rename_.text = text.toStdString();
        });
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog] {
            // Commit has to come before done(): done() emits finished, whose handler dismisses the
            // state that commit() reads.
            rename_.commit(library_);
            dialog->done(QDialog::Accepted);
        });
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        // Any dismissal ends the rename.
        QObject::connect(dialog, &QDialog::finished, this, [this, dialog] {
            rename_.dismiss();
            renameDialog_ = nullptr;
            // This runs inside one of the dialog's own signals, so it is deleted later from the
            // event loop and not on the spot.
            dialog->deleteLater();
        });
        renameDialog_ = dialog;
        dialog->open();
    }

    // Returns at once, since open() doesn't wait. The chosen folder arrives through fileSelected,
    // and a cancelled panel adds nothing.
    void chooseStorageFolder()
    {
        auto* panel = new QFileDialog(window(), qtString(kAddLocationMessage));
        panel->setObjectName("AddLocationPanel");
        panel->setFileMode(QFileDialog::Directory);
        panel->setOption(QFileDialog::ShowDirsOnly);
        panel->setLabelText(QFileDialog::Accept, qtString(kAddLocationPrompt));
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::fileSelected, this, [this](const QString& folder) {
            if (!folder.isEmpty()) library_.addStorageLocation(folder.toStdString());
        });
        panel->open();
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        QWidget::showEvent(event);
        // Runs at each showing, so a list that comes up while no location is selected gets a
        // selection then.
        selectFirstStorageLocationIfNone(library_);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == list_->viewport()) {
            if (event->type() == QEvent::MouseMove) {
                const int row = list_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint()).row();
                // Moves within one row are dropped here, so the list repaints only when the
                // pointer crosses into another row.
                if (row != hovered_) setHovered(row);
            } else if (event->type() == QEvent::Leave) {
                setHovered(-1);
            } else if (event->type() == QEvent::MouseButtonRelease) {
                const QPoint point = static_cast<QMouseEvent*>(event)->position().toPoint();
                const QModelIndex index = list_->indexAt(point);
                const auto* i = model_.item(index.row());
                // The folder button opens the folder; the menu's item selects it in its parent.
                if (i && i->row && folderButtonRect(list_->visualRect(index)).contains(point)) {
                    ui::openInWorkspace(i->row->location.url.string());
                    // The release is used up here, so the list doesn't see it.
                    return true;
                }
            }
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    void setHovered(int row)
    {
        hovered_ = row;
        model_.setHovered(row);
        // The model announces no change for a hover, so the whole viewport is redrawn: the row
        // left and the row entered both look different.
        list_->viewport()->update();
    }

    void rebuild()
    {
        // Set before the reset and cleared only after the last select(), because each step between
        // may emit selectionChanged.
        rebuilding_ = true;
        model_.rebuild();
        // Back to -1 so that the next mouse move counts as a change and marks the fresh row, even
        // if the pointer is still over the same row number.
        hovered_ = -1;
        list_->selectionModel()->clearSelection();
        if (const auto& selected = library_.selectedStorageLocationID()) {
            const int row = model_.rowOf(*selected);
            // A selected id that is not among the rows leaves the list without a selection; the
            // library's value is not touched.
            if (row >= 0) list_->selectionModel()->select(model_.index(row), QItemSelectionModel::ClearAndSelect);
        }
        rebuilding_ = false;
    }

    VMLibrary& library_;
    StorageRowsModel model_;
    QListView* list_ = nullptr;
    std::unique_ptr<RefreshBridge> bridge_;
    std::size_t observer_ = 0;
    bool rebuilding_ = false;
    int hovered_ = -1;
    StorageRenameState rename_;
    QDialog* renameDialog_ = nullptr;
};

// Gives nullptr for a null pointer or another kind of widget, which the three accessors below pass
// on as their own nullptr.
StorageListPanel* panelOf(QWidget* list) { return dynamic_cast<StorageListPanel*>(list); }

}  // namespace

QWidget* makeStorageListView(VMLibrary& library, const MainWindowHooks&, QWidget* parent)
{
    return new StorageListPanel(library, parent);
}

QListView* storageListWidget(QWidget* list)
{
    auto* panel = panelOf(list);
    return panel ? panel->list() : nullptr;
}

QMenu* storageRowMenu(QWidget* list, int row)
{
    auto* panel = panelOf(list);
    return panel ? panel->menuFor(row) : nullptr;
}

QDialog* storageRenameDialog(QWidget* list)
{
    auto* panel = panelOf(list);
    return panel ? panel->renameDialog() : nullptr;
}

}  // namespace corvane::app
