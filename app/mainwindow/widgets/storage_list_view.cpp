// The sidebar's list of storage locations.
#include "app/mainwindow/widgets/sidebar_lists.h"

#include <QWidget>

namespace corvane::app {

QWidget* makeStorageListView(VMLibrary&, const MainWindowHooks&, QWidget* parent) { return new QWidget(parent); }

}  // namespace corvane::app
