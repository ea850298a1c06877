// The custom network editor's pane: the selected custom network edited
// through CustomNetworkEditor in five tabs, saved automatically.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/launchd/launchd.h"

class QWidget;

namespace corvane::app {

class VMLibrary;

// What the editor needs of the program beyond the library; tests give
// their own.
struct CustomNetworkViewServices {
    // The interfaces a shared network can use as its uplink: identifier and
    // display name, in the platform's order.
    std::function<std::vector<std::pair<std::string, std::string>>()> uplinkInterfaces;
    std::function<launchd::ServiceStatus()> helperStatus;
    // Registers the privileged helper; true when its daemon is enabled after.
    std::function<asio::awaitable<bool>()> registerAdminHelper;
    std::function<bool(std::int32_t pid)> processExists;
};
// The platform's lists and the helper client's status; registration is
// the program's to fill.
CustomNetworkViewServices defaultCustomNetworkViewServices();

QWidget* makeCustomNetworkDetailView(VMLibrary& library, QWidget* parent,
                                     CustomNetworkViewServices services = defaultCustomNetworkViewServices());

}  // namespace corvane::app
