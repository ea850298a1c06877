// The sidebar's list of templates.
#include "app/mainwindow/widgets/sidebar_lists.h"

#include <QWidget>

namespace corvane::app {

QWidget* makeTemplateListView(VMLibrary&, const MainWindowHooks&, QWidget* parent) { return new QWidget(parent); }

}  // namespace corvane::app
