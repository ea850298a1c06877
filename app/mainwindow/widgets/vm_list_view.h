// The sidebar's VM list: an item model over the library's ordered VMs with a
// delegate per row (no widget per row), the error and placeholder forms, the
// list's context menu, drag reordering, and the confirmations and clone sheet
// the menu leads to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QListView>
#include <QWidget>

#include "app/mainwindow/vm_list_model.h"
#include "app/mainwindow/widgets/window_hooks.h"

class QLabel;
class QMenu;
class QPushButton;
class QStackedLayout;

namespace corvane::app {

class RefreshBridge;

// The rows: one per VM, identified by its id.
class VMListItemModel : public QAbstractListModel {
public:
    enum Role { idRole = Qt::UserRole + 1, stateRole, osRole };
    using QAbstractListModel::QAbstractListModel;

    // `addresses` gives each row's guest address, which its card shows.
    void setContent(RecordList rows, std::vector<std::optional<std::string>> addresses,
                    bool reorderable);
    const RecordList& rows() const { return rows_; }
    std::optional<int> rowOf(const UUID& id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;

private:
    RecordList rows_;
    std::vector<std::optional<std::string>> addresses_;
    bool reorderable_ = false;
};

class VMListView : public QWidget {
public:
    VMListView(VMLibrary& library, MainWindowHooks hooks, QWidget* parent);
    ~VMListView() override;

    // The sidebar's search text, as typed.
    void setSearchText(std::string text);
    const std::string& searchText() const { return searchText_; }

    // Re-reads the library (also after a drag's nested loop).
    void refresh();

    const VMListContent& content() const { return content_; }
    QListView* list() const { return list_; }
    VMListItemModel* model() const { return model_; }
    QLabel* placeholderLabel() const { return placeholder_; }
    QWidget* errorForm() const { return errorForm_; }
    QPushButton* retryButton() const { return retry_; }
    VMListSheetState& sheetState() { return state_; }

    // The list's context menu over the clicked ids (none: no menu), built
    // and opened with popup() at `globalPosition`.
    QMenu* openContextMenu(const std::vector<UUID>& clicked, const QPoint& globalPosition);
    // Double click or Return over the clicked ids.
    void openSelectionWindow(const std::vector<UUID>& clicked);
    // The drop of rows at `destination`; nothing while searching.
    void moveRows(const std::set<std::size_t>& offsets, std::size_t destination);

private:
    void runAction(const VMRowAction& action, const LibraryRecord& record);
    void presentTrash();
    void presentWarmMigration();
    void chooseExportFolder(const LibraryRecord& record);
    void retryLibraryLoad();

    VMLibrary& library_;
    MainWindowHooks hooks_;
    std::string searchText_;
    VMListContent content_;
    VMListSheetState state_;
    QStackedLayout* stack_ = nullptr;
    QListView* list_ = nullptr;
    VMListItemModel* model_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QWidget* errorForm_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* retry_ = nullptr;
    bool applyingSelection_ = false;
    std::unique_ptr<RefreshBridge> bridge_;
    std::size_t observer_ = 0;
    RecordsChange recordsChange_;
};

}  // namespace corvane::app
