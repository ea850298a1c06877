// The sidebar's lists, one per category, each made by a source of its own:
// the sidebar view stacks them under its category picker and search field.
#pragma once

#include <string_view>

class QWidget;

namespace corvane::app {

class VMLibrary;
struct MainWindowHooks;

// VMs and their rows, menus and confirmations (vm_list_view.cpp).
QWidget* makeVMListView(VMLibrary& library, const MainWindowHooks& hooks, QWidget* parent);
// The sidebar's search text, as typed, for the VM list made above.
void setVMListSearchText(QWidget* list, std::string_view text);
// Templates, macOS installers and catalogue downloads (template_list_view.cpp).
QWidget* makeTemplateListView(VMLibrary& library, const MainWindowHooks& hooks, QWidget* parent);
// Storage locations (storage_list_view.cpp).
QWidget* makeStorageListView(VMLibrary& library, const MainWindowHooks& hooks, QWidget* parent);

}  // namespace corvane::app
