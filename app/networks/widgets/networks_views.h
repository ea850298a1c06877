// The networks category's views: the sidebar section, the interface detail
// and the Create-VLAN sheet. Made here, handed to the main window through
// its hooks by the program's assembly.
#pragma once

#include "app/networks/widgets/networks_services.h"

class QDialog;
class QWidget;

namespace corvane::app {

class VMLibrary;

// The sidebar's list: custom networks, VLANs, physical networks, port
// groups; reads the "searchText" property the sidebar sets on it.
QWidget* makeNetworksSidebarSection(VMLibrary& library, QWidget* parent,
                                    NetworksViewsServices services = defaultNetworksViewsServices());
// The interface detail of the selected BSD name.
QWidget* makeNetworkDetailView(VMLibrary& library, QWidget* parent);
// The Create-VLAN sheet, opened over `window`; returned for tests.
QDialog* presentCreateVLANSheet(VMLibrary& library, QWidget* window,
                                NetworksViewsServices services = defaultNetworksViewsServices());

}  // namespace corvane::app
