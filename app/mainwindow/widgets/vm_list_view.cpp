// The sidebar's list of VMs.
#include "app/mainwindow/widgets/sidebar_lists.h"

#include <QWidget>

namespace corvane::app {

QWidget* makeVMListView(VMLibrary&, const MainWindowHooks&, QWidget* parent) { return new QWidget(parent); }

}  // namespace corvane::app
