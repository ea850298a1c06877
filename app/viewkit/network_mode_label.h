// The name a custom network's mode goes by wherever a view shows it: the
// network editor's Mode picker and the settings editor's network choices.
#pragma once

#include <string_view>

#include "models/networks/custom_network_config.h"

namespace corvane::app {

// "Shared (NAT)" or "Host Only".
std::string_view modeLabel(CustomNetworkConfig::NetworkMode mode);

}  // namespace corvane::app
