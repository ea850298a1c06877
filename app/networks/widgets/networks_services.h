// What the networks views need of the platform beyond the library: the
// interfaces VMs can bridge onto, the interfaces a VLAN can be made on, and
// the VLAN changes wired to the helper, the manager and the library. No Qt
// here: the program's assembly includes it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/networks/vlan_changes.h"
#include "app/networks/vlan_interface_manager.h"

namespace corvane::app {

class VMLibrary;

// The program's VLAN changes: the helper client, the application's own
// manager, the library's task history, refresh and error queue.
VLANChangeEnvironment libraryVLANEnvironment(VMLibrary& library);

// What the networks views need of the platform beyond the library; tests
// give their own.
struct NetworksViewsServices {
    // The BSD names VMs can bridge onto.
    std::function<std::set<std::string>()> bridgeableInterfaces;
    // The helper, the manager and the library, as a VLAN change uses them.
    std::function<VLANChangeEnvironment(VMLibrary& library)> vlanEnvironment;
    // The interfaces a VLAN can be made on.
    std::function<std::vector<VLANInterfaceManager::PhysicalInterface>()> physicalInterfaces;
};
// The program's own (the platform's lists, libraryVLANEnvironment).
NetworksViewsServices defaultNetworksViewsServices();

}  // namespace corvane::app
