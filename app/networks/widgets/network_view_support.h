// What the networks views share: the library's values in the form the
// networks models read, the status colours, and the VLAN changes wired to
// the library and the helper.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QColor>
#include <QPalette>

#include "app/networks/network_views_model.h"
#include "app/networks/widgets/networks_services.h"

namespace corvane::app {

class VMLibrary;

std::vector<NetworkVM> networkVMs(const VMLibrary& library);
// The first IPv4 address the guest reported for a MAC.
std::function<std::optional<std::string>(const std::string& mac)> guestAddressLookup(const VMLibrary& library);
QColor statusColour(StatusColour colour, const QPalette& palette);

}  // namespace corvane::app
