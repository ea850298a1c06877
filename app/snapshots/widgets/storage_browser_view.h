// The storage browser's table: an item model of the rows a scan gives (one
// level of disclosure) and the delegate that draws their cells.
#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include <QAbstractItemModel>
#include <QStyledItemDelegate>

#include "app/snapshots/storage_browser_model.h"

namespace corvane::app {

class StorageTableModel : public QAbstractItemModel {
public:
    using QAbstractItemModel::QAbstractItemModel;
    // The rows of `scan` the search, filter and order keep. The model holds
    // its own copy of the scan, taken again only when the scan changed, so a
    // new search or order copies no entry.
    void showRows(const StorageScan& scan, const std::string& searchText, StorageKindFilter filter,
                  const StorageSortOrder& order);
    // The entry of a row, top-level or child; null for an invalid index.
    const StorageEntry* entry(const QModelIndex& index) const;
    QModelIndex indexOf(const std::filesystem::path& url) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    StorageScan scan_;
    std::vector<StorageRow> rows_;
};

class StorageCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace corvane::app
